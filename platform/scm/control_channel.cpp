/*
 * Moves whole JSON messages over a socket that keeps packet boundaries, so one send or receive
 * carries one message and no length prefix is needed. Neither direction waits, and an interrupted
 * call is simply repeated.
 */
#include "platform/scm/control_channel.h"

#include <cerrno>
#include <sys/socket.h>

namespace norvale::platform::scm {

void DescribeJson(json::Members& m, ControlMessage& c) {
  m.Field("control", c.control);
  m.Field("eventType", c.event_type);
  m.Field("status", c.status);
}

Error SendPacket(int fd, const std::string& data) {
  if (data.size() > kMaxControlMessage) return Errorf("control message too long");
  for (;;) {
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
    if (errno != EINTR) return Error::Sys(errno, "send control message");
  }
}

Result<std::optional<std::string>> ReceivePacket(int fd) {
  // One byte over the limit, so an oversized packet arrives as 4097 bytes and fails the reader's
  // size limit instead of passing as a cut 4096.
  char buf[kMaxControlMessage + 1];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
    if (n == 0) return std::optional<std::string>(std::string());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>();
    // A reset is treated like a closed end.
    if (errno == ECONNRESET) return std::optional<std::string>(std::string());
    return Error::Sys(errno, "receive control message");
  }
}

}  // namespace norvale::platform::scm
