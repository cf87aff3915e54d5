// Starting a program in its job until the watcher reports its end, beside a
// bare posix_spawn and waitpid of the same program as the baseline.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "platform/job/job.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

void BM_JobStartToWatchedExit(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    auto job = norvale::platform::job::Job::Start({.path = kProgram, .identity_group = false}, [&](const norvale::Error&) {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    });
    if (!job.ok()) {
      state.SkipWithError(job.error().text().c_str());
      return;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
    lock.unlock();
    (*job)->Close();
  }
}
BENCHMARK(BM_JobStartToWatchedExit)->UseRealTime();

void BM_PosixSpawnWaitpid(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnWaitpid)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
