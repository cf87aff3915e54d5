// Program start inside identity groups (see program_start.h).
#include "platform/wfp/program_start.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "platform/fs/root.h"
#include "platform/wfp/app_identity.h"

namespace norvale::platform::wfp {
namespace {

// The cgroup.procs file of `path`'s group; empty when programs run ungrouped.
std::string ProcsFileFor(const std::string& path) {
  auto root = PlatformRoot();
  auto id = AppIdentityOf(path);
  if (!root.ok() || !id.ok()) return "";
  auto groups = ProgramGroups::Open(*root);
  // Ensure's result tests true when it failed. Trouble with the group at this stage does not stop
  // the start; the program just runs ungrouped.
  if (!groups.ok() || groups->Ensure(*id)) return "";
  return groups->Dir(*id) + "/cgroup.procs";
}

}  // namespace

Result<pid_t> StartProgram(const std::string& path, const std::vector<std::string>& args, std::optional<uid_t> run_as) {
  std::string procs = ProcsFileFor(path);
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into argv_s, which must not grow any more. The list is built before the
  // fork because allocating memory is not allowed in the child.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  // The pipe tells whether the exec worked. Success closes the child's end through O_CLOEXEC and
  // the parent reads end of file; failure sends the errno value.
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::Sys(errno, "start program");
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error::Sys(e, "start program");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int err = 0;
    // The child enters the group before the exec, so the program is in it from its first
    // instruction, and before the user change, which may take away the right to write here.
    // Writing "0" moves the writer itself. Once a group file is known, failing to enter it does
    // stop the start.
    if (!procs.empty()) {
      int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) err = errno ? errno : EIO;
      if (fd >= 0) ::close(fd);
    }
    if (!err && run_as) {
      gid_t gid = static_cast<gid_t>(*run_as);
      // The user id goes last, since without root the two group calls would be refused.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*run_as) != 0) err = errno;
    }
    if (!err) {
      ::execv(path.c_str(), argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's copy of the write end must be closed by now, or the read would never see end of
  // file.
  int child_err = 0;
  ssize_t n;
  do n = ::read(report[0], &child_err, sizeof child_err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full error value means the program never ran, so the child is reaped here. After a
  // successful start that is left to the caller.
  if (n == sizeof child_err) {
    ::waitpid(pid, nullptr, 0);
    return Error::Sys(child_err, "start program");
  }
  return pid;
}

Error JoinOwnGroup() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Error::Sys(errno, "own program path");
  // readlink adds no terminator, hence the byte held back from the buffer size above.
  self[n] = '\0';
  auto root = PlatformRoot();
  if (!root.ok()) return root.error();
  auto id = AppIdentityOf(self);
  if (!id.ok()) return id.error();
  auto groups = ProgramGroups::Open(*root);
  if (!groups.ok()) {
    // Groups that cannot be opened are logged and count as success, while a missing root or
    // identity is returned as an error.
    Logf("filtering engine: the service runs without a program group: {}", groups.error());
    return {};
  }
  return groups->Join(*id, 0);
}

}  // namespace norvale::platform::wfp
