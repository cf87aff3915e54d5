// The one-instance-per-login-session rule: the named mutex
// "Local\Norvale.UI.v1" is an exclusive flock on a 0600 lock file named for
// the login session, held for the life of the first instance and never
// unlinked (unlinking would let a third instance lock a new file while the
// first still holds the old one). The file lives in $XDG_RUNTIME_DIR, else in
// a 0700 folder /tmp/norvale-ui-<uid> that must be the user's own and not a
// symlink.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "base/result.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::ui {

inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorAccessDenied = 5;

// What names the lock file: the login session, else the display.
struct InstanceScope {
  std::string runtime_dir;  // $XDG_RUNTIME_DIR
  std::string session_id;   // $XDG_SESSION_ID
  std::string display;      // $DISPLAY
  uid_t uid = 0;
  // The folder used without a runtime folder (tests point it elsewhere).
  std::string fallback_parent = "/tmp";

  static InstanceScope FromEnvironment();
};

struct InstanceMutex {
  platform::ScopedFd lock;  // held for the life of the process
  // 0 for the first instance; 183 or 5 for a second.
  std::uint32_t last_error = 0;
  bool second() const { return last_error == kErrorAlreadyExists || last_error == kErrorAccessDenied; }
};

// The lock file's path, or an error when no safe folder exists.
Result<std::string> InstanceLockPath(const InstanceScope& scope);

// Creates the mutex. A failure other than "held by another" or "access
// denied" counts as the first instance (with no lock).
InstanceMutex CreateInstanceMutex(const InstanceScope& scope);

}  // namespace norvale::ui
