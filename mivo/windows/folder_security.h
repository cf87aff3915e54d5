// How a folder's owner, mode bits and POSIX ACLs read as the security model the
// data-directory rules judge: uid 0 and gid 0 stand for SYSTEM and the
// Administrators (the mapping is injectable), mode bits and access-ACL entries
// become allow entries, default-ACL entries become inheritable entries that do
// not apply to the folder itself, and anything this code does not understand
// becomes an entry of another type, which the rules refuse.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "mivo/windows/access_rules.h"

namespace mivo::windows {

// Which principal a user or group id stands for.
struct PrincipalMap {
  std::function<Principal(uid_t)> user;
  std::function<Principal(gid_t)> group;
};

// uid 0 is SYSTEM, gid 0 the Administrators; everyone else is another principal.
PrincipalMap root_principal_map();

// What the file system says about one folder; the ACLs are the raw values of
// the "system.posix_acl_access" and "system.posix_acl_default" attributes,
// absent when the folder has none.
struct FolderFacts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::optional<std::string> access_acl;
  std::optional<std::string> default_acl;
};

// Directory rights one permission set grants. Write on a folder lets one add
// files and subfolders and delete any entry; in a sticky folder only the owner
// keeps the right to delete others' entries.
std::uint32_t folder_rights(unsigned permissions, bool may_delete_children);

SecurityModel folder_security_model(const FolderFacts& folder, const PrincipalMap& principals);

// Reads the facts of the folder open as `fd` (O_RDONLY|O_DIRECTORY: an O_PATH
// descriptor cannot read attributes). A failure gives the error number.
std::optional<FolderFacts> read_folder_facts(int fd, int& error);

}  // namespace mivo::windows
