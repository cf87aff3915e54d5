/*
 * Carries requests to the service manager of a root over a Unix socket, one JSON line out and one
 * back on each connection. The methods of ServiceManager and ServiceHandle fill a Request and pass
 * it through CallManager to Exchange, which dials, starts the supervisor if nobody listens and the
 * process is root, sends the line and reads the reply. Transport failures come back as errors, and
 * a nonzero code in a reply becomes an ScmError in the method that asked. Handles keep only a root
 * and a name, so no connection stays open between calls.
 */
#include "platform/scm/client.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/pipe/scoped_fd.h"
#include "platform/pipe/socket_address.h"
#include "platform/scm/paths.h"

namespace norvale::platform::scm {
namespace {

using std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(10);
// Covers the whole reply line, not each single read.
constexpr auto kReplyLimit = std::chrono::seconds(30);
// Includes the first try, so one request is sent at most four times.
constexpr int kAttempts = 4;

std::mutex g_program_mu;
std::string g_program;

// kAbsent means that nobody listens, the one outcome that can lead to starting a supervisor;
// kFailed ends the exchange with the error in Dialled.
enum class DialOutcome { kConnected, kAbsent, kFailed };

// The outcome starts as kFailed, so an early return in Dial has to set only the error; fd is
// filled only for kConnected.
struct Dialled {
  DialOutcome outcome = DialOutcome::kFailed;
  ScopedFd fd;
  Error err;
};

Dialled Dial(const std::string& path) {
  Dialled d;
  auto addr = SocketAddress(path);
  if (!addr.ok()) {
    d.err = addr.error();
    return d;
  }
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    d.err = Error::Sys(errno, "socket");
    return d;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file exists but nobody listens
    // on it, as after a manager that died. Both are reported as absent so that Exchange can start
    // a supervisor or go on waiting.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      d.outcome = DialOutcome::kAbsent;
      return d;
    }
    d.err = Error::Sys(errno, "connect to the service manager");
    return d;
  }
  // The manager runs as root: anything else on its name is not the manager.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    d.err = Errorf("the service manager socket {} is not served by the service manager", path);
    return d;
  }
  d.outcome = DialOutcome::kConnected;
  d.fd = std::move(fd);
  return d;
}

// The program must not be replaceable by anyone but its owner, who is root.
Error CheckProgram(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return Error::Sys(errno, "stat " + program);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("service manager program {} is not a root-owned, protected file", program);
  }
  return {};
}

// Success means that the launched program ended with status 0, not that the socket already accepts
// connections; Exchange polls for that.
Error StartSupervisor(const std::string& root) {
  auto program = SupervisorProgram();
  if (!program.ok()) return program.error();
  NV_RETURN_IF_ERROR(CheckProgram(*program));
  // argv and envp take pointers to writable characters, so the strings are copied into locals that
  // live through the spawn call.
  std::string arg0 = *program;
  std::string arg1 = root;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // This is the supervisor's whole environment; nothing of the caller's own is passed on.
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  if (int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, envp); rc != 0) {
    return Error::Sys(rc, "start the service manager");
  }
  // The program leaves a daemon behind and ends at once.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("the service manager did not start");
  return {};
}

// Declared ahead for CallManager and CallRunningManager, which come before the definition; both
// unnamed blocks are the same namespace.
Result<Reply> Exchange(const std::string& root, const Request& request, bool may_start);

// Returns the text before the first newline and drops whatever follows it. got_any turns true with
// the first byte received, which tells Exchange not to send the request again.
Result<std::string> ReadReplyLine(int fd, bool& got_any) {
  const auto until = steady_clock::now() + kReplyLimit;
  std::string line;
  char buf[4096];
  for (;;) {
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxWireBytes) return Errorf("service manager reply too long");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) return ScmError(kErrorServiceRequestTimeout);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // After a timeout or a signal the nonblocking recv below finds nothing and gives EAGAIN, and
    // the loop works out the remaining time afresh.
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Error::Sys(errno, "poll");
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got_any = true;
      line.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A close before the newline is reported as ECONNRESET, so Exchange handles it like a real
    // reset.
    if (n == 0) return Error::Sys(ECONNRESET, "read from the service manager");
    if (errno != EAGAIN && errno != EINTR) return Error::Sys(errno, "read from the service manager");
  }
}

}  // namespace

void SetSupervisorProgram(std::string path) {
  std::lock_guard lock(g_program_mu);
  g_program = std::move(path);
}

Result<std::string> SupervisorProgram() {
  {
    std::lock_guard lock(g_program_mu);
    // The override is returned without a look at the file; StartSupervisor still runs CheckProgram
    // on it.
    if (!g_program.empty()) return g_program;
  }
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the path is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::filesystem::path beside = std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() / kSupervisorName;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
#ifdef NORVALE_SCM_SUPERVISOR
  if (::access(NORVALE_SCM_SUPERVISOR, X_OK) == 0) return std::string(NORVALE_SCM_SUPERVISOR);
#endif
  return Errorf("the service manager program {} was not found", kSupervisorName);
}

Result<Reply> CallManager(const std::string& root, const Request& request) {
  return Exchange(root, request, true);
}

Result<Reply> CallRunningManager(const std::string& root, const Request& request) {
  return Exchange(root, request, false);
}

namespace {

// Tries again only after a reset with no reply byte received, and then sends the whole line on a
// new connection. Any other failure ends the exchange at once.
Result<Reply> Exchange(const std::string& root, const Request& request, bool may_start) {
  const std::string path = ManagerSocket(root);
  const std::string line = json::Write(request) + "\n";
  bool started = false;
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Dialled d = Dial(path);
    if (d.outcome == DialOutcome::kAbsent) {
      if (!may_start || ::geteuid() != 0) return ScmError(kErrorRpcServerUnavailable);
      // One exchange launches the supervisor at most once; if the socket is absent again in a
      // later attempt, it only waits.
      if (!started) {
        NV_RETURN_IF_ERROR(StartSupervisor(root));
        started = true;
      }
      // Each attempt gets its own 10 seconds, at most about 500 dials 20 ms apart. A kFailed
      // outcome also ends the wait and is returned below.
      const auto until = steady_clock::now() + kStartLimit;
      while (d.outcome == DialOutcome::kAbsent && steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d = Dial(path);
      }
      if (d.outcome == DialOutcome::kAbsent) return ScmError(kErrorRpcServerUnavailable);
    }
    if (d.outcome == DialOutcome::kFailed) return d.err;
    std::size_t sent = 0;
    bool reset = false;
    while (sent < line.size()) {
      // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
      // process. send may take just part of the line, so the loop goes on from sent.
      ssize_t n = ::send(d.fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        reset = errno == EPIPE || errno == ECONNRESET;
        last = Error::Sys(errno, "write to the service manager");
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    if (!reset && sent == line.size()) {
      bool got_any = false;
      auto reply_line = ReadReplyLine(d.fd.get(), got_any);
      if (reply_line.ok()) {
        Reply reply;
        if (Error err = json::Read(*reply_line, reply, {.max_bytes = kMaxWireBytes})) {
          return Errorf("service manager reply: {}", err);
        }
        return reply;
      }
      // A supervisor that was leaving dropped the request unread: ask again.
      if (got_any || reply_line.error().SysCode() != ECONNRESET) return reply_line.error();
      last = reply_line.error();
    } else if (!reset) {
      return last;
    }
  }
  // Reached when all four attempts ended in a reset; the caller gets the latest of those errors.
  return last ? last : ScmError(kErrorRpcServerUnavailable);
}

}  // namespace

// The exchange tests the rights and that a manager answers. Later calls dial again from the stored
// root, so they can start a manager too.
Result<ServiceManager> ServiceManager::Connect(std::string root, std::uint32_t access) {
  auto reply = CallManager(root, Request{.op = kOpConnect, .access = access});
  if (!reply.ok()) return reply.error();
  if (reply->code != 0) return ScmError(reply->code);
  return ServiceManager(std::move(root));
}

// The handle does not record the access asked for here; its later requests carry only the service
// name.
Result<ServiceHandle> ServiceManager::OpenService(std::string_view name, std::uint32_t access) const {
  auto reply = CallManager(root_, Request{.op = kOpOpen, .name = std::string(name), .access = access});
  if (!reply.ok()) return reply.error();
  if (reply->code != 0) return ScmError(reply->code);
  return ServiceHandle(root_, std::string(name));
}

Result<ServiceHandle> ServiceManager::CreateService(std::string_view name, const ServiceConfig& config,
                                                    std::uint32_t access) const {
  auto reply = CallManager(root_, Request{.op = kOpCreate, .name = std::string(name), .access = access, .config = config});
  if (!reply.ok()) return reply.error();
  if (reply->code != 0) return ScmError(reply->code);
  return ServiceHandle(root_, std::string(name));
}

// Close clears the name, so a closed handle gives 87 without dialling. A reply returned from here
// has code 0, so the methods below need not check it.
Result<Reply> ServiceHandle::Call(Request request) const {
  if (name_.empty()) return ScmError(kErrorInvalidParameter);  // a closed handle
  request.name = name_;
  auto reply = CallManager(root_, request);
  if (!reply.ok()) return reply.error();
  if (reply->code != 0) return ScmError(reply->code);
  return reply;
}

Result<ServiceStatus> ServiceHandle::QueryStatus() const {
  auto r = Call({.op = kOpQueryStatus});
  if (!r.ok()) return r.error();
  // A reply without a status record yields a default one, not an error; the other queries and
  // Control treat their records the same way.
  return r->status.value_or(ServiceStatus{});
}

Result<ServiceConfig> ServiceHandle::QueryConfig() const {
  auto r = Call({.op = kOpQueryConfig});
  if (!r.ok()) return r.error();
  return r->config.value_or(ServiceConfig{});
}

Error ServiceHandle::ChangeConfig(const ConfigChange& change) const {
  return Call({.op = kOpChangeConfig, .change = change}).error();
}

Result<FailureActions> ServiceHandle::QueryFailureActions() const {
  auto r = Call({.op = kOpQueryFailureActions});
  if (!r.ok()) return r.error();
  return r->failure_actions.value_or(FailureActions{});
}

Error ServiceHandle::SetFailureActions(const FailureActions& actions) const {
  return Call({.op = kOpSetFailureActions, .failure_actions = actions}).error();
}

Error ServiceHandle::SetFailureActionsFlag(bool on) const {
  return Call({.op = kOpSetFailureActionsFlag, .flag = on}).error();
}

Result<SecurityDescriptor> ServiceHandle::QuerySecurity() const {
  auto r = Call({.op = kOpQuerySecurity});
  if (!r.ok()) return r.error();
  return r->security.value_or(SecurityDescriptor{});
}

Error ServiceHandle::SetDacl(const SecurityDescriptor& security) const {
  return Call({.op = kOpSetSecurity, .security = security}).error();
}

Error ServiceHandle::Start() const { return Call({.op = kOpStart}).error(); }

// event_type is sent with every control and is 0 unless given, for example kPowerSuspend (4) with
// kControlPowerEvent.
Result<ServiceStatus> ServiceHandle::Control(std::uint32_t control, std::uint32_t event_type) const {
  auto r = Call({.op = kOpControl, .control = control, .event_type = event_type});
  if (!r.ok()) return r.error();
  return r->status.value_or(ServiceStatus{});
}

Error ServiceHandle::Delete() const { return Call({.op = kOpDelete}).error(); }

}  // namespace norvale::platform::scm
