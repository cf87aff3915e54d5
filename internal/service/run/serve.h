// `serve`: the routine that builds every long-lived part of the service in a
// fixed order, waits on the service's events, and takes everything down again
// in the reverse order, with the controller's close limited to 60 s. The same
// routine runs as the service and in the foreground with "--console". What it
// builds comes through `ServeParts`, so tests run it with doubles on a fake
// clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "internal/analytics/component.h"
#include "internal/analytics/hub.h"
#include "internal/attribution/host.h"
#include "internal/logfile/crash_output.h"
#include "internal/logfile/writer.h"
#include "internal/service/catalogue/provider.h"
#include "internal/service/controller/controller.h"
#include "internal/service/controller/service_power.h"
#include "internal/service/run/execute.h"
#include "internal/service/store/store.h"
#include "platform/pipe/pipe_listener.h"

namespace norvale::service {

// Clears the leak protection left by an earlier run (the engine's).
using ClearProtectionFunc = std::function<Error()>;
// Stops a watcher.
using StopFunc = std::function<void()>;
// The service's pipe name, held.
using HeldPipeName = std::shared_ptr<const platform::PipeName>;

// The hub's calls into the attribution host. The hub may outlive the host, so
// it reaches the host only through this link, which serve clears before it
// stops the host; a cleared link answers as a host without attribution. The
// link's lock is taken under the hub's lock (`Payable`) and is held while the
// host takes its own; the host never calls back while holding it.
class AttributionLink {
 public:
  explicit AttributionLink(attribution::Host* host) : host_(host) {}
  void Payable(std::string_view event_name);
  // The current campaign; false when there is none.
  bool CampaignDetails(std::string& kind, analytics::Params& params);
  // Waits for a call in progress; no call reaches the host afterwards.
  void Clear();
  // Sets the hub's `once_accepted` and `campaign_details` to this link.
  static void Into(analytics::Config& cfg, const std::shared_ptr<AttributionLink>& link);

 private:
  std::mutex mu_;
  attribution::Host* host_;
};

struct ServeParts {
  Clock* clock = nullptr;
  std::function<Result<store::Store>()> open_store;
  // Takes the pipe's name as soon as the data directory is open, so a second
  // copy of the service stops before it touches anything the running one
  // owns; the name is handed to serve_pipe and held until serve returns. May
  // be empty: serve_pipe then takes the name itself.
  std::function<Result<HeldPipeName>()> take_pipe_name;
  std::function<Result<std::shared_ptr<logfile::Writer>>(const std::string& path)> open_log;
  std::function<logfile::CrashOutputResult(const std::string& data_dir)> crash_output;
  std::function<Result<std::string>(const Context& ctx)> boot_id;
  std::function<std::shared_ptr<attribution::Host>(const store::Store& store)> new_attribution;
  // The hub, given the link to the attribution host.
  std::function<std::shared_ptr<analytics::Component>(const store::Store& store, std::shared_ptr<AttributionLink> link)>
      new_analytics;
  std::function<Result<StopFunc>(std::function<void(std::string_view level, bool internet)> callback)> watch_connectivity;
  std::function<Result<StopFunc>(std::function<void()> callback)> watch_default_routes;
  // The engine, given the catalogue the OpenVPN attempt chooses its servers from.
  std::function<std::shared_ptr<controller::Engine>(const store::Store& store,
                                                    std::shared_ptr<catalogue::Provider> provider)>
      new_engine;
  std::function<controller::ServicePower()> new_power;
  ClearProtectionFunc clear_protection;
  // Serves the pipe until the context ends, on the name take_pipe_name took
  // (null when it took none).
  std::function<Error(const Context& ctx, const HeldPipeName& name, controller::Controller& controller,
                      catalogue::Provider& provider, analytics::Component& hub)>
      serve_pipe;
  // The remote configuration's refresh task, until the context ends; may be empty.
  std::function<void(const Context& ctx, std::shared_ptr<controller::Controller> controller)> refresh_config;
};

// The connectivity watcher's callback and the stop of its log task.
struct ConnectivityHandler {
  std::function<void(std::string_view level, bool internet)> callback;
  StopFunc stop;  // logs what is queued, then ends the task
};

// The callback first tells `set_online` whether the level is "internet", then
// queues the line "connectivity: <level>" for a task of its own that hands it
// to `log`, without waiting: while 16 lines wait, the line is dropped (from
// the log only).
ConnectivityHandler connectivityHandler(std::function<void(bool online)> set_online,
                                        std::function<void(std::string_view line)> log);

// The parts of this machine.
ServeParts MachineParts(const std::string& root);

Error serve(const Context& ctx, const serviceEvents& events, const ServeParts& parts);

}  // namespace norvale::service
