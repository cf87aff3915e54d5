#include "internal/service/run/serve.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "internal/logfile/run_log.h"
#include "internal/logfile/run_marker.h"
#include "internal/service/run/build_info.h"
#include "internal/service/run/reconcile.h"
#include "internal/service/store/leftovers.h"

namespace norvale::service {
namespace {

constexpr Duration kBootIdLimit = std::chrono::seconds(20);
constexpr Duration kControllerCloseLimit = std::chrono::seconds(60);
constexpr Duration kHubCloseLimit = std::chrono::seconds(1);
constexpr Duration kHostStopLimit = std::chrono::seconds(15);
// Connectivity lines waiting for the log; more are dropped.
constexpr std::size_t kPendingLines = 16;

std::string Since(Clock& clock, SteadyTime from) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - from));
}

// Clean-ups registered during start-up, run last registered first.
class CleanupList {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  ~CleanupList() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// A task of serve's own, joined on the way out.
// A thread of the run and what it shares with serve. Owned jointly, so the
// thread's result and events outlive serve's locals even when a clean-up has
// to leave the thread running.
struct Task {
  std::thread thread;
  Event done;
  Event idle;    // waited on when the caller gives no event
  Error result;  // written by the thread before `done` is set
};

bool WantsKillSwitchHold(const store::Persistent& p) { return p.settings.kill_switch && p.desired_connected; }

// Logs lines on a thread of its own, so a caller on a system notification
// thread never waits for the log. Stop drains what is queued and joins the
// thread.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view)> log)
      : log_(std::move(log)), lines_(kPendingLines), thread_([this] { Drain(); }) {}
  ~LineWriter() { Stop(); }
  // False when the queue is full or stopped: the line is dropped.
  bool Post(std::string line) {
    return lines_.Put([this, line = std::move(line)] { log_(line); });
  }
  void Stop() {
    lines_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Drain() {
    while (auto job = lines_.Take()) job();
  }
  std::function<void(std::string_view)> log_;
  analytics::JobQueue lines_;
  std::thread thread_;
};

}  // namespace

ConnectivityHandler connectivityHandler(std::function<void(bool online)> set_online,
                                        std::function<void(std::string_view line)> log) {
  auto lines = std::make_shared<LineWriter>(std::move(log));
  return {
      .callback =
          [set_online = std::move(set_online), lines](std::string_view level, bool internet) {
            set_online(internet);
            lines->Post(fmt::format("connectivity: {}", level));
          },
      .stop = [lines] { lines->Stop(); },
  };
}

void AttributionLink::Payable(std::string_view event_name) {
  std::lock_guard lock(mu_);
  if (host_ != nullptr) host_->Payable(event_name);
}

bool AttributionLink::CampaignDetails(std::string& kind, analytics::Params& params) {
  attribution::Campaign campaign;
  {
    std::lock_guard lock(mu_);
    if (host_ == nullptr) return false;
    campaign = host_->CampaignDetails();
  }
  if (!campaign.ok) return false;
  kind = std::move(campaign.kind);
  params.clear();
  for (auto& [name, value] : campaign.parameters) params.emplace(name, std::move(value));
  return true;
}

void AttributionLink::Clear() {
  std::lock_guard lock(mu_);
  host_ = nullptr;
}

void AttributionLink::Into(analytics::Config& cfg, const std::shared_ptr<AttributionLink>& link) {
  cfg.once_accepted = [link](std::string_view name) { link->Payable(name); };
  cfg.campaign_details = [link](std::string& kind, analytics::Params& params) {
    return link->CampaignDetails(kind, params);
  };
}

Error serve(const Context& parent, const serviceEvents& events, const ServeParts& parts) {
  Clock& clock = *parts.clock;
  const SteadyTime start = clock.Steady();
  Error final_error;
  // Held until every clean-up has run, so a second copy cannot start on the
  // data directory while this one is still stopping.
  HeldPipeName pipe_name;

  auto [run_ctx, cancel_run] = WithCancel(parent);
  CleanupList cleanups;
  cleanups.Add(cancel_run);

  auto opened = parts.open_store();
  if (!opened.ok()) return opened.error();
  const store::Store store = *opened;
  const std::string dir = store.Directory();

  // A second copy of the service stops here, before the log (whose open may
  // rotate the running copy's), the leftovers, the marker or the protection.
  // Any other failure to take the name meets the pipe server again at its
  // start, which stops the service in its stop order.
  if (parts.take_pipe_name) {
    auto held = parts.take_pipe_name();
    if (held.ok()) {
      pipe_name = *held;
    } else if (Is(held.error(), platform::ErrPipeNameInUse)) {
      return Errorf("another copy of the service is running: {}", held.error());
    }
  }

  auto writer = parts.open_log(dir + "/service.log");
  if (!writer.ok()) return writer.error();
  std::shared_ptr<logfile::Writer> log = *writer;
  cleanups.Add([log, &final_error, &clock] { logfile::CloseRunLog(log, final_error, clock); });
  logfile::UseRunLog(log);
  // Failures returned from here on are also written to the log before it closes.
  auto fail = [&final_error](Error err) {
    final_error = err;
    return err;
  };

  Logf("startup: service data ready in {}", Since(clock, start));
  const logfile::CrashOutputResult crash = parts.crash_output(dir);
  if (crash.err) Logf("crash output: {}", crash.err);
  store::RemoveLeftovers(dir, [](std::string_view m) { LogLine(m); });

  auto power = std::make_shared<controller::ServicePower>(parts.new_power());
  cleanups.Add([power] { power->CloseRequests(); });

  const SteadyTime load_time = clock.Steady();
  auto loaded = store.Load();
  if (!loaded.ok()) return fail(Errorf("load service state: {}", loaded.error()));
  Result<std::string> boot_id = Error::New("unset");
  {
    auto [boot_ctx, cancel_boot] = WithTimeout(run_ctx, kBootIdLimit);
    boot_id = parts.boot_id(boot_ctx);
    cancel_boot();
  }
  if (!boot_id.ok()) return fail(Errorf("read boot identity: {}", boot_id.error()));
  const Reconciled reconciled = reconcileStart(*loaded, *boot_id, ThisBuild().product_version);
  if (reconciled.save) {
    if (Error err = store.Save(reconciled.state)) return fail(err);
  }

  const logfile::MarkRunningResult marker = logfile::MarkRunning(
      dir, *boot_id, [&store](std::string_view name, std::string_view data) { return store.Write(name, data); });
  if (marker.err) Logf("run marker: {}", marker.err);
  cleanups.Add([dir] {
    if (Error err = logfile::ClearRunning(dir)) Logf("run marker: {}", err);
  });
  Logf("startup: saved state loaded in {}", Since(clock, load_time));
  const SteadyTime protection_time = clock.Steady();

  std::shared_ptr<attribution::Host> host = parts.new_attribution(store);
  auto link = std::make_shared<AttributionLink>(host.get());
  auto [host_ctx, cancel_host] = WithCancel(Context::Background(clock));
  auto host_task = std::make_shared<Task>();
  cleanups.Add([host, link, host_task, cancel_host, &clock] {
    link->Clear();  // a hub that outlives the host no longer reaches it
    cancel_host();
    if (!host_task->thread.joinable()) return;
    if (host->Done().WaitFor(clock, kHostStopLimit)) {
      host_task->thread.join();
    } else {
      Logf("attribution: the host did not stop within {}; its thread is abandoned", FormatDuration(kHostStopLimit));
      host_task->thread.detach();  // it owns what it uses
    }
  });

  std::shared_ptr<analytics::Component> hub = parts.new_analytics(store, link);
  host->SetTouchChanged([hub] { hub->TouchChanged(); });
  const std::string cause = uncleanEndCause(crash.crashed, marker.existed, marker.previous, *boot_id);
  if (!cause.empty()) {
    Logf("startup: the previous run ended without a clean stop ({})", cause);
    hub->UncleanExit(cause);
  }
  cleanups.Add([hub, &clock] {
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), kHubCloseLimit);
    Error err = hub->Close(ctx);
    cancel();
    if (err) Logf("close analytics: {}", err);
  });

  if (parts.watch_connectivity) {
    ConnectivityHandler handler =
        connectivityHandler([hub](bool online) { hub->SetOnline(online); }, [](std::string_view m) { LogLine(m); });
    cleanups.Add(handler.stop);
    auto stop = parts.watch_connectivity(handler.callback);
    if (!stop.ok()) {
      Logf("watch connectivity: {}", stop.error());
    } else {
      cleanups.Add(*stop);
    }
  }

  // The catalogue starts empty; the first request for it downloads it.
  auto provider = std::make_shared<catalogue::Provider>(catalogue::ProviderOptions{.clock = &clock});
  auto engine = parts.new_engine(store, provider);
  auto controller = controller::Controller::New(std::make_shared<controller::SavedStateStore>(store), engine,
                                                reconciled.state, {.clock = &clock});
  controller->SetEvents(hub);
  controller->SetRestoreTrigger(reconciled.RestoreTrigger());
  power->ApplyPowerSource(*controller);
  power->ApplyKeepAwake(run_ctx, *controller);

  if (parts.watch_default_routes) {
    auto stop = parts.watch_default_routes([controller] { controller->NetworkChanged(); });
    if (!stop.ok()) {
      Logf("watch network changes: {}", stop.error());
    } else {
      cleanups.Add(*stop);
    }
  }
  if (!WantsKillSwitchHold(reconciled.state)) {
    if (Error err = parts.clear_protection()) return fail(err);
  }
  Logf("startup: protection prepared in {}", Since(clock, protection_time));
  if (run_ctx.Done()) return {};

  // The tasks that run with the run context; joined after it is cancelled.
  auto pipe_task = std::make_shared<Task>();
  auto refresh_task = std::make_shared<Task>();
  cleanups.Add([pipe_task, refresh_task, cancel_run] {
    cancel_run();
    if (pipe_task->thread.joinable()) pipe_task->thread.join();
    if (refresh_task->thread.joinable()) refresh_task->thread.join();
  });
  pipe_task->thread = std::thread([&parts, ctx = run_ctx, pipe_name, controller, provider, hub, pipe_task] {
    pipe_task->result = parts.serve_pipe(ctx, pipe_name, *controller, *provider, *hub);
    pipe_task->done.Set();
  });
  Logf("startup: status pipe started {} after launch", Since(clock, start));
  controller->Start(run_ctx);
  if (parts.refresh_config) {
    refresh_task->thread = std::thread([&parts, ctx = run_ctx, controller] { parts.refresh_config(ctx, controller); });
  }
  Event* running = events.running;
  host_task->thread = std::thread(
      [host, ctx = host_ctx, running, host_task] { host->Run(ctx, running ? *running : host_task->idle); });
  {
    const store::Persistent saved = controller->Persistent();
    host->Apply(saved.setup_complete, saved.config);
  }

  // The event loop.
  Signal idle_resumed, idle_suspended, idle_source;
  Signal& resumed = events.resumed ? *events.resumed : idle_resumed;
  Signal& suspended = events.suspended ? *events.suspended : idle_suspended;
  Signal& source = events.source ? *events.source : idle_source;
  for (bool stop = false; !stop;) {
    switch (WaitAny(run_ctx, {&suspended, &resumed, &source, &controller->Changed(), &controller->KeepAwakeChanged(),
                              &controller->Done(), &pipe_task->done})) {
      case 0:
        hub->Suspend();
        break;
      case 1:
        power->ApplyPowerSource(*controller);
        power->ApplyKeepAwake(run_ctx, *controller);
        power->ResumeRequests(run_ctx);
        break;
      case 2:
        power->ApplyPowerSource(*controller);
        break;
      case 3: {
        const store::Persistent saved = controller->Persistent();
        host->Apply(saved.setup_complete, saved.config);
        break;
      }
      case 4:
        power->ApplyKeepAwake(run_ctx, *controller);
        break;
      case 5:
        final_error = controller->Err();
        stop = true;
        break;
      case 6:
        final_error = pipe_task->result;
        stop = true;
        break;
      default:
        stop = true;  // the run context ended
        break;
    }
  }

  // Stop: the controller first, then the protection unless the kill switch holds.
  {
    auto [close_ctx, cancel_close] = WithTimeout(Context::Background(clock), kControllerCloseLimit);
    Error err = controller->Close(close_ctx);
    cancel_close();
    if (err) {
      final_error = err;
    } else if (!WantsKillSwitchHold(controller->Persistent())) {
      if (Error clear = parts.clear_protection()) final_error = clear;
    }
  }
  // A copy: `return final_error` would move it out before the clean-ups run,
  // and the log's close must still see it.
  return Error(final_error);
}

}  // namespace norvale::service
