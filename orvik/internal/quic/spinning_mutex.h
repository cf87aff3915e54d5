// A mutex that spins for a moment before it sleeps.
//
// A connection's locks are held for one packet at a time: its encryption or
// decryption and ngtcp2's bookkeeping, or its send, a few microseconds. A
// thread that finds one taken and sleeps at once pays a futex sleep and
// wake-up, which costs more than the wait itself, and it wakes after the
// holder has already taken the lock again for its next packet. The sender and
// the reader of one busy connection then take turns sleeping on nearly every
// packet. Spinning for about as long as one packet holds the lock lets the
// waiter take it as it is released; a holder that keeps it longer (a whole
// round of the transport's thread) still costs only the spin before the
// waiter sleeps.
#pragma once

#include <chrono>
#include <mutex>

namespace norvale::orvik::quic {

template <class Mutex>
class Spinning {
 public:
  // How long a waiter spins before it sleeps.
  static constexpr std::chrono::nanoseconds kSpin{10'000};

  void lock() {
    if (mu_.try_lock()) return;
    const auto give_up = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
      CpuRelax();
      if (mu_.try_lock()) return;
      // A clock read costs about as much as a pause: one in 16 turns reads it.
      if (i % 16 == 0 && std::chrono::steady_clock::now() >= give_up) break;
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  Mutex mu_;
};

using SpinningMutex = Spinning<std::mutex>;
using SpinningRecursiveMutex = Spinning<std::recursive_mutex>;

}  // namespace norvale::orvik::quic
