// What the pipe's clients ask the service manager before they trust a pipe:
// the state and process of the running service. The service manager's client
// implements it; tests use a double.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace norvale::service::pipe {

// Service states as the service manager reports them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceRunning = 4;

struct ServiceStatus {
  std::uint32_t state = 0;
  std::int64_t process_id = 0;
};

class ServiceStatusQuery {
 public:
  virtual ~ServiceStatusQuery() = default;
  // Connects to the service manager, opens the named service and queries its
  // current status; every handle is released before it returns.
  virtual Result<ServiceStatus> QueryServiceStatus(std::string_view service_name) = 0;
};

}  // namespace norvale::service::pipe
