// The service program's command line: `run` looks at the first argument only
// and runs the service, the foreground service or one of the installer's
// verbs. Output goes to the given streams so tests read it back.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/service/run/serve.h"

namespace norvale::service {

// The engine's clean-ups that the verbs call after the service has stopped.
class runtimeCleanup {
 public:
  virtual ~runtimeCleanup() = default;
  virtual Error RecoverEndpointRoute(const Context& ctx) = 0;
  virtual Error CleanupOwnedRoutes(const Context& ctx) = 0;
  virtual Error RemoveProtection() = 0;
};

// The engine's clean-ups on this machine: the endpoint route's recovery and
// the owned routes' clean-up as the engine runs them, and the removal of the
// protection's filters and sublayer.
class engineRuntimeCleanup final : public runtimeCleanup {
 public:
  Error RecoverEndpointRoute(const Context& ctx) override;
  Error CleanupOwnedRoutes(const Context& ctx) override;
  Error RemoveProtection() override;
};

// A double for tests: every clean-up succeeds and touches nothing.
class noRuntimeCleanup final : public runtimeCleanup {
 public:
  Error RecoverEndpointRoute(const Context&) override { return {}; }
  Error CleanupOwnedRoutes(const Context&) override { return {}; }
  Error RemoveProtection() override { return {}; }
};

// The attribution and analytics verbs' side (the attribution subsystem's).
class installerReports {
 public:
  virtual ~installerReports() = default;
  virtual void attributionHandoff(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) = 0;
  virtual void installerReport(const std::vector<std::string>& args, std::FILE* out) = 0;
  virtual Error DeleteMachineKeys(const std::string& data_dir, const std::string& attribution_dir) = 0;
};

// A build without attribution: nothing to hand off, report or delete.
class noInstallerReports final : public installerReports {
 public:
  void attributionHandoff(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) override;
  void installerReport(const std::vector<std::string>& args, std::FILE* out) override;
  Error DeleteMachineKeys(const std::string&, const std::string&) override { return {}; }
};

struct RunEnv {
  std::string root;          // the platform root
  Error root_error;          // why there is none
  std::string program_path;  // the program's own full path; empty when unknown
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  runtimeCleanup* cleanup = nullptr;  // the engine's when null
  installerReports* reports = nullptr;
  std::function<ServeParts()> parts;  // the machine's when empty
  // Run at the service's entry (as the service or "--console") so that the
  // filters recognise the service's own traffic; the machine's when empty.
  std::function<Error()> join_own_group;
  // Set when the service's serve task was abandoned (code 3): end at once.
  bool abandoned = false;
};

Error run(const std::vector<std::string>& args, RunEnv& env);

// "--uninstall"/"--prepare-update"'s clean-up of the stopped service's leftovers.
Error cleanupStoppedRuntime(bool remove_protection, runtimeCleanup& cleanup);

}  // namespace norvale::service
