// The OpenVPN walk and one server attempt (see attempt.h). The server attempt
// records which of its changes are due for undoing as it makes them; the
// clean-up then runs the due ones once each, in reverse order of acquisition.
#include "internal/vpn/openvpn/attempt.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/log.h"
#include "internal/vpn/openvpn/management_dialogue.h"
#include "internal/vpn/openvpn/sanitize_profile.h"
#include "internal/vpn/openvpn/servers.h"

namespace norvale::vpn::openvpn {
namespace {

constexpr Duration kCleanupRouteLimit = std::chrono::seconds(20);

// Used when no timing record is wired: marks nothing, says nothing.
class SilentTiming final : public Timing {
 public:
  void mark(std::string_view) override {}
  std::string line(std::string_view) const override { return {}; }
  std::string failed(const Error&) const override { return {}; }
};

std::unique_ptr<Timing> BeginTiming(const OpenVPNDeps& deps) {
  if (deps.newTiming) return deps.newTiming("openvpn");
  return std::make_unique<SilentTiming>();
}

void LogTiming(const std::string& line) {
  if (!line.empty()) LogLine(line);
}

Error CleanupIncomplete(const Error& failure) {
  return Errorf("{}: {}", controller::ErrTunnelCleanupIncomplete, failure);
}

}  // namespace

Error openVPN(const OpenVPNDeps& deps, const Context& ctx, const store::Intent& intent,
              const store::Settings& settings, const controller::ProgressFunc& update) {
  std::unique_ptr<Timing> first = BeginTiming(deps);
  auto list = deps.catalogue(ctx, true);
  if (!list.ok()) return list.error();
  first->mark("catalogue");
  auto servers = eligibleOpenVPNServers(*list, intent.mode, intent.country_code, intent.server_id, intent.protocol);
  if (servers.empty()) return Error::New("no eligible OpenVPN servers");

  return tryOpenVPNServers(ctx, servers, [&](const catalogue::Server& server) {
    std::unique_ptr<Timing> timing = first ? std::move(first) : BeginTiming(deps);
    auto saw_connected = std::make_shared<std::atomic<bool>>(false);
    controller::ProgressFunc watch = [&update, saw_connected](const controller::Update& u) {
      if (u.state == "connected") saw_connected->store(true);
      update(u);
    };
    Error err = openVPNServer(deps, ctx, settings, *timing, watch, server);
    return std::pair<bool, Error>(saw_connected->load(), err);
  });
}

Error openVPNServer(const OpenVPNDeps& deps, const Context& parent, const store::Settings& /*settings*/,
                    Timing& timing, const controller::ProgressFunc& update, const catalogue::Server& server) {
  // 1. The attempt's own context, cancelled last.
  auto [ctx, cancel] = WithCancel(parent);

  // What is due for undoing, in order of acquisition.
  bool protection_due = false;
  bool endpoint_due = false;
  std::string attempt_dir;
  platform::ScopedFd log;
  ExitQueue exits;  // outlives the job, whose watcher puts into it
  std::unique_ptr<platform::job::Job> job;
  bool stop_due = false;
  std::unique_ptr<Management> management;
  std::uint64_t luid = 0;
  bool reached_connected = false;
  ManagementSession session;

  auto steps = [&]() -> Error {
    // 2. The profile.
    auto profile = SanitizeProfile(server.profile, server.ip);
    if (!profile.ok()) return profile.error();

    // 3. The program file, before anything is touched.
    auto program = deps.programPath();
    if (!program.ok()) return Errorf("OpenVPN executable is unavailable: {}", program.error());
    struct stat st {};
    if (::stat(program->c_str(), &st) != 0)
      return Errorf("OpenVPN executable is unavailable: {}", Error::Sys(errno, "stat " + *program));

    // 4. The physical adapter.
    auto physical = deps.physicalAdapter(ctx);
    if (!physical.ok()) return physical.error();
    timing.mark("physical");

    // 5. The TAP adapter.
    auto owned = deps.ownedAdapter(kOpenVPNAdapterName);
    if (!owned.ok()) return Errorf("find the OpenVPN adapter: {}", owned.error());
    luid = *owned;
    timing.mark("adapter");

    // 6. Protection for it.
    if (auto err = deps.protectAdapter(luid)) return err;
    timing.mark("protect");
    protection_due = true;

    // 7. Interface settings, MTU unchanged.
    if (auto err = deps.setOwnedInterface(luid, 0)) return err;
    timing.mark("metric");

    // 8. The host route to the server.
    if (auto err = deps.prepareEndpointRoute(ctx, server.ip, *physical)) return err;
    timing.mark("endpoint");
    endpoint_due = true;

    // 9. The attempt directory.
    auto dir = deps.files.createDirectory(deps.dataDir);
    if (!dir.ok()) return dir.error();
    attempt_dir = *dir;

    // 10. Password, login, port and configuration.
    auto password = deps.files.newPassword();
    if (!password.ok()) return password.error();
    const std::string management_path = attempt_dir + "/management.txt";
    const std::string auth_path = attempt_dir + "/auth.txt";
    const std::string config_path = attempt_dir + "/connection.ovpn";
    if (auto err = deps.files.writeFile(management_path, *password + "\n")) return err;
    if (auto err = deps.files.writeFile(auth_path, deps.relayLogin.user + "\n" + deps.relayLogin.password + "\n"))
      return err;
    auto port = deps.files.choosePort();
    if (!port.ok()) return port.error();
    std::string device;
    if (deps.deviceName) {
      auto name = deps.deviceName(luid);
      if (!name.ok()) return name.error();
      device = *name;
    }
    std::string config = ConnectionConfigText({.kept = profile->kept,
                                               .transport = profile->transport,
                                               .server_ip = server.ip,
                                               .port = profile->port,
                                               .local_address = physical->address,
                                               .auth_path = auth_path,
                                               .management_port = *port,
                                               .management_path = management_path,
                                               .device_name = device});
    if (auto err = deps.files.writeFile(config_path, config)) return err;

    // 11. The program's log.
    auto opened = deps.files.openLog(deps.dataDir);
    if (!opened.ok()) return opened.error();
    log = std::move(*opened);

    management = deps.newManagement ? deps.newManagement() : std::make_unique<OpenVPNManagement>();

    // 12-15. The program, started inside its job: the job holds it before
    // it runs any code of its own, and the watcher reports its end.
    auto started = deps.files.startProgram(
        {.path = *program,
         .args = {"--config", config_path},
         .working_dir = std::filesystem::path(*program).parent_path().string(),
         .output_fd = log.get()},
        [&exits](const Error& exit) { exits.Put(exit); });
    if (!started.ok()) return started.error();
    job = std::move(*started);
    stop_due = true;

    session.port = *port;
    session.password = *password;
    session.exits = &exits;
    session.kill = [&job] { return job->Kill(); };
    session.program_pid = [&job] { return job ? job->pid() : -1; };
    session.timing = &timing;
    session.update = update;
    session.server = &server;
    session.connected = [&]() -> Error {
      timing.mark("tunnel");
      if (auto err = deps.protectConnectedAdapter(ctx, luid)) return err;
      if (deps.sendDNSThroughTunnel) deps.sendDNSThroughTunnel();
      timing.mark("protectConnected");
      LogTiming(timing.line("connected"));
      reached_connected = true;
      return {};
    };

    // 16. Connecting.
    update({.state = "connecting",
            .protocol = "openvpn",
            .country_code = server.country_code,
            .country_name = server.country_name,
            .server_name = server.host});

    // 17. The management interface and the dialogue.
    return management->Run(ctx, session);
  };

  Error err = steps();

  // 1. Stop the program.
  if (stop_due) {
    if (!management->Stop(session)) err = Errorf("{}: OpenVPN did not terminate", controller::ErrTunnelCleanupIncomplete);
  }
  // 2. Close the job: whatever still runs in it ends now.
  if (job) job->Close();
  // 3. Close the log.
  log.Reset();
  // 4. Remove the attempt directory; a failure is not the attempt's.
  if (!attempt_dir.empty()) (void)RemoveAttemptDirectory(attempt_dir);
  // 5. The endpoint route, through its journal.
  if (endpoint_due) {
    if (auto failure = deps.recoverEndpointRoute()) err = CleanupIncomplete(failure);
  }
  // 6. Routes, then protection.
  if (protection_due) {
    auto [route_ctx, route_cancel] = WithTimeout(Context::Background(parent.clock()), kCleanupRouteLimit);
    Error route_failure = deps.cleanupRoute(route_ctx, luid);
    route_cancel();
    if (route_failure) err = CleanupIncomplete(route_failure);
    if (auto failure = deps.cleanupProtection()) err = CleanupIncomplete(failure);
  }
  // 7. The failure line of an attempt that never connected.
  if (!reached_connected) LogTiming(timing.failed(err));
  // 8. The attempt's context.
  cancel();
  return err;
}

}  // namespace norvale::vpn::openvpn
