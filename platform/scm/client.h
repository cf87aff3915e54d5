// The callers' side of the service manager: connect to the manager of a
// platform root, open or create a service, and work on it through its handle,
// with the calls and result codes of the Windows service control manager. A
// caller with administrator rights (uid 0) starts the supervisor when none is
// running; any other caller then fails with 1722, as a caller cannot reach a
// manager that is not there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/scm/records.h"
#include "platform/scm/wire.h"

namespace norvale::platform::scm {

// The supervisor program a caller starts: the override of a test when set,
// else "norvale-scm" beside the running program, else the one of the build.
void SetSupervisorProgram(std::string path);
Result<std::string> SupervisorProgram();

// One exchange with the manager of `root`, starting it when needed and allowed.
Result<Reply> CallManager(const std::string& root, const Request& request);
// The same exchange with a manager that is already running; never starts one,
// so a manager that does not answer fails with 1722 for every caller.
Result<Reply> CallRunningManager(const std::string& root, const Request& request);

class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(std::string root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}

  Result<ServiceStatus> QueryStatus() const;
  Result<ServiceConfig> QueryConfig() const;
  Error ChangeConfig(const ConfigChange& change) const;
  Result<FailureActions> QueryFailureActions() const;
  Error SetFailureActions(const FailureActions& actions) const;
  Error SetFailureActionsFlag(bool on) const;
  // The owner, group and access list.
  Result<SecurityDescriptor> QuerySecurity() const;
  // Replaces the access list only.
  Error SetDacl(const SecurityDescriptor& security) const;
  Error Start() const;
  // Sends a control; returns the status the service had.
  Result<ServiceStatus> Control(std::uint32_t control, std::uint32_t event_type = 0) const;
  Error Delete() const;
  void Close() { name_.clear(); }

  const std::string& name() const { return name_; }

 private:
  Result<Reply> Call(Request request) const;
  std::string root_;
  std::string name_;
};

class ServiceManager {
 public:
  // Connects with the manager rights `access` (kManagerAllAccess needs an administrator).
  static Result<ServiceManager> Connect(std::string root, std::uint32_t access);

  // Fails with 1060 when no such service exists and 5 when its access list
  // refuses `access`.
  Result<ServiceHandle> OpenService(std::string_view name, std::uint32_t access) const;
  // Fails with 1073 when the service exists.
  Result<ServiceHandle> CreateService(std::string_view name, const ServiceConfig& config,
                                      std::uint32_t access) const;
  void Close() { root_.clear(); }

 private:
  explicit ServiceManager(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace norvale::platform::scm
