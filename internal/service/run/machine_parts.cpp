// The parts `serve` builds on this machine. The analytics hub is the real one
// over the analytics folder of the data directory (a build without an app
// identifier has it answer "not configured"); the attribution host is the null
// one of a build without that subsystem; the engine is
// the connection engine with its MASQUE and OpenVPN attempts, the start and stop clearing of the protection is the
// filter layer's own, and the pipe answers from the real catalogue, remote
// configuration and adapter-bound network paths.
#include "internal/service/run/serve.h"

#include <filesystem>

#include "internal/analytics/hub.h"
#include "internal/logfile/run_log.h"
#include "internal/network/watchers.h"
#include "internal/service/pipe/handler.h"
#include "internal/service/pipe/serve_pipe.h"
#include "internal/service/run/build_info.h"
#include "internal/service/run/identity.h"
#include "internal/service/remoteconfig/refresh.h"
#include "internal/service/run/pipe_adapters.h"
#include "internal/vpn/engine.h"
#include "internal/vpn/openvpn/engine_binding.h"
#include "internal/vpn/protection.h"
#include "platform/fs/root.h"

namespace norvale::service {
namespace {

// The engine with a store of its own and a share of the catalogue, so both
// outlive every attempt.
struct OwnedEngine {
  OwnedEngine(const store::Store& s, std::shared_ptr<catalogue::Provider> p)
      : store(s), provider(std::move(p)), engine(&store, Deps(&store, provider.get())) {}
  static vpn::EngineDeps Deps(store::Store* store, catalogue::Provider* provider) {
    vpn::EngineDeps deps = vpn::RealEngineDeps();
    deps.openVPN = vpn::openvpn::OpenVPNAttempt(vpn::openvpn::RealOpenVPNDeps(store, provider));
    return deps;
  }
  store::Store store;
  std::shared_ptr<catalogue::Provider> provider;
  vpn::Engine engine;
};

}  // namespace

ServeParts MachineParts(const std::string& root) {
  ServeParts p;
  p.clock = &SystemClock();
  p.open_store = [] { return store::NewStore(); };
  p.take_pipe_name = [root] { return platform::PipeName::Take(root, kPipeName); };
  p.open_log = [](const std::string& path) { return logfile::Writer::Open(path, logfile::kLogLimit, SystemClock()); };
  p.crash_output = [](const std::string& dir) { return logfile::CrashOutput(dir); };
  p.boot_id = [](const Context& ctx) { return store::BootID(ctx); };
  p.new_attribution = [](const store::Store&) { return std::make_shared<attribution::NullHost>(); };
  p.new_analytics = [](const store::Store& store, std::shared_ptr<AttributionLink> link) {
    analytics::Config cfg = analyticsConfig((std::filesystem::path(store.Directory()) / "analytics").string());
    AttributionLink::Into(cfg, link);
    if (auto install = platform::InstallRoot(); install.ok()) {
      cfg.installer_handoff = [path = (std::filesystem::path(*install) / "installer_handoff.json").string()] {
        return analytics::ReadOutcome(path);
      };
    }
    return analytics::New(std::move(cfg));
  };
  p.watch_connectivity = [](std::function<void(std::string_view, bool)> cb) -> Result<StopFunc> {
    auto stop = network::WatchConnectivity([cb](network::Connectivity c) { cb(c.String(), c.Internet()); });
    if (!stop.ok()) return stop.error();
    return StopFunc(*stop);
  };
  p.watch_default_routes = [](std::function<void()> cb) -> Result<StopFunc> {
    auto stop = network::WatchDefaultRoutes(std::move(cb));
    if (!stop.ok()) return stop.error();
    return StopFunc(*stop);
  };
  p.new_engine = [](const store::Store& store,
                    std::shared_ptr<catalogue::Provider> provider) -> std::shared_ptr<controller::Engine> {
    auto owned = std::make_shared<OwnedEngine>(store, std::move(provider));
    return std::shared_ptr<controller::Engine>(owned, &owned->engine);
  };
  p.new_power = [] { return controller::ServicePower::ForMachine(); };
  p.clear_protection = [] { return vpn::ClearProtection(); };
  p.serve_pipe = [root](const Context& ctx, const HeldPipeName& name, controller::Controller& c,
                        catalogue::Provider& servers, analytics::Component& hub) {
    pipeController controller(c);
    pipeProvider provider(servers);
    pipeAnalytics analytics(hub);
    remoteConfiguration configuration;
    serviceNetwork network;
    pipe::Handler handler(controller, provider, &analytics, configuration, network);
    if (name) return pipe::servePipe(ctx, handler, name);
    return pipe::servePipe(ctx, handler, root, kPipeName);
  };
  p.refresh_config = [](const Context& ctx, std::shared_ptr<controller::Controller> c) {
    remoteconfig::ControllerTarget<controller::Controller> target(std::move(c));
    remoteconfig::RefreshConfig(ctx, target);
  };
  return p;
}

}  // namespace norvale::service
