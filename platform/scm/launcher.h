// How the supervisor starts service programs on this machine: in a session of
// their own, with the control channel as descriptor 3, standard input from
// /dev/null and their console output appended to a root-only file, every
// signal at its default, and a fixed minimal environment (a search path and the
// platform root; nothing of any caller's, no LD_* variables). Each started
// process is watched through a pidfd.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipe/scoped_fd.h"
#include "platform/scm/service_table.h"

namespace norvale::platform::scm {

class LinuxServiceProcess final : public ServiceProcess {
 public:
  LinuxServiceProcess(pid_t pid, ScopedFd pidfd, ScopedFd channel)
      : pid_(pid), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {}
  std::int64_t pid() const override { return pid_; }
  Error SendControl(std::uint32_t control, std::uint32_t event_type, const ServiceStatus& current) override;
  int pidfd() const { return pidfd_.get(); }
  int channel() const { return channel_.get(); }

 private:
  pid_t pid_;
  ScopedFd pidfd_;
  ScopedFd channel_;
};

class LinuxLauncher final : public ProcessLauncher {
 public:
  // `root` is the platform root the services are given; `wake` is written
  // whenever a process is added, so the watch loop picks it up.
  LinuxLauncher(std::string root, int wake) : root_(std::move(root)), wake_(wake) {}
  Result<std::shared_ptr<ServiceProcess>> Launch(const std::string& name,
                                                 const std::vector<std::string>& argv) override;

  // The processes being watched.
  std::vector<std::shared_ptr<LinuxServiceProcess>> Processes();
  void Forget(const LinuxServiceProcess* process);

  // The environment a service starts with.
  static std::vector<std::string> ServiceEnvironment(const std::string& root);

 private:
  std::string root_;
  int wake_;
  std::mutex mu_;
  std::vector<std::shared_ptr<LinuxServiceProcess>> processes_;
};

}  // namespace norvale::platform::scm
