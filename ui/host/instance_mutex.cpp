/*
 * Decides whether this process is the first in its login session by trying a file lock without
 * waiting. CreateInstanceMutex gets the file's path from InstanceLockPath, which uses the runtime
 * folder or, when that is empty, has PrivateFolder make and check one. The answer rests on the
 * lock, not on the file's existence, so a file left by an earlier run does not count as an
 * instance.
 */
#include "ui/host/instance_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvale::ui {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Keeps a name usable as one path element.
std::string FileSafe(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    out.push_back(plain ? c : '_');
  }
  return out;
}

// The fallback folder: created 0700; refused when it is a symlink, not a
// folder, not the user's or open to others.
Result<std::string> PrivateFolder(const InstanceScope& scope) {
  const std::string dir = scope.fallback_parent + "/norvale-ui-" + std::to_string(scope.uid);
  // EEXIST goes on to the checks below, since an earlier run may have left the folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "create " + dir);
  struct stat st {};
  // lstat looks at a symlink itself, so the S_ISDIR test turns it down even if it points to a
  // private folder.
  if (::lstat(dir.c_str(), &st) != 0) return Error::Sys(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != scope.uid || (st.st_mode & 077) != 0) {
    return Errorf("instance folder {} is not private to its user", dir);
  }
  return dir;
}

}  // namespace

InstanceScope InstanceScope::FromEnvironment() {
  return {.runtime_dir = Env("XDG_RUNTIME_DIR"), .session_id = Env("XDG_SESSION_ID"), .display = Env("DISPLAY"),
          .uid = ::getuid()};
}

Result<std::string> InstanceLockPath(const InstanceScope& scope) {
  std::string dir = scope.runtime_dir;
  if (dir.empty()) {
    auto folder = PrivateFolder(scope);
    if (!folder.ok()) return folder.error();
    dir = *folder;
  }
  // The prefix keeps a session id and a display with the same text from naming one file.
  const std::string session = !scope.session_id.empty() ? "session-" + scope.session_id : "display-" + scope.display;
  return dir + "/Norvale.UI.v1." + FileSafe(session) + ".lock";
}

InstanceMutex CreateInstanceMutex(const InstanceScope& scope) {
  InstanceMutex m;
  auto path = InstanceLockPath(scope);
  if (!path.ok()) return m;
  // O_CLOEXEC keeps the lock from living on in a program started from here. O_NOFOLLOW makes the
  // open fail on a symlink in the file's place, which leaves last_error at 0.
  platform::ScopedFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    if (errno == EACCES) m.last_error = kErrorAccessDenied;
    return m;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) m.last_error = kErrorAlreadyExists;
    if (errno == EACCES) m.last_error = kErrorAccessDenied;
    return m;
  }
  m.lock = std::move(fd);
  return m;
}

}  // namespace norvale::ui
