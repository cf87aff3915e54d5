// The service manager behind the verbs: `NorvaleService` as the start and stop
// sequences see it, its installation and the interactive users' start right,
// its deletion, and the status query the pipe's client trusts.
#pragma once

#include <string>

#include "internal/service/pipe/service_status.h"
#include "internal/service/run/service_control.h"
#include "platform/scm/client.h"

namespace norvale::service {

// `serviceControl` for a named service: every operation connects, opens the
// service with full access (1060 becomes ErrServiceNotInstalled), and closes.
class scmService final : public serviceControl {
 public:
  scmService(std::string root, std::string name, std::string program)
      : root_(std::move(root)), name_(std::move(name)), program_(std::move(program)) {}
  Result<bool> Disabled() override;
  Error Start() override;
  Result<bool> Stopped() override;
  Result<bool> TransactionPending() override;

 private:
  Result<platform::scm::ServiceHandle> Open();
  std::string root_;
  std::string name_;
  std::string program_;  // the program's own full path; empty when it could not be found
};

// `serviceStopper` on an opened service.
class openService final : public serviceStopper {
 public:
  explicit openService(platform::scm::ServiceHandle handle) : handle_(std::move(handle)) {}
  Error Disable() override;
  Result<serviceState> State() override;
  Error Stop() override;
  void Close() { handle_.Close(); }

 private:
  platform::scm::ServiceHandle handle_;
};

// Registers or updates `NorvaleService` for the program `program_path`.
Error install(const std::string& root, const std::string& program_path);
// Merges the interactive users' start right into the service's access list.
Error allowInteractiveStart(const platform::scm::ServiceHandle& service);
// Stops and disables the service (absent: success).
Error stopInstalledService(const std::string& root);
// Deletes the service (absent: success).
Error deleteService(const std::string& root);

// The pipe client's view of the service manager.
class scmStatusQuery final : public pipe::ServiceStatusQuery {
 public:
  explicit scmStatusQuery(std::string root) : root_(std::move(root)) {}
  Result<platform::scm::ServiceStatus> QueryServiceStatus(std::string_view service_name) override;

 private:
  std::string root_;
};

}  // namespace norvale::service
