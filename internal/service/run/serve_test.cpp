// `serve` over doubles on a fake clock: when the protection is cleared at
// start and stop, the start-up lines and the report of an unclean end, a stop
// that arrives during start-up, a pipe server that fails, a second copy that
// stops at the pipe's name, the 60 s limit on the controller's close, the
// hub's links to the attribution host and the connectivity watcher, and the
// connectivity lines' queue.
#include "internal/service/run/serve.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/attribution/host.h"
#include "internal/logfile/run_marker.h"
#include "internal/service/controller/controller_doubles.h"

namespace norvale::service {
namespace {

namespace fs = std::filesystem;
using controller::testing::Eventually;
using controller::testing::ScriptedEngine;

constexpr const char* kBoot = "boot-counter:7";

// A hub that only records what the service tells it.
class RecordingHub final : public analytics::Component {
 public:
  void AutoAttempt(std::string_view, const store::Intent&) override {}
  void Connected(const controller::Session&) override {}
  void Ended(const controller::Session&, std::string_view, Duration) override {}
  Result<json::Value> Handle(const Context&, std::string_view) override { return json::Value(); }
  void UncleanExit(std::string_view cause) override {
    std::lock_guard lock(mu);
    unclean.emplace_back(cause);
  }
  void SetOnline(bool online) override {
    std::lock_guard lock(mu);
    onlines.push_back(online);
  }
  void TouchChanged() override {
    std::lock_guard lock(mu);
    ++touches;
  }
  void Suspend() override {}
  Error Close(const Context&) override {
    std::lock_guard lock(mu);
    ++closes;
    return {};
  }
  Error ReportUninstall(const Context&) override { return {}; }

  std::mutex mu;
  std::vector<std::string> unclean;
  std::vector<bool> onlines;
  int touches = 0;
  int closes = 0;
};

// An attribution host that records what the hub hands it and has one campaign.
class RecordingHost final : public attribution::Host {
 public:
  void Payable(std::string_view name) override {
    std::lock_guard lock(mu);
    payable.emplace_back(name);
  }
  attribution::Campaign CampaignDetails() override {
    return {.kind = "referral", .parameters = {{"source", "invite"}, {"medium", "referral"}}, .ok = true};
  }
  void SetTouchChanged(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    touch_changed = std::move(callback);
  }
  void Apply(bool, const store::RemoteConfig&) override {}
  void Run(const Context& ctx, Event&) override {
    ctx.Wait();
    done.Set();
  }
  Event& Done() override { return done; }

  std::mutex mu;
  std::vector<std::string> payable;
  std::function<void()> touch_changed;
  Event done;
};

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    char tmpl[] = "/tmp/norvale-serve-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~ServeTest() override {
    Settle();
    fs::remove_all(dir_);
  }

  // Waits until the last run's controller has ended: its loop holds the engine
  // until then.
  void Settle() {
    engine_->StopWaiting();
    EXPECT_TRUE(Eventually([this] { return engine_.use_count() == 1; }));
  }

  void SaveState(bool kill_switch, bool wanted) {
    store::Persistent p;
    p.settings.kill_switch = kill_switch;
    p.setup_complete = true;
    p.desired_connected = wanted;
    p.config["a"] = true;  // the service is enabled remotely, so a wanted connection is restored
    p.boot_id = p.service_boot = kBoot;
    p.version = "1.0.9.0";
    ASSERT_FALSE(store::Store(dir_).Save(p));
  }

  ServeParts Parts() {
    ServeParts p;
    p.clock = &clock_;
    p.open_store = [this]() -> Result<store::Store> { return store::Store(dir_); };
    p.open_log = [this](const std::string& path) { return logfile::Writer::Open(path, logfile::kLogLimit, clock_); };
    p.crash_output = [](const std::string&) { return logfile::CrashOutputResult{}; };
    p.boot_id = [this](const Context&) -> Result<std::string> {
      if (stop_during_startup) stop_();
      return std::string(kBoot);
    };
    p.new_attribution = [this](const store::Store&) -> std::shared_ptr<attribution::Host> {
      if (host_) return host_;
      return std::make_shared<attribution::NullHost>();
    };
    p.new_analytics = [this](const store::Store&, std::shared_ptr<AttributionLink> link) {
      link_ = std::move(link);
      return hub_;
    };
    p.new_engine = [this](const store::Store&, std::shared_ptr<catalogue::Provider>) { return engine_; };
    p.new_power = [] { return controller::ServicePower({}, [] { return Result<bool>(false); }); };
    p.clear_protection = [this] {
      Note("clear protection");
      return Error();
    };
    p.serve_pipe = [this](const Context& ctx, const HeldPipeName& name, controller::Controller&, catalogue::Provider&,
                          analytics::Component&) {
      Note(name ? "pipe on the held name" : "pipe");
      if (pipe_error) return pipe_error;
      ctx.Wait();
      return Error();
    };
    return p;
  }

  void Note(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (bounded, in real time) until `what` was noted.
  bool WaitNoted(const std::string& what) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::find(events_.begin(), events_.end(), what) != events_.end(); });
  }

  std::string Log() {
    std::ifstream in(dir_ + "/service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool MarkerLeft() { return fs::exists(dir_ + "/running"); }

  // Runs serve on a thread of its own; stop() cancels its context.
  struct Running {
    std::thread thread;
    CancelFunc stop;
    Error result;
    Event done;
  };
  std::unique_ptr<Running> Start() {
    auto r = std::make_unique<Running>();
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    r->stop = cancel;
    stop_ = cancel;
    parts_ = Parts();
    if (adjust_) adjust_(parts_);
    r->thread = std::thread([this, raw = r.get(), ctx = ctx] {
      raw->result = serve(ctx, serviceEvents{.running = &running_}, parts_);
      raw->done.Set();
    });
    return r;
  }

  // A run log whose close outlives its limit is left to finish on its own
  // thread, still reading the clock, so every test's clock lives as long as
  // the process.
  static FakeClock& ProcessLifetimeClock() {
    static std::mutex mu;
    static std::deque<FakeClock> clocks;
    std::lock_guard lock(mu);
    return clocks.emplace_back();
  }

  FakeClock& clock_ = ProcessLifetimeClock();
  std::string dir_;
  std::shared_ptr<RecordingHub> hub_ = std::make_shared<RecordingHub>();
  std::shared_ptr<RecordingHost> host_;  // null: the host of a build without attribution
  std::shared_ptr<AttributionLink> link_;
  std::function<void(ServeParts&)> adjust_;  // changes the parts of the next Start
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  Event running_;
  ServeParts parts_;
  bool stop_during_startup = false;  // the stop arrives while the boot identity is read
  Error pipe_error;
  CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST_F(ServeTest, KillSwitchAndWantedConnectionDecideTheClearing) {
  struct Case {
    const char* name;
    bool kill_switch, wanted;
    std::vector<std::string> want;
  };
  const std::vector<std::string> cleared = {"clear protection", "pipe", "clear protection"};
  const Case cases[] = {
      {.name = "kill switch holds a wanted connection", .kill_switch = true, .wanted = true, .want = {"pipe"}},
      {.name = "kill switch, nothing wanted", .kill_switch = true, .wanted = false, .want = cleared},
      {.name = "wanted without kill switch", .kill_switch = false, .wanted = true, .want = cleared},
      {.name = "neither", .kill_switch = false, .wanted = false, .want = cleared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settle();
    engine_ = std::make_shared<ScriptedEngine>();
    SaveState(c.kill_switch, c.wanted);
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto run = Start();
    ASSERT_TRUE(WaitNoted("pipe"));
    if (c.wanted) {
      ASSERT_NE(engine_->WaitAttempt(1), nullptr);  // the restore is under way
    }
    run->stop();
    run->thread.join();
    EXPECT_FALSE(run->result) << run->result.text();
    EXPECT_EQ(Events(), c.want);
    EXPECT_FALSE(MarkerLeft());
  }
}

TEST_F(ServeTest, StartUpLinesAndTheKilledRun) {
  SaveState(false, false);
  // A marker of this boot: the previous run was killed.
  ASSERT_FALSE(logfile::MarkRunning(dir_, kBoot, [this](std::string_view name, std::string_view data) {
                 return store::Store(dir_).Write(name, data);
               }).err);
  auto run = Start();
  ASSERT_TRUE(WaitNoted("pipe"));
  run->stop();
  run->thread.join();
  EXPECT_FALSE(run->result);
  const std::string log = Log();
  std::size_t at = 0;
  for (const char* line : {"startup: service data ready in ", "startup: saved state loaded in ",
                           "startup: the previous run ended without a clean stop (killed)",
                           "startup: protection prepared in ", "startup: status pipe started "}) {
    const std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  std::lock_guard lock(hub_->mu);
  EXPECT_EQ(hub_->unclean, std::vector<std::string>{"killed"});
  EXPECT_EQ(hub_->closes, 1);
}

TEST_F(ServeTest, StopDuringStartUpEndsWithoutError) {
  SaveState(false, true);
  stop_during_startup = true;
  auto run = Start();
  run->thread.join();
  EXPECT_FALSE(run->result) << run->result.text();
  // The start's clearing ran; the pipe and the controller's loop never started.
  EXPECT_EQ(Events(), std::vector<std::string>{"clear protection"});
  EXPECT_EQ(engine_->Attempts(), 0u);
  const std::string log = Log();
  EXPECT_NE(log.find("startup: protection prepared in "), std::string::npos);
  EXPECT_EQ(log.find("startup: status pipe started"), std::string::npos);
  EXPECT_FALSE(MarkerLeft());
}

TEST_F(ServeTest, PipeServerFailureStopsTheService) {
  SaveState(false, false);
  pipe_error = Error::New("create pipe: name in use");
  auto run = Start();
  run->thread.join();
  EXPECT_EQ(run->result.text(), "create pipe: name in use");
  EXPECT_EQ(Events(), (std::vector<std::string>{"clear protection", "pipe", "clear protection"}));
  EXPECT_NE(Log().find("create pipe: name in use"), std::string::npos) << Log();  // logged before the log closes
}

// A second copy started beside a running one stops at the pipe's name, before
// its log, the leftovers, the marker, the hub or the protection; any other
// failure to take the name early leaves the pipe server to meet it.
TEST_F(ServeTest, SecondCopyStopsAtThePipeNameTouchingNothing) {
  SaveState(false, false);
  adjust_ = [this](ServeParts& p) {
    p.take_pipe_name = [this] { return platform::PipeName::Take(dir_, "Norvale.Service.v1"); };
  };
  auto first = Start();
  struct StopOnExit {
    Running& run;
    ~StopOnExit() {
      run.stop();
      if (run.thread.joinable()) run.thread.join();
    }
  } stop_on_exit{*first};
  ASSERT_TRUE(WaitNoted("pipe on the held name"));
  ASSERT_TRUE(Eventually([this] { return Log().find("startup: status pipe started") != std::string::npos; }));
  // What the running copy owns: a leftover of an attempt and a write in flight.
  fs::create_directory(dir_ + "/openvpn-77");
  std::ofstream(dir_ + "/.state-inflight") << "{}";
  const std::vector<std::string> events = Events();
  const std::string log = Log();
  ASSERT_TRUE(MarkerLeft());

  ServeParts second = Parts();
  second.take_pipe_name = [this] { return platform::PipeName::Take(dir_, "Norvale.Service.v1"); };
  bool analytics_made = false;
  second.new_analytics = [&](const store::Store&, std::shared_ptr<AttributionLink>) {
    analytics_made = true;
    return hub_;
  };
  Event second_running;
  second_running.Set();
  const Error err = serve(Context::Background(clock_), serviceEvents{.running = &second_running}, second);
  EXPECT_TRUE(Is(err, platform::ErrPipeNameInUse)) << err.text();
  EXPECT_TRUE(err.text().starts_with("another copy of the service is running: ")) << err.text();
  EXPECT_EQ(Events(), events);
  EXPECT_EQ(Log(), log);
  EXPECT_TRUE(MarkerLeft());
  EXPECT_TRUE(fs::exists(dir_ + "/openvpn-77"));
  EXPECT_TRUE(fs::exists(dir_ + "/.state-inflight"));
  EXPECT_FALSE(analytics_made);
  {
    std::lock_guard lock(hub_->mu);
    EXPECT_TRUE(hub_->unclean.empty());
    EXPECT_EQ(hub_->closes, 0);
  }

  first->stop();
  first->thread.join();
  EXPECT_FALSE(first->result) << first->result.text();
  EXPECT_FALSE(MarkerLeft());
  // The name is free again once the first copy has stopped.
  EXPECT_TRUE(platform::PipeName::Take(dir_, "Norvale.Service.v1").ok());
}

TEST_F(ServeTest, AnEarlyNameFailureOtherThanInUseIsLeftToThePipeServer) {
  SaveState(false, false);
  adjust_ = [](ServeParts& p) {
    p.take_pipe_name = []() -> Result<HeldPipeName> { return Error::New("pipe folder is writable by others"); };
  };
  pipe_error = Error::New("pipe folder is writable by others");
  auto run = Start();
  run->thread.join();
  EXPECT_EQ(run->result.text(), "pipe folder is writable by others");
  EXPECT_EQ(Events(), (std::vector<std::string>{"clear protection", "pipe", "clear protection"}));
  EXPECT_FALSE(MarkerLeft());
}

// The connectivity lines wait for the log in a queue of 16; the hub hears of
// every level at once, whatever the log does.
TEST(ConnectivityHandlerTest, SixteenLinesWaitAndTheRestAreDroppedFromTheLogOnly) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::string> logged;
  int onlines = 0;
  ConnectivityHandler handler = connectivityHandler([&](bool) { ++onlines; },
                                                    [&](std::string_view line) {
                                                      std::unique_lock lock(mu);
                                                      logged.emplace_back(line);
                                                      entered = true;
                                                      cv.notify_all();
                                                      cv.wait(lock, [&] { return release; });
                                                    });
  handler.callback("internet", true);
  {
    // The task holds the first line in the log, so the queue is empty.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  for (int i = 0; i < 40; ++i) handler.callback(fmt::format("level-{}", i), false);
  EXPECT_EQ(onlines, 41);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  handler.stop();
  ASSERT_EQ(logged.size(), 17u);
  EXPECT_EQ(logged.front(), "connectivity: internet");
  EXPECT_EQ(logged.back(), "connectivity: level-15");
}

TEST_F(ServeTest, ControllerCloseIsLimitedToSixtySeconds) {
  SaveState(false, true);
  engine_->IgnoreCancel();  // the attempt outlives every cancellation
  auto run = Start();
  ASSERT_TRUE(WaitNoted("pipe"));
  auto attempt = engine_->WaitAttempt(1);
  ASSERT_NE(attempt, nullptr);
  const SteadyTime stopped = clock_.Steady();
  const SteadyTime limit = stopped + std::chrono::seconds(60);
  ASSERT_FALSE(clock_.WaitForTimerDue(limit, std::chrono::milliseconds(0)));  // nothing else is due then
  run->stop();
  // The clock stands still until serve has armed its close limit, so the limit
  // runs from the stop; one second short of it serve still waits.
  ASSERT_TRUE(clock_.WaitForTimerDue(limit));
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(run->done.IsSet());
  clock_.Advance(std::chrono::seconds(1));
  run->thread.join();
  EXPECT_TRUE(Is(run->result, ErrDeadlineExceeded)) << run->result.text();
  EXPECT_EQ(clock_.Steady() - stopped, std::chrono::seconds(60));
  // A failed close leaves the protection as it is.
  EXPECT_EQ(Events(), (std::vector<std::string>{"clear protection", "pipe"}));
  attempt->Finish();
}

TEST_F(ServeTest, AttributionLinksAndConnectivity) {
  SaveState(false, false);
  host_ = std::make_shared<RecordingHost>();
  std::mutex watch_mu;
  std::function<void(std::string_view, bool)> connectivity;
  bool watcher_stopped = false;
  adjust_ = [&](ServeParts& p) {
    p.watch_connectivity = [&](std::function<void(std::string_view, bool)> cb) -> Result<StopFunc> {
      std::lock_guard lock(watch_mu);
      connectivity = std::move(cb);
      return StopFunc([&] {
        std::lock_guard lock(watch_mu);
        watcher_stopped = true;
      });
    };
  };
  auto run = Start();
  ASSERT_TRUE(WaitNoted("pipe"));
  ASSERT_NE(link_, nullptr);

  // The watcher's call reaches the hub before it returns.
  std::function<void(std::string_view, bool)> report;
  {
    std::lock_guard lock(watch_mu);
    report = connectivity;
  }
  ASSERT_TRUE(report);
  report("internet", true);
  report("local", false);
  {
    std::lock_guard lock(hub_->mu);
    EXPECT_EQ(hub_->onlines, (std::vector<bool>{true, false}));
  }

  // Accepted once names and the campaign go to the host; its changes to the hub.
  link_->Payable("first_open_ip_t");
  std::string kind;
  analytics::Params params;
  ASSERT_TRUE(link_->CampaignDetails(kind, params));
  EXPECT_EQ(kind, "referral");
  EXPECT_EQ(params, (analytics::Params{{"source", std::string("invite")}, {"medium", std::string("referral")}}));
  std::function<void()> touch;
  {
    std::lock_guard lock(host_->mu);
    touch = host_->touch_changed;
  }
  ASSERT_TRUE(touch);
  touch();

  run->stop();
  run->thread.join();
  EXPECT_FALSE(run->result) << run->result.text();

  // Once serve is done the hub no longer reaches the host, which it may outlive.
  link_->Payable("first_connect_ip_t");
  kind.clear();
  params.clear();
  EXPECT_FALSE(link_->CampaignDetails(kind, params));
  EXPECT_TRUE(kind.empty());
  {
    std::lock_guard lock(host_->mu);
    EXPECT_EQ(host_->payable, std::vector<std::string>{"first_open_ip_t"});
  }
  {
    std::lock_guard lock(hub_->mu);
    EXPECT_EQ(hub_->touches, 1);
  }
  {
    std::lock_guard lock(watch_mu);
    EXPECT_TRUE(watcher_stopped);
  }
  // Both lines were written before the log closed, in order.
  const std::string log = Log();
  const std::size_t internet = log.find("connectivity: internet");
  const std::size_t local = log.find("connectivity: local");
  EXPECT_NE(internet, std::string::npos) << log;
  EXPECT_NE(local, std::string::npos) << log;
  EXPECT_LT(internet, local);
}

}  // namespace
}  // namespace norvale::service
