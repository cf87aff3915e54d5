// The service manager of a platform root as the UI host reaches it: only a
// manager that is already running. The UI never starts one; a manager that
// cannot be reached fails every call, which the pipe client treats as a
// service it cannot open.
#pragma once

#include <string>

#include "ui/bridge/service_control.h"

namespace norvale::ui {

class ScmServiceControl final : public ServiceControl {
 public:
  explicit ScmServiceControl(std::string root) : root_(std::move(root)) {}
  Result<ServiceState> QueryStatus(std::uint32_t access) override;
  Error Start(std::uint32_t access) override;

 private:
  // Connects and opens the service with `access`.
  Error Open(std::uint32_t access) const;
  std::string root_;
};

}  // namespace norvale::ui
