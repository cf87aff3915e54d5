#include "orvik/internal/quic/transport_core.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace norvale::orvik::quic {

Result<std::shared_ptr<TransportCore>> TransportCore::New(int udp_fd, Clock& clock) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(udp_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Error::Sys(errno, "getsockname");
  int fd = fcntl(udp_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::Sys(errno, "dup udp socket");
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    return Error::Sys(e, "set udp socket non-blocking");
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return Error::Sys(e, "eventfd");
  }
  return std::shared_ptr<TransportCore>(new TransportCore(fd, wake, clock, local));
}

TransportCore::~TransportCore() {
  close(fd_);
  close(wake_fd_);
}

void TransportCore::Wake() {
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

void TransportCore::Send(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len) {
  // A full socket buffer loses the packet; QUIC's recovery resends what matters.
  SendPacket(fd_, to, {data, len});
}

void TransportCore::Register(const std::string& cid, const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  by_cid_[cid] = c;
}

void TransportCore::Unregister(const std::string& cid) {
  std::lock_guard lock(mu_);
  by_cid_.erase(cid);
}

std::shared_ptr<Connection> TransportCore::Find(std::string_view cid) {
  std::lock_guard lock(mu_);
  auto it = by_cid_.find(cid);
  return it == by_cid_.end() ? nullptr : it->second.lock();
}

}  // namespace norvale::orvik::quic
