// The owner and access-list rules that decide whether a data directory, and
// every folder above it, can be changed by anyone but SYSTEM and the
// Administrators. They work on a small model of a security descriptor, so the
// rules read exactly as the Windows layer states them and the Linux mapping of
// owners, modes and ACLs onto that model stays a separate concern.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mivo::windows {

// The principals the rules tell apart; every other account or group is `other`.
enum class Principal : std::uint8_t { system, administrators, trusted_installer, other };

// Access-allowed, access-denied, or any other entry type (audit, object, callback...).
enum class AccessEntryType : std::uint8_t { allow, deny, other };

// Access-mask bits the ancestor rule looks at.
inline constexpr std::uint32_t kAccessDelete = 0x00010000;
inline constexpr std::uint32_t kAccessWriteDac = 0x00040000;
inline constexpr std::uint32_t kAccessWriteOwner = 0x00080000;
inline constexpr std::uint32_t kAccessGenericAll = 0x10000000;
inline constexpr std::uint32_t kAccessDeleteChild = 0x00000040;
inline constexpr std::uint32_t kAccessAddFile = 0x00000002;       // FILE_ADD_FILE / FILE_WRITE_DATA
inline constexpr std::uint32_t kAccessAddSubdirectory = 0x00000004;
inline constexpr std::uint32_t kAccessFileAll = 0x001F01FF;      // FILE_ALL_ACCESS
// Any of GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE or FILE_DELETE_CHILD.
inline constexpr std::uint32_t kAncestorChangeMask = 0x100D0040;

struct AccessEntry {
  AccessEntryType type = AccessEntryType::allow;
  Principal principal = Principal::other;
  std::uint32_t mask = 0;
  bool inherit_only = false;  // applies only to what the folder holds, not to it
  bool inheritable = false;   // passed on to files or subfolders
};

// What the owner and access-list query of a folder returned.
struct SecurityModel {
  Principal owner = Principal::other;
  // Absent: no access list at all (a null list, which grants everyone everything).
  std::optional<std::vector<AccessEntry>> access_list;
  // False when an entry could not be read.
  bool entries_readable = true;
};

enum class DirectoryRuleFailure : std::uint8_t { untrusted_owner, untrusted_acl };

// The data directory itself: owned by SYSTEM or Administrators, a readable
// access list whose every allow entry (inheritable ones included) names one of
// them, deny entries accepted, any other entry type refused.
std::optional<DirectoryRuleFailure> directory_rule_failure(const SecurityModel& folder);

// A folder above the data directory: owned by SYSTEM, Administrators or
// TrustedInstaller; inherit-only entries skipped; an allow entry holding any bit
// of `kAncestorChangeMask` must name one of those three; deny entries accepted;
// any other entry type refused. True when the folder passes.
bool ancestor_rule_passes(const SecurityModel& folder);

}  // namespace mivo::windows
