// The connection's lock: a waiter for a lock held a few microseconds takes it
// as it is released, instead of sleeping until woken.
#include "orvik/internal/quic/spinning_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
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

void WaitFor(const std::atomic<int>& stage, int value) {
  while (stage.load() != value) std::this_thread::yield();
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
  // A plain mutex puts the waiter to sleep every time. On a busy machine
  // either thread may be descheduled past the spin, and the waiter sleeps
  // then too, so the test takes the first of as many tries as fit in a while.
  bool taken_awake = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::thread([&] {
    RunOn(cpus[0]);
    while (!taken_awake && std::chrono::steady_clock::now() < give_up) {
      std::atomic<int> stage{0};
      long slept = -1;
      std::thread waiter([&] {
        RunOn(cpus[1]);
        WaitFor(stage, 1);
        const long before = Sleeps();
        stage.store(2);
        mu.lock();
        slept = Sleeps() - before;
        mu.unlock();
      });
      mu.lock();
      stage.store(1);
      WaitFor(stage, 2);
      // One packet's worth of work under the lock.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
      while (std::chrono::steady_clock::now() < until) {
      }
      mu.unlock();
      waiter.join();
      taken_awake = slept == 0;
    }
  }).join();
  EXPECT_TRUE(taken_awake);
}

}  // namespace
}  // namespace norvale::orvik::quic
