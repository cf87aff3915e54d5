// Application identities, as the filtering engine compares programs: the
// canonical path of the program file followed by a NUL byte. Each identity has
// a cgroup v2 group of its own under one folder per platform root; programs
// the layer starts run in their identity's group, and the firewall projection
// recognises a program's sockets by that group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvale::platform::wfp {

// The identity of the file at `path`: its canonical path plus a NUL. A missing
// file fails with platform code 2.
Result<std::string> AppIdentityOf(const std::string& path);

// Where the groups of one platform root live.
class ProgramGroups {
 public:
  // The cgroup v2 mount from mountinfo; fails when it is absent or read-only.
  static Result<ProgramGroups> Open(const std::string& root);

  // The group folder of an identity (created by Ensure).
  std::string Dir(std::string_view identity) const;
  // The group as nft names it: relative to /sys/fs/cgroup; empty when the
  // mount lies elsewhere (then the projection cannot name it).
  std::string NftPath(std::string_view identity) const;
  // The group's level in the cgroup v2 hierarchy.
  int NftLevel() const { return level_ + 2; }

  Error Ensure(std::string_view identity) const;
  // Moves process `pid` (0: the caller) into the identity's group.
  Error Join(std::string_view identity, pid_t pid) const;
  // The folder of all of this root's groups.
  const std::string& RootDir() const { return root_dir_; }

 private:
  std::string mount_;
  std::string root_dir_;
  std::string root_name_;
  int level_ = 0;  // depth of the mount's own root below the hierarchy's: 0 here
};

// Removes the groups of a platform root (they must hold no process).
Error RemoveProgramGroups(const std::string& root);

// "app-" plus 16 hex digits of the identity's SHA-256.
std::string GroupName(std::string_view identity);

}  // namespace norvale::platform::wfp
