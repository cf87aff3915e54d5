// The job object of a program the service starts and must never leave behind.
// Here a job is the program's own process group, the cgroup of its application
// identity and, where the kernel allows it, a PID namespace of its own whose
// first process is the program, so every process it starts dies with it. The
// program gets PR_SET_PDEATHSIG(SIGKILL) before it runs any code of its own,
// so a service that dies for any reason takes it along: there is no moment
// between start and "assignment" in which the program runs outside the job.
// Programs are forked from one long-lived thread of this layer, since the
// death signal follows the thread that forked, not the process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::platform::job {

struct StartOptions {
  std::string path;               // the program file; run directly, never through a shell
  std::vector<std::string> args;  // argv[1..]
  std::string working_dir;        // empty: the caller's
  int output_fd = -1;             // standard output and error; -1: /dev/null
  bool identity_group = true;     // run in the cgroup of the program's application identity
};

// How a program ended, as the wait reports it: empty for exit code 0, else
// "exit status N" or "signal: <name>" ("signal: killed").
Error ExitError(int how, int status);

class Job {
 public:
  // Starts the program inside a new job. `on_exit` is called once, on a
  // thread of the job, with the program's end (see ExitError); it is not
  // called when the job is closed before the program ended.
  static Result<std::unique_ptr<Job>> Start(const StartOptions& options, std::function<void(const Error&)> on_exit);

  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // True when the program has its own PID namespace (everything it starts dies with it).
  bool own_pid_namespace() const { return own_namespace_; }

  // Kills the program itself (SIGKILL through the pidfd).
  Error Kill();
  // Closes the job: SIGKILL to the program, its group and its namespace,
  // then reaps the program. Idempotent.
  void Close();

 private:
  Job() = default;
  void Watch();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int wake_fd_ = -1;
  bool own_namespace_ = false;
  std::function<void(const Error&)> on_exit_;
  std::mutex mu_;
  bool closed_ = false;
  std::thread watcher_;
};

}  // namespace norvale::platform::job
