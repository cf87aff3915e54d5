// flock-based transaction lock (see transaction_lock.h). The wait polls with a
// short pause so that it can be bounded; flock itself has no time-out.
#include "platform/wfp/transaction_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/wfp/object_set.h"

namespace norvale::platform::wfp {

// Lets one holder at a time work on the engine's store, through an flock on a file in its folder.
// The open descriptor is the lock: Acquire hands it to a TransactionLock, moving passes it on and
// closing it releases it. This sentinel marks a wait that ran out, apart from system errors.
const Error ErrLockTimeout = Error::Sentinel("filtering engine transaction lock: timed out");

namespace {

Result<int> OpenLockFile(const std::string& root) {
  std::string dir = EngineDir(root);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys(errno, "create filtering engine folder");
  // Without O_CLOEXEC a program started meanwhile would inherit the descriptor and keep the lock
  // alive after it is closed here.
  int fd = ::open((dir + "/transaction.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Sys(errno, "open filtering engine lock");
  return fd;
}

}  // namespace

Result<TransactionLock> TransactionLock::Acquire(const std::string& root, std::chrono::milliseconds bound) {
  auto fd = OpenLockFile(root);
  if (!fd.ok()) return fd.error();
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The first try comes before the deadline is looked at, so a bound of zero still takes a free
    // lock.
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return TransactionLock(*fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      ::close(*fd);
      return Error::Sys(e, "lock filtering engine");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(*fd);
      return ErrLockTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TransactionLock& TransactionLock::operator=(TransactionLock&& other) noexcept {
  // Without this test, assigning a lock to itself would close its descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TransactionLock::~TransactionLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the lock for a moment on a descriptor of its own, so a lock held elsewhere in this same
// process also counts as taken. The answer can be out of date on return, and false may also mean
// that the file could not be opened.
bool TransactionLockFree(const std::string& root) {
  auto fd = OpenLockFile(root);
  if (!fd.ok()) return false;
  bool free = ::flock(*fd, LOCK_EX | LOCK_NB) == 0;
  ::close(*fd);
  return free;
}

}  // namespace norvale::platform::wfp
