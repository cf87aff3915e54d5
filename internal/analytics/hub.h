// The service's analytics hub: one worker thread fed by a bounded queue of jobs,
// the saved state in "state.json" of the analytics folder, the lazily opened
// measurement client, and the rule for events logged once per installation.
//
// Producers (the pipe's threads, the controller under its own lock, timers)
// never wait for the queue: a full queue makes a screens' request busy and
// drops a service job, counting it. Only the load job and Close wait for room.
// `mu_` is never held while the measurement client is called or a file is
// written; the client and `told_` belong to the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"
#include "internal/analytics/campaign.h"
#include "internal/analytics/component.h"
#include "internal/analytics/countries.h"
#include "internal/analytics/params.h"
#include "internal/analytics/requests.h"
#include "internal/analytics/state.h"
#include "internal/network/http/client.h"

namespace norvale::analytics {

// What the hub needs of the measurement client.
class SDK {
 public:
  virtual ~SDK() = default;
  virtual Error Background() = 0;
  virtual Error ClearUserProperty(std::string_view name) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual WallTime FirstOpen() = 0;
  virtual Error Flush(const Context& ctx) = 0;
  virtual Error Foreground() = 0;
  virtual Error LogEvent(std::string_view name, const Params& params) = 0;
  virtual void NewScreen() = 0;
  virtual Error SetUserProperty(std::string_view name, std::string_view value) = 0;
};

// The measurement client's options as the hub fills them.
struct SDKOptions {
  std::string app_id;
  std::string bundle_id;
  std::string app_version;
  std::string dir;
  std::optional<network::Client> client;
  std::string endpoint;
  bool debug = false;
  std::string device_platform;
  std::string device_locale;
  std::string screen_class;
  std::vector<std::string> bulk_events;
  std::map<std::string, std::string> user_properties;
  std::function<void(int level, std::string_view message)> log;
};

// The hub's clock: wall time, awake time (which stops while the machine
// sleeps) and one-shot timers whose Stop never waits for a running callback.
class HubClock {
 public:
  virtual ~HubClock() = default;
  virtual WallTime Now() const = 0;
  virtual Duration Awake() const = 0;
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock: Awake is CLOCK_MONOTONIC, which does not advance in suspend.
HubClock& RealHubClock();

// A clock for tests over a FakeClock: its Advance moves both wall and awake
// time and fires timers; AdvanceWall and AdvanceAwake move one of them.
class FakeHubClock final : public HubClock {
 public:
  explicit FakeHubClock(FakeClock& base) : base_(base), start_(base.Steady()) {}
  WallTime Now() const override { return base_.Now(); }
  Duration Awake() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return base_.AfterFunc(d, std::move(fn));
  }
  void AdvanceWall(Duration d) { base_.SetWall(base_.Now() + std::chrono::duration_cast<WallTime::duration>(d)); }
  void AdvanceAwake(Duration d);

 private:
  FakeClock& base_;
  SteadyTime start_;
  mutable std::mutex mu_;
  Duration extra_awake_{};
};

struct Config {
  std::string dir;          // the analytics folder
  std::string app_id;       // empty: analytics is not configured
  std::string bundle_id;
  std::string app_version;  // the first three parts of the product version
  std::string endpoint;     // alternative measurement endpoint
  bool debug = false;
  std::optional<network::Client> client;
  std::string os_name;
  std::function<Result<std::string>(const Context& ctx, std::string_view protocol)> egress;
  LogSink log;  // one line without its line end; default: nothing

  std::function<void(std::string_view name)> once_accepted;
  std::function<std::string()> installer_handoff;
  std::function<bool(std::string& kind, Params& params)> campaign_details;

  // Seams; defaults: the measurement client, the real clock, 256, LoadState.
  std::function<Result<std::unique_ptr<SDK>>(SDKOptions options)> open;
  HubClock* clock = nullptr;
  std::int64_t queue = 0;
  std::function<State(const std::string& dir, const LogSink& log)> load;
  // Writes the state file; default WriteState. Tests inject failures here.
  std::function<Error(const std::string& dir, std::string_view data)> write;
};

// The measurement client behind the SDK interface.
Result<std::unique_ptr<SDK>> OpenMeasurementClient(SDKOptions options);

// "1.0.9.0" gives "1.0.9"; fewer than four parts are kept whole.
std::string productVersion(std::string_view version);

// The bounded job queue: Put never waits; PutWait waits for room within `ctx`.
class JobQueue {
 public:
  using Job = std::function<void()>;
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full or stopped.
  bool Put(Job job);
  // Waits for room within `ctx`; the context's error when it ends first.
  Error PutWait(const Context& ctx, Job job);
  // Waits for a job; an empty job once stopped and drained.
  Job Take();
  // Refuses further jobs; those already queued are still taken.
  void Stop();
  std::size_t size();
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
};

class Hub final : public Component, public std::enable_shared_from_this<Hub> {
 public:
  ~Hub() override;

  void AutoAttempt(std::string_view trigger, const store::Intent& intent) override;
  void Connected(const controller::Session& session) override;
  void Ended(const controller::Session& session, std::string_view reason, Duration connected) override;
  Result<json::Value> Handle(const Context& ctx, std::string_view params) override;
  void UncleanExit(std::string_view cause) override;
  void SetOnline(bool online) override;
  void TouchChanged() override;
  void Suspend() override;
  Error Close(const Context& ctx) override;
  Error ReportUninstall(const Context& ctx) override;

  // A copy of the state, for tests and the service's diagnostics.
  State Snapshot() const;

 private:
  friend std::shared_ptr<Component> New(Config cfg);
  friend class HubTestPeer;
  explicit Hub(Config cfg);
  void Start();
  void Run();
  void Logf(std::string line) const { cfg_.log(line); }

  // Queueing: a service job is dropped and counted when the queue is full; a
  // screens' job fails busy.
  void PutServiceJob(JobQueue::Job job);
  Error PutScreensJob(JobQueue::Job job);

  // Worker-only operations.
  void LoadJob();
  void OpenOnWorker(bool activating);
  Error LogEvent(std::string_view name, const Params& params);
  Error Persist();
  void SyncVisibility(bool shown);
  // For a key already marked: persist and log; either failing frees the key
  // again and logs "... was not logged" with `label`.
  Error LogMarked(std::string_view key, std::string_view name, const Params& params, std::string_view label);
  Error CloseJob(Duration connected, bool counters_stopped);
  // Pushes the country record's user properties to the open client.
  void ApplyUserProperties();
  // The one-time campaign and installer hand-off events, after an opening.
  void CampaignCheck();
  void HandoffCheck();

  // The screens' operations, under mu_; each queues at most one job.
  Result<json::Value> EventLocked(const Request& r);
  Result<json::Value> ClaimLocked(const Request& r);
  Result<json::Value> VisibleLocked(const Request& r);
  Result<json::Value> CountriesLocked(const Request& r);
  void EventJob(const Request& r, bool visible, Duration credit, bool new_name);
  // Drops windows not seen for 90 s, recomputes visible_ and arms the sweep
  // while windows remain. Under mu_.
  void ReconcileLocked(WallTime now);
  void ArmSweepLocked();
  void Sweep();
  // Some window other than `except` is shown and was seen within 90 s. Under mu_.
  bool OtherShownLocked(const std::string& except, WallTime now) const;

  // The current VPN session: the controller's, its exit country and its
  // heartbeat timer. Identity is the object; all members under mu_.
  struct CurrentSession {
    controller::Session s;
    std::string country;
    std::unique_ptr<Timer> beat;
  };
  struct DeviceCounter {
    std::string event;
    bool running = false;
    Duration since{};  // awake time at which uncounted time began
    std::unique_ptr<Timer> timer;
    std::int64_t generation = 0;
  };

  // Service events (worker unless marked).
  std::string SessionIDLocked() const { return session_ ? session_->s.id : std::string(); }
  void ArmBeatLocked(const std::shared_ptr<CurrentSession>& cur);
  void BeatTimer(const std::shared_ptr<CurrentSession>& cur);
  void ConnectionJob(const std::shared_ptr<CurrentSession>& cur);
  void EgressLookup(const std::shared_ptr<CurrentSession>& cur);
  void Heartbeat(const std::shared_ptr<CurrentSession>& cur, Duration credit);
  void Milestones(const std::string& name, const Params& params, Duration credit);
  void AddConnected(Duration d);
  void FirstConnects();
  // Starts or stops both counters as the hub's state asks; true when one stopped. Under mu_.
  bool AlignCountersLocked();
  bool AlignLocked(DeviceCounter& c, bool want);
  void FoldLocked(DeviceCounter& c);
  void ArmCounterLocked(DeviceCounter& c, Duration d);
  void CounterTimer(DeviceCounter* c, std::int64_t generation);

  struct Window {
    bool shown = false;
    WallTime seen;
  };
  struct AcceptedBeat {
    WallTime at;
    std::string session;
  };

  Config cfg_;
  JobQueue work_;
  std::atomic<std::int64_t> dropped_{0};
  std::unique_ptr<SDK> sdk_;  // worker only
  bool told_ = false;         // worker only
  std::thread worker_;
  Event exited_;  // set when the worker has left its loop

  mutable std::mutex mu_;
  bool closed_ = false;
  bool loaded_ = false;
  State st_;
  std::map<std::string, Window> windows_;
  std::set<std::string> seen_;
  bool visible_ = false;
  std::unique_ptr<Timer> sweep_;
  std::map<std::string, AcceptedBeat, std::less<>> ui_beats_;
  std::shared_ptr<CurrentSession> session_;
  DeviceCounter awake_time_{.event = "report_device_awake"};
  DeviceCounter online_time_{.event = "report_device_online"};
  bool internet_ = false;
};

// Adds `credit` to a heartbeat series on the UTC day of `now`, keeping today
// and the six days before; true when the series has just reached 36,000 s.
bool AddToSeries(Series& s, WallTime now, Duration credit);
// "2026-01-05T09:30:00.250Z".
std::string UTCTimestamp(WallTime t);

// Makes the hub and starts its worker; the first job loads the saved state.
std::shared_ptr<Component> New(Config cfg);

}  // namespace norvale::analytics
