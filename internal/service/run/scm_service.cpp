/*
 * Registers, starts, queries, stops and deletes a service through the service manager. Operations
 * that begin from a root connect to the manager and open the service anew, while openService works
 * on a handle it was given. Open turns the manager's code for a missing service into
 * ErrServiceNotInstalled, so its callers can tell that case from other failures; stopping or
 * deleting a missing service counts as success instead.
 */
#include "internal/service/run/scm_service.h"

#include <chrono>
#include <thread>

#include "internal/service/run/identity.h"
#include "platform/scm/command_line.h"
#include "platform/scm/access.h"

namespace norvale::service {

namespace scm = platform::scm;

namespace {

bool NotInstalled(const Error& err) { return err.PlatformCode() == scm::kErrorServiceDoesNotExist; }

// Used both to create and to update the registration, so installing again brings an existing
// service to the same values. Quoting keeps a path with spaces one program name rather than a name
// followed by arguments.
scm::ServiceConfig ServiceConfiguration(const std::string& program_path) {
  return scm::ServiceConfig{.service_type = scm::kServiceOwnProcess,
                            .start_type = scm::kStartAuto,
                            .error_control = scm::kErrorControlNormal,
                            .binary_path = scm::QuoteProgramPath(program_path),
                            .load_order_group = "",
                            .dependencies = {scm::kBuiltInBfe},
                            .display_name = std::string(kServiceDisplayName),
                            .description = std::string(kServiceDescription),
                            .sid_type = 0,
                            .delayed_auto_start = false};
}

}  // namespace

Result<scm::ServiceHandle> scmService::Open() {
  auto manager = scm::ServiceManager::Connect(root_, scm::kManagerAllAccess);
  if (!manager.ok()) return manager.error();
  auto service = manager->OpenService(name_, scm::kServiceAllAccess);
  if (!service.ok()) {
    if (NotInstalled(service.error())) return ErrServiceNotInstalled;
    return service.error();
  }
  return service;
}

Result<bool> scmService::Disabled() {
  auto s = Open();
  if (!s.ok()) return s.error();
  auto config = s->QueryConfig();
  if (!config.ok()) return config.error();
  return config->start_type == scm::kStartDisabled;
}

// A service that already runs counts as started, so a caller that loses a race with another start
// gets no error.
Error scmService::Start() {
  auto s = Open();
  if (!s.ok()) return s.error();
  Error err = s->Start();
  if (err.PlatformCode() == scm::kErrorServiceAlreadyRunning) return {};
  return err;
}

// True only for the stopped state itself; a service that is still stopping gives false.
Result<bool> scmService::Stopped() {
  auto s = Open();
  if (!s.ok()) return s.error();
  auto status = s->QueryStatus();
  if (!status.ok()) return status.error();
  return status->state == scm::kStateStopped;
}

Result<bool> scmService::TransactionPending() {
  // An unknown path is an error rather than false, so it cannot be mistaken for an answer that no
  // transaction is pending.
  if (program_.empty()) return Errorf("find the service program's own path");
  return installerJournalExists(program_);
}

// Names only the start type, whereas install passes the whole configuration. Disabling bars later
// starts but does not end a running service; that takes Stop.
Error openService::Disable() { return handle_.ChangeConfig({.start_type = scm::kStartDisabled}); }

Result<serviceState> openService::State() {
  auto status = handle_.QueryStatus();
  if (!status.ok()) return status.error();
  return status->state;
}

// Passes on only the error and drops the rest of the control's result, so a caller learns from
// State whether the service has stopped.
Error openService::Stop() { return handle_.Control(scm::kControlStop).error(); }

// Lets interactive users start the service, in one of three ways. A descriptor without an access
// list is an error, a null list is replaced as a whole, and an existing list is merged with the
// one right to start. The service is changed only by the last call, so a failure before it leaves
// the access as it was.
Error allowInteractiveStart(const scm::ServiceHandle& service) {
  auto security = service.QuerySecurity();
  if (!security.ok()) return security.error();
  if (!security->dacl_present) return scm::ScmError(scm::kErrorObjectNotFound);
  scm::SecurityDescriptor updated = *security;
  if (!security->dacl) {
    // A null list lets every user reconfigure a service that runs as SYSTEM:
    // put the intended list in its place.
    updated.dacl = std::vector<scm::Ace>{
        {.type = scm::kAceAllow, .sid = scm::kSidSystem, .mask = scm::kServiceAllAccess},
        {.type = scm::kAceAllow, .sid = scm::kSidAdministrators, .mask = scm::kServiceAllAccess},
        {.type = scm::kAceAllow, .sid = scm::kSidInteractive, .mask = scm::kServiceQueryAccess | scm::kServiceStart},
    };
  } else {
    // Only the start right is passed here. The list built above also names the query right, since
    // it has no earlier entries to rely on.
    updated.dacl = scm::MergeGrant(*security->dacl, scm::kSidInteractive, scm::kServiceStart);
  }
  return service.SetDacl(updated);
}

// Creates the service, or updates it if it exists. The steps run in order: configuration, access
// list, failure actions, then their flag. The first error ends the install and leaves the earlier
// steps in place; running it again finds the service and takes the update path.
Error install(const std::string& root, const std::string& program_path) {
  auto manager = scm::ServiceManager::Connect(root, scm::kManagerAllAccess);
  if (!manager.ok()) return manager.error();
  const scm::ServiceConfig config = ServiceConfiguration(program_path);
  auto service = manager->OpenService(kServiceName, scm::kServiceAllAccess);
  if (!service.ok()) {
    // Only a missing service leads to creation; after any other error the service may well exist,
    // so the install ends here.
    if (!NotInstalled(service.error())) return Errorf("register Windows service: {}", service.error());
    service = manager->CreateService(kServiceName, config, scm::kServiceAllAccess);
    if (!service.ok()) return Errorf("register Windows service: {}", service.error());
  } else if (Error err = service->ChangeConfig(scm::ConfigChange::All(config))) {
    return Errorf("register Windows service: {}", err);
  }
  if (Error err = allowInteractiveStart(*service)) return Errorf("let interactive users start the service: {}", err);
  // Restarts follow after 5, 15 and 30 s, the delays being in milliseconds. The failure count
  // starts over after 86400 s, one day, without a failure.
  NV_RETURN_IF_ERROR(service->SetFailureActions(
      {.reset_period_s = 86400,
       .actions = {{scm::kActionRestart, 5000}, {scm::kActionRestart, 15000}, {scm::kActionRestart, 30000}}}));
  // With the flag set, the actions also apply when the service reports itself stopped with an
  // error code, not only when its process dies without doing so.
  return service->SetFailureActionsFlag(true);
}

Error stopInstalledService(const std::string& root) {
  auto manager = scm::ServiceManager::Connect(root, scm::kManagerAllAccess);
  if (!manager.ok()) return manager.error();
  auto handle = manager->OpenService(kServiceName, scm::kServiceAllAccess);
  if (!handle.ok()) return NotInstalled(handle.error()) ? Error() : handle.error();
  openService service(*handle);
  // The clock and the sleep are passed in as functions. The steady clock keeps a change of the
  // system time from stretching or cutting the wait.
  Error err = stopService(
      service, [] { return std::chrono::steady_clock::now(); }, [](Duration d) { std::this_thread::sleep_for(d); });
  service.Close();
  return err;
}

// Deleting marks the service for removal; the manager drops it once it has stopped and the open
// handles to it are closed.
Error deleteService(const std::string& root) {
  auto manager = scm::ServiceManager::Connect(root, scm::kManagerAllAccess);
  if (!manager.ok()) return manager.error();
  auto handle = manager->OpenService(kServiceName, scm::kServiceAllAccess);
  if (!handle.ok()) return NotInstalled(handle.error()) ? Error() : handle.error();
  return handle->Delete();
}

// Asks only for the rights to connect and to query the status, where the functions above ask for
// full access. A missing service comes back as the manager's own error, without the translation
// that Open makes.
Result<scm::ServiceStatus> scmStatusQuery::QueryServiceStatus(std::string_view service_name) {
  auto manager = scm::ServiceManager::Connect(root_, scm::kManagerConnect);
  if (!manager.ok()) return manager.error();
  auto handle = manager->OpenService(service_name, scm::kServiceQueryStatus);
  if (!handle.ok()) return handle.error();
  return handle->QueryStatus();
}

}  // namespace norvale::service
