/*
 * Turns the first argument into one action and its outcome into an Error for the caller. With no
 * arguments the process runs under the service manager's dispatcher; "--console" runs the same
 * serve function directly, with an interrupt context in place of the manager's events. The
 * installer's verbs stop, clean up, start or query the service and pass the first error up, while
 * the reporting and attribution verbs print or log their failures and still succeed. RunEnv
 * supplies the replaceable parts and carries `abandoned` back out.
 */
#include "internal/service/run/verbs.h"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "base/log.h"
#include "internal/analytics/hub.h"
#include "internal/service/pipe/pipe_call.h"
#include "internal/service/store/data_directory.h"
#include "internal/service/run/build_info.h"
#include "internal/service/run/console_interrupt.h"
#include "internal/service/run/identity.h"
#include "internal/service/run/scm_service.h"
#include "internal/vpn/engine.h"
#include "internal/vpn/protection.h"
#include "platform/scm/dispatcher.h"
#include "platform/wfp/program_start.h"

namespace norvale::service {
namespace {

constexpr Duration kCleanupLimit = std::chrono::seconds(90);
constexpr Duration kHealthLimit = std::chrono::seconds(10);
constexpr Duration kReportLimit = std::chrono::seconds(10);
constexpr Duration kCloseLimit = std::chrono::seconds(1);

ServeParts PartsOf(const RunEnv& env) { return env.parts ? env.parts() : MachineParts(env.root); }

// Moves the service into its own program group; a failure is only logged.
void joinServiceGroup(const RunEnv& env) {
  Error err = env.join_own_group ? env.join_own_group() : platform::wfp::JoinOwnGroup();
  if (err) Logf("filtering engine: the service's own program group: {}", err);
}

Error runService(RunEnv& env) {
  auto service = platform::scm::IsWindowsService();
  if (!service.ok()) return service.error();
  // Refused before the process joins the group or changes its signal handling, so a start from a
  // terminal without arguments leaves nothing behind.
  if (!*service) return Error::New("start through Windows Service Control Manager or use --console");
  joinServiceGroup(env);
  // An interrupt must not end the service process; serve is given the handler's context and events
  // to work with instead.
  std::signal(SIGINT, SIG_IGN);
  const ServeParts parts = PartsOf(env);
  windowsService handler([parts](const Context& ctx, const serviceEvents& events) { return serve(ctx, events, parts); },
                         *parts.clock);
  Error err = platform::scm::RunServiceDispatcher(kServiceName, handler);
  // Read only after the dispatcher has returned, and passed on even when it returned an error.
  env.abandoned = handler.abandoned();
  return err;
}

Error runConsole(RunEnv& env) {
  joinServiceGroup(env);
  ConsoleInterrupt interrupt;
  Event running;
  // No service manager reports progress here, so the event is set before serve gets it.
  running.Set();
  const ServeParts parts = PartsOf(env);
  return serve(interrupt.context(), serviceEvents{.running = &running}, parts);
}

Error healthCheck(const RunEnv& env) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHealthLimit);
  ScopedCancel release(cancel);
  scmStatusQuery services(env.root);
  auto status = pipe::PipeCall(ctx, "status", env.root, services);
  if (!status.ok()) return status.error();
  // Only the state "error" makes a service that answers unhealthy; any other state passes. A call
  // that fails or runs out of its 10 seconds has already returned its own error.
  if (status->state == "error") return Errorf("service unhealthy: {}", status->error);
  return {};
}

// Returns nothing on purpose of its callers' result: each failure is only logged, so a lost report
// cannot make the verb fail.
void reportUninstall() {
  auto store = store::NewStore();
  if (!store.ok()) {
    Logf("report uninstall: {}", store.error());
    return;
  }
  // A hub without links to the attribution host.
  std::shared_ptr<analytics::Component> hub =
      analytics::New(analyticsConfig((std::filesystem::path(store->Directory()) / "analytics").string()));
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kReportLimit);
    if (Error err = hub->ReportUninstall(ctx)) Logf("report uninstall: {}", err);
    cancel();
  }
  // Closing gets a fresh limit of one second. Under the report's context, a report that had used
  // up its 10 seconds would leave no time to close the hub.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseLimit);
  if (Error err = hub->Close(ctx)) Logf("report uninstall: close analytics: {}", err);
  cancel();
}

}  // namespace

// `args` no longer holds the verb, so the two expected entries are the installer and the token
// file. Both outcomes are only text on `err`; the verb succeeds either way.
void noInstallerReports::attributionHandoff(const std::vector<std::string>& args, std::FILE*, std::FILE* err) {
  if (args.size() != 2) {
    std::fprintf(err, "usage: --attribution-handoff <installer> <token file>\n");
    return;
  }
  std::fprintf(err, "attribution handoff: attribution is not available in this build\n");
}

void noInstallerReports::installerReport(const std::vector<std::string>&, std::FILE* out) {
  std::fprintf(out, "installer report: attribution is not available in this build\n");
}

// Opens its own store, so it works from what is on disk; cleanupStoppedRuntime has to save its
// changes before calling this.
Error engineRuntimeCleanup::RecoverEndpointRoute(const Context&) {
  auto files = store::NewStore();
  if (!files.ok()) return files.error();
  return vpn::RecoveryOps{}.recoverEndpointRoute(&*files);
}

Error engineRuntimeCleanup::CleanupOwnedRoutes(const Context& ctx) { return vpn::RecoveryOps{}.cleanupOwnedRoutes(ctx); }

Error engineRuntimeCleanup::RemoveProtection() { return vpn::RemoveProtection(); }

// Needs a stopped service. The steps run in order and the first error ends them, so protection is
// removed only after both route clean-ups have succeeded.
Error cleanupStoppedRuntime(bool remove_protection, runtimeCleanup& cleanup) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCleanupLimit);
  ScopedCancel release(cancel);
  auto files = store::NewStore();
  if (!files.ok()) return files.error();
  auto state = files->Load();
  if (!state.ok()) return state.error();
  auto boot = store::BootID(ctx);
  if (!boot.ok()) return boot.error();
  // State from an earlier boot is reconciled and saved before the clean-ups run. When the boot is
  // the same, nothing is written.
  if (state->boot_id != *boot) {
    state->ReconcileBoot(*boot);
    NV_RETURN_IF_ERROR(files->Save(*state));
  }
  NV_RETURN_IF_ERROR(cleanup.RecoverEndpointRoute(ctx));
  NV_RETURN_IF_ERROR(cleanup.CleanupOwnedRoutes(ctx));
  if (remove_protection) return cleanup.RemoveProtection();
  return {};
}

Error run(const std::vector<std::string>& args, RunEnv& env) {
  engineRuntimeCleanup machine_cleanup;
  noInstallerReports no_reports;
  // The defaults are locals of this function, so these references must not be kept beyond the
  // call.
  runtimeCleanup& cleanup = env.cleanup ? *env.cleanup : machine_cleanup;
  installerReports& reports = env.reports ? *env.reports : no_reports;
  const std::string verb = args.empty() ? "" : args[0];
  // Verbs that run without a platform root: they need none, or they report
  // its absence themselves and end with status 0.
  static const char* const kNoRoot[] = {"--build-info", "--installer-report", "--attribution-handoff",
                                        "--report-uninstall", "--remove-attribution-keys"};
  // Lets an unknown verb skip the root check: "--other" without a root ends as an unknown command,
  // not as a missing root. The empty verb, which is the service itself, does need a root.
  const bool known = verb.empty() || verb == "--console" || verb == "--install" || verb == "--uninstall" ||
                     verb == "--health-check" || verb == "--ensure-running" || verb == "--prepare-update" ||
                     verb == "--report-uninstall" || verb == "--remove-attribution-keys";
  if (known && env.root.empty() && std::find(std::begin(kNoRoot), std::end(kNoRoot), verb) == std::end(kNoRoot)) {
    return env.root_error ? env.root_error : Error::New("no platform root");
  }
  if (args.empty()) return runService(env);
  // Must stay below the check for empty `args`, since begin() + 1 is not valid on an empty vector.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "--console") return runConsole(env);
  if (verb == "--install") {
    if (env.program_path.empty()) return Errorf("find the service program's own path");
    return install(env.root, env.program_path);
  }
  if (verb == "--uninstall") {
    // The order matters: the clean-up expects a stopped service, and deletion comes last, so a
    // failed clean-up leaves the service installed and the verb can be run again.
    NV_RETURN_IF_ERROR(stopInstalledService(env.root));
    NV_RETURN_IF_ERROR(cleanupStoppedRuntime(true, cleanup));
    return deleteService(env.root);
  }
  if (verb == "--build-info") {
    std::fputs(buildInfo(ThisBuild(), ThisBuild().product_version).c_str(), env.out);
    return {};
  }
  if (verb == "--health-check") return healthCheck(env);
  if (verb == "--ensure-running") {
    ConsoleInterrupt interrupt;
    scmService service(env.root, std::string(kServiceName), env.program_path);
    // An interrupt cancels the context, which ends a retry delay early with the context's error.
    return ensureServiceRunning(interrupt.context(), service, sleepContext);
  }
  if (verb == "--prepare-update") {
    NV_RETURN_IF_ERROR(stopInstalledService(env.root));
    // With false the protection stays in place, unlike in "--uninstall", while the routes are
    // still cleaned up.
    return cleanupStoppedRuntime(false, cleanup);
  }
  if (verb == "--installer-report") {
    reports.installerReport(rest, env.out);
    return {};
  }
  if (verb == "--report-uninstall") {
    reportUninstall();
    return {};
  }
  if (verb == "--attribution-handoff") {
    reports.attributionHandoff(rest, env.out, env.err);
    return {};
  }
  if (verb == "--remove-attribution-keys") {
    auto dir = store::DataDirectory();
    // A data directory that cannot be found and a failed deletion share one path: the message goes
    // to `err` and the verb still succeeds.
    Error err = dir.ok() ? reports.DeleteMachineKeys(*dir, *dir + "/attribution") : dir.error();
    if (err) std::fprintf(env.err, "remove attribution keys: %s\n", err.text().c_str());
    return {};
  }
  return Error::New("unknown service command");
}

}  // namespace norvale::service
