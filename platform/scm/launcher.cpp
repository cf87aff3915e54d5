/*
 * Starts service programs and keeps the list of those being watched. Launch creates the channel
 * and the output file, describes the child's descriptors, signals and session to posix_spawn, then
 * ties the new pid to a pidfd. The finished process joins a mutex-guarded list, and a write to the
 * wake descriptor announces it. Descriptors sit in ScopedFd, so early returns close them.
 */
#include "platform/scm/launcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/scm/control_channel.h"
#include "platform/scm/paths.h"

namespace norvale::platform::scm {

Error LinuxServiceProcess::SendControl(std::uint32_t control, std::uint32_t event_type, const ServiceStatus& current) {
  return SendPacket(channel_.get(), json::Write(ControlMessage{.control = control, .event_type = event_type, .status = current}));
}

std::vector<std::string> LinuxLauncher::ServiceEnvironment(const std::string& root) {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "NORVALE_PLATFORM_ROOT=" + root};
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::shared_ptr<ServiceProcess>> LinuxLauncher::Launch(const std::string& name,
                                                              const std::vector<std::string>& argv) {
  int pair[2];
  // Both ends close on exec, so other programs started here don't inherit them; the dup2 action
  // below passes the service its end.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Error::Sys(errno, "control channel");
  ScopedFd ours(pair[0]);
  // Closed here when Launch returns. Holding it longer would keep the manager's end from reading
  // as closed after the service has gone.
  ScopedFd theirs(pair[1]);
  const std::string output = ServiceOutput(root_, name);
  ScopedFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error::Sys(errno, "open " + output);

  SpawnSetup s;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // The mask and the default set above take effect only through these flags. Without them a
  // blocked or ignored signal would carry over into the service.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Actions run in the order added: the output is copied to 1 and 2 before descriptor 3 is
  // replaced, which matters if `out` itself is 3.
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, out.get(), 2);
  posix_spawn_file_actions_adddup2(&s.actions, theirs.get(), kControlChannelFd);
  posix_spawn_file_actions_addchdir_np(&s.actions, "/");

  // The pointer arrays below refer into `env` and `args`, which must stay unchanged until the
  // spawn; each ends in a null pointer.
  std::vector<std::string> env = ServiceEnvironment(root_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Tested first so a missing or non-executable program is reported before a process is created.
  if (::access(args[0].c_str(), X_OK) != 0) return Error::Sys(errno, "start " + args[0]);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, args[0].c_str(), &s.actions, &s.attr, argp.data(), envp.data()); rc != 0) {
    return Error::Sys(rc, "start " + args[0]);
  }
  ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    // Taken before kill can change errno. A process that can't be watched is not left running.
    Error err = Error::Sys(errno, "watch service process");
    ::kill(pid, SIGKILL);
    return err;
  }
  auto process = std::make_shared<LinuxServiceProcess>(pid, std::move(pidfd), std::move(ours));
  {
    std::lock_guard lock(mu_);
    processes_.push_back(process);
  }
  // The process is listed before the wake, so a loop woken by it finds the new entry.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  return std::shared_ptr<ServiceProcess>(process);
}

std::vector<std::shared_ptr<LinuxServiceProcess>> LinuxLauncher::Processes() {
  // The copy lets a caller walk the processes without the lock; its shared pointers keep them
  // alive even after Forget.
  std::lock_guard lock(mu_);
  return processes_;
}

void LinuxLauncher::Forget(const LinuxServiceProcess* process) {
  std::lock_guard lock(mu_);
  std::erase_if(processes_, [&](const auto& p) { return p.get() == process; });
}

}  // namespace norvale::platform::scm
