// The connection's lock: a waiter for a lock held a few microseconds takes it
// as it is released, instead of sleeping until woken.
#include "orvik/internal/quic/spinning_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace norvale::orvik::quic {
namespace {

// Times this thread has slept (a futex wait among them) since it started.
long Sleeps() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Spins rather than yields: a thread that yields to a busy machine may be
// away for a whole time slice just as the other takes the next step.
void WaitFor(const std::atomic<int>& stage, int value) {
  while (stage.load() != value) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void RunOn(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

TEST(SpinningRecursiveMutex, AWaiterTakesABrieflyHeldLockWithoutSleeping) {
  // The holder and the waiter each on a processor of their own, as a
  // connection's sender and reader are when both are busy: on one processor
  // the spin only delays the holder.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor";

  SpinningRecursiveMutex mu;
  // Each try: the holder takes the lock, the waiter asks for it, the holder
  // keeps it a few microseconds more. A plain mutex puts the waiter to sleep
  // nearly every time. On a busy machine either thread may be descheduled
  // past the spin, and the waiter sleeps then too; so the test asks that at
  // least a fifth of the tries in which the waiter found the lock held end
  // with it taken awake (a plain mutex: about none of them; this one with two
  // busy loops on each of its processors: about two fifths). A try in which
  // the lock was already free when the waiter came (it was delayed) says
  // nothing either way.
  constexpr int kTries = 60;
  int contended = 0, awake = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::thread([&] {
    RunOn(cpus[0]);
    while (contended < kTries && std::chrono::steady_clock::now() < give_up) {
      std::atomic<int> stage{0};
      long slept = -1;
      bool found_free = false;
      std::thread waiter([&] {
        RunOn(cpus[1]);
        WaitFor(stage, 1);
        const long before = Sleeps();
        stage.store(2);
        if (mu.try_lock()) {
          found_free = true;
        } else {
          mu.lock();
          slept = Sleeps() - before;
        }
        mu.unlock();
      });
      mu.lock();
      stage.store(1);
      WaitFor(stage, 2);
      // A packet's worth of work under the lock: longer than a waiter that
      // does not spin takes to fall asleep, well inside the spin.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < until) {
      }
      mu.unlock();
      waiter.join();
      if (found_free) continue;
      ++contended;
      awake += slept == 0;
    }
  }).join();
  std::printf("%d of %d contended tries took the lock awake\n", awake, contended);
  ASSERT_GT(contended, 0);
  EXPECT_GE(awake * 5, contended) << awake << " of " << contended << " took the lock awake";
}

}  // namespace
}  // namespace norvale::orvik::quic
