/*
 * Runs a service handler on the calling thread while a second thread reads descriptor 3. The
 * reader parses each packet and pushes it on a mutex-guarded queue, whose signal wakes the
 * handler; status reports skip the queue and are sent straight from the handler's side. Once the
 * handler returns, the stopped status is sent and the done flag ends the reader.
 */
#include "platform/scm/dispatcher.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/scm/codes.h"
#include "platform/scm/control_channel.h"

namespace norvale::platform::scm {

Result<bool> IsWindowsService() {
  struct stat st {};
  // A closed descriptor 3 is an ordinary "no"; other fstat failures are errors.
  if (::fstat(kControlChannelFd, &st) != 0) {
    if (errno == EBADF) return false;
    return Error::Sys(errno, "inspect the control channel");
  }
  if (!S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(kControlChannelFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return false;
  // The peer credentials of a socket pair are those of the process that created it, so this holds
  // only when our parent made the pair as root.
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(kControlChannelFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 && cred.pid == ::getppid();
}

void ChangeRequests::Push(ChangeRequest r) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
  }
  signal_.Raise();
}

bool ChangeRequests::Pop(ChangeRequest& out) {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

void ChangeRequests::Rearm() {
  bool more = false;
  {
    std::lock_guard lock(mu_);
    more = !queue_.empty();
  }
  if (more) signal_.Raise();
}

namespace {

class ChannelSink final : public StatusSink {
 public:
  void Report(const ServiceStatus& status) override {
    ServiceStatus s = status;
    // Overwrites whatever process id the handler filled in.
    s.process_id = ::getpid();
    (void)SendPacket(kControlChannelFd, json::Write(s));
  }
};

}  // namespace

Error RunServiceDispatcher(std::string_view, ServiceHandler& handler) {
  auto service = IsWindowsService();
  if (!service.ok()) return service.error();
  if (!*service) return Errorf("the process was not started by the service manager");
  ChangeRequests requests;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      pollfd p{.fd = kControlChannelFd, .events = POLLIN, .revents = 0};
      // The 100 ms limit bounds how long the reader takes to notice `done`, and so how long the
      // join below waits.
      if (::poll(&p, 1, 100) <= 0) continue;
      auto packet = ReceivePacket(kControlChannelFd);
      if (!packet.ok() || (*packet && (*packet)->empty())) {
        // The manager has gone: nothing more will arrive.
        while (!done.load()) ::poll(nullptr, 0, 100);
        return;
      }
      if (!*packet) continue;
      ControlMessage m;
      // A message that can't be parsed is dropped and reading goes on.
      if (json::Read(**packet, m, {.max_bytes = kMaxControlMessage})) continue;
      requests.Push({.control = m.control, .event_type = m.event_type, .current_status = m.status});
    }
  });
  ChannelSink sink;
  const ExitStatus exit = handler.Execute({}, requests, sink);
  // A result of {true, 5} reports service code 5; with {false, 5} both codes are 0.
  sink.Report(ServiceStatus{.state = kStateStopped,
                            .win32_exit_code = exit.service_specific ? kErrorServiceSpecificError : 0,
                            .service_exit_code = exit.service_specific ? exit.code : 0});
  // The thread uses `requests` and `done` by reference, so it must be joined before they go out of
  // scope.
  done.store(true);
  reader.join();
  return {};
}

}  // namespace norvale::platform::scm
