// What the pipe's clients ask the service manager before they trust a pipe:
// the state and process of the running service. The service manager's client
// implements it; tests use a double.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/scm/records.h"

namespace norvale::service::pipe {

class ServiceStatusQuery {
 public:
  virtual ~ServiceStatusQuery() = default;
  // Connects to the service manager, opens the named service and queries its
  // current status; every handle is released before it returns.
  virtual Result<platform::scm::ServiceStatus> QueryServiceStatus(std::string_view service_name) = 0;
};

}  // namespace norvale::service::pipe
