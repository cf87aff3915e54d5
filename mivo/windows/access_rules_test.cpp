/*
 * Checks both folder rules against tables of hand-built security models, without touching a real
 * file system. Most rows start from a folder that passes both rules and change its owner or add
 * one entry, so a refusal can be traced to that change. The remaining rows build the model
 * directly, to cover lists that are absent, empty or unreadable. A last test ties the combined
 * change mask to its single bits.
 */
#include "mivo/windows/access_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::windows {
namespace {

using P = Principal;
using T = AccessEntryType;

// The two entries of the base folder carry full access and are inheritable, which shows that
// neither rule objects to strong rights as such when the principal is accepted.
const AccessEntry kSystemFull{.type = T::allow, .principal = P::system, .mask = kAccessFileAll, .inheritable = true};
const AccessEntry kAdminsFull{.type = T::allow, .principal = P::administrators, .mask = kAccessFileAll, .inheritable = true};

// Builds the base folder, with any extra entries placed after the SYSTEM and Administrators ones.
// Both of those pass, so the loops in the rules go on to reach the extra entry. The list is always
// present and marked readable here, which is why the rows about a null list or unreadable entries
// do without this helper.
SecurityModel protected_folder(std::vector<AccessEntry> extra = {}, P owner = P::administrators) {
  std::vector<AccessEntry> entries{kSystemFull, kAdminsFull};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return {.owner = owner, .access_list = entries};
}

struct DirectoryCase {
  std::string name;
  SecurityModel folder;
  // Nothing means that the folder passes; otherwise the exact reason is compared, so a refusal on
  // the wrong ground fails the row too.
  std::optional<DirectoryRuleFailure> want;
};

TEST(DirectoryRule, Table) {
  // Several rows pin down that the directory rule ignores the mask and the inheritance flags: an
  // allow entry for another principal is refused with a mask of 0, and also when it is
  // inherit-only. TrustedInstaller is refused here both as owner and in an allow entry, though the
  // ancestor rule accepts it in both places.
  const DirectoryCase cases[] = {
      {.name = "protected list, owner Administrators", .folder = protected_folder(), .want = std::nullopt},
      {.name = "owner SYSTEM", .folder = protected_folder({}, P::system), .want = std::nullopt},
      {.name = "owner Users", .folder = protected_folder({}, P::other), .want = DirectoryRuleFailure::untrusted_owner},
      {.name = "owner TrustedInstaller is not enough for the directory",
       .folder = protected_folder({}, P::trusted_installer),
       .want = DirectoryRuleFailure::untrusted_owner},
      {.name = "deny entries beside the SYSTEM and Administrators allows",
       .folder = protected_folder({{.type = T::deny, .principal = P::other, .mask = kAccessFileAll}}),
       .want = std::nullopt},
      {.name = "allow entry for Users",
       .folder = protected_folder({{.type = T::allow, .principal = P::other, .mask = 0x00120089}}),
       .want = DirectoryRuleFailure::untrusted_acl},
      {.name = "inheritable allow entry for Users",
       .folder = protected_folder(
           {{.type = T::allow, .principal = P::other, .mask = kAccessAddFile, .inherit_only = true, .inheritable = true}}),
       .want = DirectoryRuleFailure::untrusted_acl},
      {.name = "allow entry for Users with an empty mask still names Users",
       .folder = protected_folder({{.type = T::allow, .principal = P::other, .mask = 0}}),
       .want = DirectoryRuleFailure::untrusted_acl},
      {.name = "allow entry for TrustedInstaller",
       .folder = protected_folder({{.type = T::allow, .principal = P::trusted_installer, .mask = kAccessFileAll}}),
       .want = DirectoryRuleFailure::untrusted_acl},
      {.name = "another entry type, even for SYSTEM",
       .folder = protected_folder({{.type = T::other, .principal = P::system, .mask = kAccessFileAll}}),
       .want = DirectoryRuleFailure::untrusted_acl},
      {.name = "null access list", .folder = {.owner = P::system, .access_list = std::nullopt},
       .want = DirectoryRuleFailure::untrusted_acl},
      {.name = "empty access list grants nothing", .folder = {.owner = P::system, .access_list = std::vector<AccessEntry>{}},
       .want = std::nullopt},
      {.name = "unreadable entries",
       .folder = {.owner = P::system, .access_list = std::vector<AccessEntry>{kSystemFull}, .entries_readable = false},
       .want = DirectoryRuleFailure::untrusted_acl},
  };
  for (const auto& c : cases) {
    // An expectation rather than an assertion, so one failing row is reported by name and the rest
    // still run.
    EXPECT_EQ(directory_rule_failure(c.folder), c.want) << c.name;
  }
}

struct AncestorCase {
  std::string name;
  SecurityModel folder;
  // The ancestor rule gives no reason for a refusal, so a plain yes or no is all there is to
  // compare.
  bool want_pass;
};

// The entry has neither inheritance flag set, so it applies to the folder itself and the verdict
// depends on the mask alone.
AccessEntry users_allow(std::uint32_t mask) { return {.type = T::allow, .principal = P::other, .mask = mask}; }

TEST(AncestorRule, Table) {
  // The read-and-add row has the mask 0x00120089 | 0x2 | 0x4 = 0x0012008F, which shares no bit
  // with 0x100D0040 and passes. Full access, 0x001F01FF, shares 0x000D0040 and is refused for
  // Users unless the entry is inherit-only. Each change right also has a row of its own, so
  // dropping one bit from the mask would fail a row.
  const AncestorCase cases[] = {
      {.name = "protected folder", .folder = protected_folder(), .want_pass = true},
      {.name = "TrustedInstaller owns it", .folder = protected_folder({}, P::trusted_installer), .want_pass = true},
      {.name = "TrustedInstaller may change it",
       .folder = protected_folder({{.type = T::allow, .principal = P::trusted_installer, .mask = kAccessFileAll}}),
       .want_pass = true},
      {.name = "owner Users", .folder = protected_folder({}, P::other), .want_pass = false},
      {.name = "Users may read and add files (no change bits)",
       .folder = protected_folder({users_allow(0x00120089 | kAccessAddFile | kAccessAddSubdirectory)}),
       .want_pass = true},
      {.name = "DELETE for Users", .folder = protected_folder({users_allow(kAccessDelete)}), .want_pass = false},
      {.name = "WRITE_DAC for Users", .folder = protected_folder({users_allow(kAccessWriteDac)}), .want_pass = false},
      {.name = "WRITE_OWNER for Users", .folder = protected_folder({users_allow(kAccessWriteOwner)}), .want_pass = false},
      {.name = "delete-child for Users", .folder = protected_folder({users_allow(kAccessDeleteChild)}), .want_pass = false},
      {.name = "GENERIC_ALL for Users", .folder = protected_folder({users_allow(kAccessGenericAll)}), .want_pass = false},
      {.name = "inheritable, not inherit-only, write entry for Users counts",
       .folder = protected_folder({{.type = T::allow, .principal = P::other, .mask = kAccessFileAll, .inheritable = true}}),
       .want_pass = false},
      {.name = "inherit-only write entry for Users is skipped",
       .folder = protected_folder(
           {{.type = T::allow, .principal = P::other, .mask = kAccessFileAll, .inherit_only = true, .inheritable = true}}),
       .want_pass = true},
      {.name = "deny entry for Users", .folder = protected_folder({{.type = T::deny, .principal = P::other, .mask = kAccessFileAll}}),
       .want_pass = true},
      {.name = "another entry type", .folder = protected_folder({{.type = T::other, .principal = P::system, .mask = 0}}),
       .want_pass = false},
      {.name = "another entry type that is inherit-only is skipped",
       .folder = protected_folder({{.type = T::other, .principal = P::other, .mask = kAccessFileAll, .inherit_only = true}}),
       .want_pass = true},
      {.name = "null access list", .folder = {.owner = P::system, .access_list = std::nullopt}, .want_pass = false},
      {.name = "unreadable entries",
       .folder = {.owner = P::system, .access_list = std::vector<AccessEntry>{}, .entries_readable = false},
       .want_pass = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ancestor_rule_passes(c.folder), c.want_pass) << c.name;
  }
}

TEST(AncestorRule, MaskIsTheFiveChangeRights) {
  // Worked out, 0x10000000 + 0x00080000 + 0x00040000 + 0x00010000 + 0x00000040 = 0x100D0040. The
  // mask is written as a literal in the header, so this fails if a bit is changed in one place and
  // not in the other.
  EXPECT_EQ(kAccessGenericAll | kAccessWriteOwner | kAccessWriteDac | kAccessDelete | kAccessDeleteChild,
            kAncestorChangeMask);
}

}  // namespace
}  // namespace mivo::windows
