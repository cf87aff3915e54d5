// The job of a started program (see job.h). The child side between clone and
// exec uses raw system calls only: it runs in a copy of a threaded process in
// which any lock of the C library or a sanitizer may be held.
#include "platform/job/job.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <linux/close_range.h>

#include "platform/fs/root.h"
#include "platform/wfp/app_identity.h"

extern char** environ;

namespace norvale::platform::job {
namespace {

constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);  // P_PIDFD

// The kernel's struct clone_args (version 0 layout).
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
};

// What the child reports when it cannot reach exec.
struct ChildFailure {
  int step;
  int err;
};
constexpr const char* kStepNames[] = {"", "set process group", "set death signal", "join program group",
                                      "redirect output", "change directory", "close descriptors", "exec"};

[[noreturn]] void ChildExit() {
  for (;;) ::syscall(SYS_exit_group, 127);
}

struct Spawn {
  // Prepared by the caller.
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* procs = nullptr;  // the identity group's cgroup.procs, or null
  const char* cwd = nullptr;
  int null_fd = -1;
  int out_fd = -1;
  // Filled in.
  pid_t pid = -1;
  int pidfd = -1;
  bool own_namespace = false;
  Error error;
};

// Forks every program from one thread that lives as long as the process.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread must outlive every job
    return *launcher;
  }

  void Run(Spawn& spawn) {
    std::unique_lock lock(mu_);
    bool done = false;
    queue_.push_back({&spawn, &done});
    wake_.notify_all();
    finished_.wait(lock, [&] { return done; });
  }

 private:
  Launcher() {
    self_pid_ = ::getpid();
    self_pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, self_pid_, 0));
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      std::pair<Spawn*, bool*> item;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        item = queue_.front();
        queue_.pop_front();
      }
      Fork(*item.first);
      std::lock_guard lock(mu_);
      *item.second = true;
      finished_.notify_all();
    }
  }

  void Fork(Spawn& s) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      s.error = Error::Sys(errno, "start program");
      return;
    }
    int pidfd = -1;
    CloneArgs args{};
    args.flags = CLONE_PIDFD | CLONE_NEWPID;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS)) {
      // No right to a PID namespace here: the group and the death signal remain.
      args.flags = CLONE_PIDFD;
      pid = ::syscall(SYS_clone3, &args, sizeof args);
    }
    if (pid == 0) Child(s, report[1], (args.flags & CLONE_NEWPID) != 0);
    int clone_errno = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      s.error = Error::Sys(clone_errno, "start program");
      return;
    }
    ChildFailure failure{};
    ssize_t n;
    do n = ::read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof failure) {
      siginfo_t info{};
      ::waitid(kIdPidfd, static_cast<id_t>(pidfd), &info, WEXITED);
      ::close(pidfd);
      int step = failure.step > 0 && failure.step < 8 ? failure.step : 7;
      s.error = Error::Sys(failure.err, std::string("start program: ") + kStepNames[step]);
      return;
    }
    s.pid = static_cast<pid_t>(pid);
    s.pidfd = pidfd;
    s.own_namespace = (args.flags & CLONE_NEWPID) != 0;
  }

  // The child: raw system calls only, then exec.
  [[noreturn]] void Child(const Spawn& s, int report_fd, bool own_namespace) {
    ChildFailure failure{};
    auto fail = [&](int step) {
      failure.step = step;
      failure.err = errno;
      ::syscall(SYS_write, report_fd, &failure, sizeof failure);
      ChildExit();
    };
    std::uint64_t empty_mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);
    if (::syscall(SYS_setpgid, 0, 0) != 0) fail(1);
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(2);
    // The service may have died before the death signal was armed.
    if (self_pidfd_ >= 0) {
      struct pollfd p = {self_pidfd_, POLLIN, 0};
      struct timespec zero = {0, 0};
      if (::syscall(SYS_ppoll, &p, 1, &zero, nullptr, 0) != 0) ChildExit();
    }
    if (!own_namespace && ::syscall(SYS_getppid) != self_pid_) ChildExit();
    if (s.procs != nullptr) {
      long fd = ::syscall(SYS_openat, AT_FDCWD, s.procs, O_WRONLY | O_CLOEXEC);
      if (fd < 0) fail(3);
      if (::syscall(SYS_write, fd, "0", 1) != 1) fail(3);
      ::syscall(SYS_close, fd);
    }
    if (::syscall(SYS_dup3, s.null_fd, 0, 0) < 0) fail(4);
    if (::syscall(SYS_dup3, s.out_fd, 1, 0) < 0) fail(4);
    if (::syscall(SYS_dup3, s.out_fd, 2, 0) < 0) fail(4);
    if (s.cwd != nullptr && ::syscall(SYS_chdir, s.cwd) != 0) fail(5);
    // Every descriptor above the three standard ones closes at exec; the
    // report pipe is among them, so a successful exec reads as end of file.
    if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(6);
    ::syscall(SYS_execve, s.path, s.argv, s.envp);
    fail(7);
    ChildExit();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::pair<Spawn*, bool*>> queue_;
  pid_t self_pid_ = -1;
  int self_pidfd_ = -1;
};

// The cgroup.procs file of the program's identity group; empty when programs run ungrouped.
std::string ProcsFileFor(const std::string& path) {
  auto root = PlatformRoot();
  auto id = wfp::AppIdentityOf(path);
  if (!root.ok() || !id.ok()) return "";
  auto groups = wfp::ProgramGroups::Open(*root);
  if (!groups.ok() || groups->Ensure(*id)) return "";
  return groups->Dir(*id) + "/cgroup.procs";
}

}  // namespace

Error ExitError(int how, int status) {
  if (how == CLD_EXITED) {
    if (status == 0) return {};
    return Error::New("exit status " + std::to_string(status));
  }
  const char* text = ::strsignal(status);
  std::string name = text != nullptr ? text : "unknown";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::New("signal: " + name);
}

Result<std::unique_ptr<Job>> Job::Start(const StartOptions& options, std::function<void(const Error&)> on_exit) {
  std::vector<std::string> argv_s = {options.path};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string procs = options.identity_group ? ProcsFileFor(options.path) : "";

  // Descriptors the child moves to 0, 1 and 2; kept above 2 so a move never
  // lands on itself.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Error::Sys(errno, "start program: open /dev/null");
  int low_null = null_fd;
  null_fd = ::fcntl(low_null, F_DUPFD_CLOEXEC, 3);
  ::close(low_null);
  int out_fd = ::fcntl(options.output_fd >= 0 ? options.output_fd : null_fd, F_DUPFD_CLOEXEC, 3);
  if (null_fd < 0 || out_fd < 0) {
    int e = errno;
    if (null_fd >= 0) ::close(null_fd);
    if (out_fd >= 0) ::close(out_fd);
    return Error::Sys(e, "start program: output");
  }

  Spawn spawn;
  spawn.path = options.path.c_str();
  spawn.argv = argv.data();
  spawn.envp = environ;
  spawn.procs = procs.empty() ? nullptr : procs.c_str();
  spawn.cwd = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  spawn.null_fd = null_fd;
  spawn.out_fd = out_fd;
  Launcher::Get().Run(spawn);
  ::close(null_fd);
  ::close(out_fd);
  if (spawn.error) return spawn.error;

  std::unique_ptr<Job> job(new Job());
  job->pid_ = spawn.pid;
  job->pidfd_ = spawn.pidfd;
  job->own_namespace_ = spawn.own_namespace;
  job->on_exit_ = std::move(on_exit);
  job->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (job->wake_fd_ < 0) {
    Error err = Error::Sys(errno, "start program: eventfd");
    job->Close();
    return err;
  }
  job->watcher_ = std::thread([j = job.get()] { j->Watch(); });
  return job;
}

void Job::Watch() {
  struct pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
  }
  siginfo_t info{};
  // WNOWAIT: the program stays a zombie, so its pid and group id cannot be
  // reused before Close signals the group and reaps it.
  if (::waitid(kIdPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT) != 0) {
    if (on_exit_) on_exit_(Error::Sys(errno, "wait for program"));
    return;
  }
  if (on_exit_) on_exit_(ExitError(info.si_code, info.si_status));
}

Error Job::Kill() {
  std::lock_guard lock(mu_);
  if (closed_) return Error::Sys(ESRCH, "kill program");
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) return Error::Sys(errno, "kill program");
  return {};
}

void Job::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    ::kill(-pid_, SIGKILL);
    // A killed program ends at once unless the kernel holds it in an
    // uninterruptible wait; the reap is bounded so Close never hangs.
    struct pollfd p = {pidfd_, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 10000);
    while (n < 0 && errno == EINTR);
    siginfo_t info{};
    ::waitid(kIdPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    ::close(pidfd_);
    pidfd_ = -1;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

Job::~Job() { Close(); }

}  // namespace norvale::platform::job
