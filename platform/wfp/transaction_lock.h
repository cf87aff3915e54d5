// The machine-wide transaction lock of the filtering engine: one transaction at
// a time across every process, held as an flock on "wfp/transaction.lock" from
// begin until commit, abort, session close or the holder's death (the kernel
// drops the lock with the descriptor).
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace norvale::platform::wfp {

class TransactionLock {
 public:
  // Waits at most `bound` for the lock; ErrLockTimeout when another holder
  // keeps it that long.
  static Result<TransactionLock> Acquire(const std::string& root, std::chrono::milliseconds bound);

  TransactionLock(TransactionLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TransactionLock& operator=(TransactionLock&& other) noexcept;
  TransactionLock(const TransactionLock&) = delete;
  TransactionLock& operator=(const TransactionLock&) = delete;
  ~TransactionLock();

 private:
  explicit TransactionLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

extern const Error ErrLockTimeout;

// True when no one holds the lock of `root` now (tests).
bool TransactionLockFree(const std::string& root);

}  // namespace norvale::platform::wfp
