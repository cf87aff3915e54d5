// What the pipe client asks of the service manager: the status (state and
// process) of "NorvaleService" and a start. Each call connects to the manager
// with SC_MANAGER_CONNECT and opens the service with the rights the caller
// names, so the service's access list decides what a user may do; every handle
// is closed before the call returns. The manager's client implements it; tests
// use a scripted double.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace norvale::ui {

inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr const char* kServiceName = "NorvaleService";

struct ServiceState {
  std::uint32_t state = 0;
  std::int64_t process_id = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Opens the service with `access` and queries its status.
  virtual Result<ServiceState> QueryStatus(std::uint32_t access) = 0;
  // Opens the service with `access` and starts it with no arguments.
  virtual Error Start(std::uint32_t access) = 0;
};

}  // namespace norvale::ui
