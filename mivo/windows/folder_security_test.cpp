/*
 * Checks the verdicts the directory and ancestor rules reach on models that folder_security_model
 * builds from a folder's owner, mode and ACL bytes. The table test needs no real folder: acl and
 * private_acl_with write the attribute values byte by byte into FolderFacts. Two shorter tests
 * cover the injectable principal map and the write bit of folder_rights. The last test stores such
 * bytes on a temporary folder and reads them back with read_folder_facts, which ties the hand-made
 * format to what the kernel accepts.
 */
#include "mivo/windows/folder_security.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace mivo::windows {
namespace {

// Serialised by acl as 2 + 2 + 4 = 8 bytes. Here just the kUser and kGroup entries set an id; the
// others leave it 0.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perms;
  std::uint32_t id = 0;
};

// The numeric order of these tags is also the order the kernel wants, so private_acl_with can sort
// on the raw value.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// A 4-byte version comes first, then 8 bytes per entry, so three entries make 28 bytes. Passing
// another version yields a header the model must refuse.
std::string acl(std::vector<AclEntry> entries, std::uint32_t version = 2) {
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    // Low byte first whatever the host's byte order: version 2 becomes 02 00 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perms, 2);
    put(e.id, 4);
  }
  return out;
}

// The ACL the kernel keeps beside mode 0700 plus the given entries.
std::string private_acl_with(std::vector<AclEntry> extra) {
  std::vector<AclEntry> entries{{.tag = kUserObj, .perms = 7}, {.tag = kGroupObj, .perms = 0}};
  // The extras land behind kGroupObj, so a kUser entry is out of place until the sort: 01 04 02 10
  // 20 becomes 01 02 04 10 20.
  entries.insert(entries.end(), extra.begin(), extra.end());
  entries.push_back({.tag = kOther, .perms = 0});
  // The kernel takes entries only in tag order.
  std::stable_sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) { return a.tag < b.tag; });
  return acl(entries);
}

// The two verdicts are independent: root 0755 fails as a data directory because others may read
// it, yet passes as an ancestor because they cannot change it. An empty want_directory means the
// folder passes.
struct Case {
  std::string name;
  FolderFacts folder;
  std::optional<DirectoryRuleFailure> want_directory;
  bool want_ancestor;
};

TEST(FolderSecurity, RulesOnMappedFolders) {
  // Owner and group default to 0, and modes carry the directory type 040000, with 01000 for
  // sticky. Where an access ACL has a mask, the kernel shows it as the mode's group bits, hence
  // mask 7 beside 0770 and mask 5 beside 0750. Sticky alone separates 1777 from 0777: it takes
  // away deleting others' entries, and the ancestor verdict flips. The truncated ACL keeps 9
  // bytes, the header and 5 of an entry's 8. The unknown tag grants nothing and is still refused.
  const Case cases[] = {
      {.name = "root 0700", .folder = {.mode = 040700}, .want_directory = std::nullopt, .want_ancestor = true},
      {.name = "root 0750, group root", .folder = {.mode = 040750}, .want_directory = std::nullopt,
       .want_ancestor = true},
      {.name = "owner uid 1000", .folder = {.owner = 1000, .mode = 040700},
       .want_directory = DirectoryRuleFailure::untrusted_owner, .want_ancestor = false},
      {.name = "0750 with a non-root group", .folder = {.group = 1000, .mode = 040750},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = true},
      {.name = "0770 with a non-root group", .folder = {.group = 1000, .mode = 040770},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = false},
      {.name = "root 0755: everyone may read", .folder = {.mode = 040755},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = true},
      {.name = "ancestor 1777", .folder = {.mode = 041777}, .want_directory = DirectoryRuleFailure::untrusted_acl,
       .want_ancestor = true},
      {.name = "ancestor 0777", .folder = {.mode = 040777}, .want_directory = DirectoryRuleFailure::untrusted_acl,
       .want_ancestor = false},
      {.name = "access ACL entry for uid 1000",
       .folder = {.mode = 040770,
                  .access_acl = private_acl_with({{.tag = kUser, .perms = 7, .id = 1000}, {.tag = kMask, .perms = 7}})},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = false},
      {.name = "access ACL read entry for uid 1000",
       .folder = {.mode = 040750,
                  .access_acl = private_acl_with({{.tag = kUser, .perms = 5, .id = 1000}, {.tag = kMask, .perms = 5}})},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = true},
      {.name = "access ACL entry masked to nothing is not an entry",
       .folder = {.mode = 040700,
                  .access_acl = private_acl_with({{.tag = kUser, .perms = 7, .id = 1000}, {.tag = kMask, .perms = 0}})},
       .want_directory = std::nullopt, .want_ancestor = true},
      {.name = "access ACL entry for group 1000 in a sticky folder",
       .folder = {.mode = 041770,
                  .access_acl = private_acl_with({{.tag = kGroup, .perms = 7, .id = 1000}, {.tag = kMask, .perms = 7}})},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = true},
      {.name = "default ACL entry for uid 1000",
       .folder = {.mode = 040700,
                  .default_acl = private_acl_with({{.tag = kUser, .perms = 7, .id = 1000}, {.tag = kMask, .perms = 7}})},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = true},
      {.name = "default ACL for root only", .folder = {.mode = 040700, .default_acl = private_acl_with({})},
       .want_directory = std::nullopt, .want_ancestor = true},
      {.name = "unknown ACL version", .folder = {.mode = 040700, .access_acl = acl({{.tag = kUserObj, .perms = 7}}, 3)},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = false},
      {.name = "unknown ACL tag", .folder = {.mode = 040700, .access_acl = private_acl_with({{.tag = 0x40, .perms = 0}})},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = false},
      {.name = "truncated ACL", .folder = {.mode = 040700, .access_acl = acl({{.tag = kUserObj, .perms = 7}}).substr(0, 9)},
       .want_directory = DirectoryRuleFailure::untrusted_acl, .want_ancestor = false},
  };
  for (const auto& c : cases) {
    const SecurityModel model = folder_security_model(c.folder, root_principal_map());
    EXPECT_EQ(directory_rule_failure(model), c.want_directory) << c.name;
    EXPECT_EQ(ancestor_rule_passes(model), c.want_ancestor) << c.name;
  }
}

TEST(FolderSecurity, TrustedSetIsInjectable) {
  const PrincipalMap service_account{
      .user = [](uid_t uid) { return uid == 0 || uid == 990 ? Principal::system : Principal::other; },
      .group = [](gid_t gid) { return gid == 0 ? Principal::administrators : Principal::other; }};
  // The group stays 0, which both maps take as the Administrators, so the owner alone decides the
  // two results below.
  const FolderFacts folder{.owner = 990, .mode = 040700};
  EXPECT_EQ(directory_rule_failure(folder_security_model(folder, service_account)), std::nullopt);
  EXPECT_EQ(directory_rule_failure(folder_security_model(folder, root_principal_map())),
            DirectoryRuleFailure::untrusted_owner);
}

TEST(FolderSecurity, WriteMeansAddFileAndDeleteChild) {
  EXPECT_EQ(folder_rights(02, true) & (kAccessAddFile | kAccessDeleteChild), kAccessAddFile | kAccessDeleteChild);
  // False stands for a sticky folder, where write still adds files but no longer deletes what
  // others own.
  EXPECT_EQ(folder_rights(02, false) & kAccessDeleteChild, 0u);
  // Read and search (05) must add no right that the ancestor rule counts as change, or 0755
  // parents would fail.
  EXPECT_EQ(folder_rights(05, true) & kAncestorChangeMask, 0u);
}

TEST(FolderSecurity, ReadsOwnerModeAndBothAclsOfARealFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "mivo-acl-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the mutable buffer of
  // pattern.
  const std::string path = ::mkdtemp(pattern.data());
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int error = 0;
  auto plain = read_folder_facts(fd, error);
  ASSERT_TRUE(plain.has_value()) << error;
  // st_mode also holds the file type, so only the permission, sticky and set-id bits are compared.
  EXPECT_EQ(plain->mode & 07777, 0700u);
  EXPECT_EQ(plain->owner, ::geteuid());
  EXPECT_FALSE(plain->access_acl.has_value());
  EXPECT_FALSE(plain->default_acl.has_value());

  const std::string access =
      private_acl_with({{.tag = kUser, .perms = 7, .id = 1000}, {.tag = kMask, .perms = 7}});
  const std::string inherited =
      private_acl_with({{.tag = kUser, .perms = 7, .id = 1000}, {.tag = kMask, .perms = 7}});
  // Storing this ACL also rewrites the folder's mode: mask 7 becomes the group bits, so 0700 turns
  // into 0770 before the second read.
  ASSERT_EQ(::fsetxattr(fd, "system.posix_acl_access", access.data(), access.size(), 0), 0) << errno;
  ASSERT_EQ(::fsetxattr(fd, "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0) << errno;
  auto with_acls = read_folder_facts(fd, error);
  ASSERT_TRUE(with_acls.has_value()) << error;
  ASSERT_TRUE(with_acls->access_acl.has_value());
  ASSERT_TRUE(with_acls->default_acl.has_value());
  const SecurityModel model = folder_security_model(*with_acls, root_principal_map());
  // For another user the folder's owner is not uid 0, so the failure may be about the owner
  // instead of the ACL; the exact reason is checked just for root.
  if (::geteuid() == 0) {
    EXPECT_EQ(directory_rule_failure(model), DirectoryRuleFailure::untrusted_acl);
  }
  // This holds for any user running the test, since uid 1000 has write access through the ACL.
  EXPECT_FALSE(ancestor_rule_passes(model));
  ::close(fd);
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace mivo::windows
