/*
 * Takes the directory lock by polling. The lock function opens queue.lock, then repeats the
 * non-blocking tryLock until it succeeds, fails for a reason other than a held lock, or the
 * deadline passes.
 */
#include "measurement-sdk/sdk/internal/store/dir_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/context.h"
#include "measurement-sdk/sdk/internal/store/errors.h"

namespace norvale::msdk::store {
namespace {

constexpr Duration kRetry = 50ms;
constexpr Duration kWait = 1s;

int setFirstByte(int fd, short type) {
  // Zeroed because open file description locks require l_pid to be 0.
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void LockFile::release() {
  if (fd_ < 0) return;
  (void)setFirstByte(fd_, F_UNLCK);
  ::close(fd_);
  fd_ = -1;
}

Error tryLock(int fd) {
  if (setFirstByte(fd, F_WRLCK) == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return errLockHeld;
  return Error::Sys(errno, "lock queue.lock");
}

Result<std::unique_ptr<LockFile>> lock(const std::string& dir, Clock& clock) {
  const std::string path = dir + "/queue.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Sys(errno, "open " + path);
  // Owns the descriptor from here on, so the error returns below close it.
  auto file = std::make_unique<LockFile>(fd);
  const SteadyTime deadline = clock.Steady() + kWait;
  for (;;) {
    Error err = tryLock(fd);
    if (!err) return file;
    if (!Is(err, errLockHeld)) return err;
    // Checked after an attempt, so the lock is tried at least once.
    if (clock.Steady() >= deadline) return ErrInUse;
    Context::Background(clock).Sleep(kRetry);
  }
}

}  // namespace norvale::msdk::store
