// The control channel between the service manager and a service process: a
// SOCK_SEQPACKET socket pair whose service end the manager hands the program as
// descriptor 3 when it starts it. The service sends its status reports on it,
// the manager its control requests, one JSON message per packet. The descriptor
// is inherited, never named in the environment, so only a process the manager
// started holds one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/scm/records.h"

namespace norvale::platform::scm {

// The descriptor number of the channel in a service process.
inline constexpr int kControlChannelFd = 3;
// A channel message is at most this long.
inline constexpr std::size_t kMaxControlMessage = 4096;

// A control request as the manager sends it, with the status the service had.
struct ControlMessage {
  std::uint32_t control = 0;
  std::uint32_t event_type = 0;
  ServiceStatus status;
};
void DescribeJson(json::Members& m, ControlMessage& c);

// Sends one message (never raises SIGPIPE).
Error SendPacket(int fd, const std::string& data);
// Receives one message without waiting: nullopt when none is queued; an empty
// text when the other end has closed.
Result<std::optional<std::string>> ReceivePacket(int fd);

}  // namespace norvale::platform::scm
