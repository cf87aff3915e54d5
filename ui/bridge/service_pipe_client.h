// The client side of the service's pipe, for one request of the screens: open
// the pipe (starting the service through the manager when the pipe is missing
// and the service is stopped), check that the pipe's server is the service's
// own process, write the line, read one line back. Any failure gives the empty
// reply; nothing is logged.
//
// Runs on detached worker threads that may outlive the window and main(): it
// touches only its socket, the manager connection of its settings, the clock
// and the start tick, never the logger or anything with a static destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "ui/bridge/service_control.h"

namespace norvale::ui {

inline constexpr const char* kServicePipeName = "Norvale.Service.v1";
// A reply is at most this long before its line feed.
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::uint64_t kConnectWindowMs = 2000;
inline constexpr std::uint64_t kStartWaitMs = 30000;
inline constexpr std::uint64_t kStartIntervalMs = 15000;
inline constexpr std::chrono::milliseconds kStartPoll{250};
inline constexpr std::chrono::milliseconds kIoLimit{90000};

// The process's tick before which no worker tries to start the service; a
// worker trying a start holds it at all bits set.
std::atomic<std::uint64_t>& NextServiceStartTick();

struct ServicePipeSettings {
  // The platform root whose pipe folder holds the service's pipe.
  std::string root;
  std::shared_ptr<ServiceControl> services;
  // The steady tick source (GetTickCount64) and the clock of the start polls.
  Clock* clock = &SystemClock();
  // The limit of each read and write.
  std::chrono::milliseconds io_limit = kIoLimit;
  std::atomic<std::uint64_t>* next_start_tick = &NextServiceStartTick();
};

// One request line (without its line feed) to the service; the reply line
// without its line feed, or empty on any failure.
std::string CallServicePipe(std::string_view text, const ServicePipeSettings& settings);

// One read or write on the non-blocking socket `fd`: tries it, and when it
// would block waits once (at most `limit`) for the socket and tries again.
// Leaves the byte count in `transferred`; false on failure or time-out.
bool WaitOverlappedIo(int fd, char* buffer, std::size_t count, std::size_t& transferred, bool write,
                      std::chrono::milliseconds limit);

}  // namespace norvale::ui
