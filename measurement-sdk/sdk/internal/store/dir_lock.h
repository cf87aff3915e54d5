// The lock that keeps the client's directory to one client: an exclusive lock
// on the first byte of queue.lock, held from Open to Close or Remove. An open
// file description lock, so that a second Open in the same process conflicts
// too (classic record locks never conflict within one process), and the kernel
// drops it when the holder dies.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace norvale::msdk::store {

// The open lock file, holding the lock; releasing unlocks and closes it.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() { release(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Unlocks the byte (failures ignored) and closes the file; idempotent.
  void release();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One non-waiting attempt at the lock on `fd`: errLockHeld while another open
// file holds it, another failure as the system's error.
Error tryLock(int fd);

// Opens dir/queue.lock (created 0600 when missing) and takes the lock, retrying
// every 50 ms on `clock` while it is held, for one second; then ErrInUse.
// Failures to open or lock the file are returned unchanged.
Result<std::unique_ptr<LockFile>> lock(const std::string& dir, Clock& clock);

}  // namespace norvale::msdk::store
