/*
 * Turns calls from the screens, the service and timers into closures that one worker thread runs
 * in order. Entry points check and record a request under `mu_`, and the closure then does the
 * slow part: writing the state file and calling the measurement client. A request queues its
 * closure before it changes the state, so a full queue leaves nothing to undo; the closure's own
 * locking makes it wait for the change. The load job comes first, and Close queues the last job
 * before it stops the queue. Jobs capture a bare `this`, which holds because the worker's thread
 * owns a reference to the hub.
 */
#include "internal/analytics/hub.h"

#include <filesystem>
#include <time.h>

#include "base/format.h"
#include "base/json_value.h"
#include "measurement-sdk/sdk/msdk.h"
#include "platform/fs/random.h"

namespace norvale::analytics {

namespace {

// Applies when Config::queue is zero or negative.
constexpr std::size_t kDefaultQueue = 256;

const std::vector<std::string>& BulkEvents() {
  static const std::vector<std::string> names = {"report_online",        "report_online_ma",
                                                 "report_online_native", "report_online_native_ma",
                                                 "report_device_awake",  "report_device_online"};
  return names;
}

// Sixteen random bytes written as 32 lowercase hex digits, high half first: 0x4f gives "4f". When
// the random source fails the result is empty, and since LoadJob tests for an empty install, the
// next start tries again.
std::string NewInstallID() {
  std::uint8_t raw[16];
  if (platform::FillRandom(raw)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The measurement client behind the hub's SDK interface.
class MeasurementSDK final : public SDK {
 public:
  explicit MeasurementSDK(std::unique_ptr<msdk::Client> c) : c_(std::move(c)) {}
  Error Background() override { return c_->Background(); }
  Error ClearUserProperty(std::string_view name) override { return c_->ClearUserProperty(name); }
  Error Close(const Context& ctx) override { return c_->Close(ctx); }
  WallTime FirstOpen() override { return c_->FirstOpen(); }
  Error Flush(const Context& ctx) override { return c_->Flush(ctx); }
  Error Foreground() override { return c_->Foreground(); }
  Error LogEvent(std::string_view name, const Params& params) override {
    msdk::Params out;
    for (const auto& [k, v] : params) {
      // The visitor passes the held value with its own type, so each type that Params can hold
      // must be one that msdk::Value can be built from.
      std::visit([&](const auto& x) { out.emplace(k, msdk::Value(x)); }, v);
    }
    return c_->LogEvent(name, out);
  }
  void NewScreen() override { c_->NewScreen(); }
  Error SetUserProperty(std::string_view name, std::string_view value) override {
    return c_->SetUserProperty(name, value);
  }

 private:
  std::unique_ptr<msdk::Client> c_;
};

class RealClock final : public HubClock {
 public:
  WallTime Now() const override { return SystemClock().Now(); }
  Duration Awake() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return SystemClock().AfterFunc(d, std::move(fn));
  }
};

}  // namespace

// Hubs keep a bare pointer to their clock, so it has to outlive them; a function-local static does
// so and is built on first use.
HubClock& RealHubClock() {
  static RealClock clock;
  return clock;
}

// Steady time since construction plus the extra: a base moved by 10 s and AdvanceAwake of 5 s give
// 15 s.
Duration FakeHubClock::Awake() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<Duration>(base_.Steady() - start_) + extra_awake_;
}

void FakeHubClock::AdvanceAwake(Duration d) {
  std::lock_guard lock(mu_);
  extra_awake_ += d;
}

// The options are moved over field by field, so a field added to SDKOptions has no effect until it
// is carried across here too.
Result<std::unique_ptr<SDK>> OpenMeasurementClient(SDKOptions o) {
  msdk::Options opts;
  opts.app_id = std::move(o.app_id);
  opts.bundle_id = std::move(o.bundle_id);
  opts.app_version = std::move(o.app_version);
  opts.dir = std::move(o.dir);
  opts.client = std::move(o.client);
  opts.endpoint = std::move(o.endpoint);
  opts.debug = o.debug;
  opts.device.platform = std::move(o.device_platform);
  opts.device.locale = std::move(o.device_locale);
  opts.screen_class = std::move(o.screen_class);
  opts.bulk_events = std::move(o.bulk_events);
  opts.user_properties = std::move(o.user_properties);
  opts.log = std::move(o.log);
  auto c = msdk::New(std::move(opts));
  if (!c.ok()) return c.error();
  return std::unique_ptr<SDK>(std::make_unique<MeasurementSDK>(std::move(*c)));
}

std::string productVersion(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // A part counts only when a dot follows it, so three parts found mean at least four in the text.
  // "1.0.9" stops with two and is returned whole; "1.0.9.0.5" gives "1.0.9".
  while (parts.size() < 3) {
    const std::size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() < 3) return std::string(version);
  // Four or more parts: the fourth (with anything after it) is dropped.
  return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
}

// ---------------------------------------------------------------------------
// The queue.

bool JobQueue::Put(Job job) {
  {
    std::lock_guard lock(mu_);
    // Only the queue's own mutex is taken, and briefly, which is why producers may call this while
    // they hold the hub's `mu_`.
    if (stopped_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  // Takers and PutWait callers share one condition variable; waking a single thread could pick one
  // that cannot use the change.
  cv_.notify_all();
  return true;
}

Error JobQueue::PutWait(const Context& ctx, Job job) {
  // Wakes the wait below when the context ends. Taking the lock keeps the wake-up from falling
  // between the waiter's check of ctx.Done() and its going to sleep, where it would be lost.
  Subscription sub = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || jobs_.size() < capacity_ || ctx.Done(); });
    if (stopped_) return ErrStopping;
    // Room wins over an ended context: with a free slot the job is accepted even if `ctx` is
    // already done. Only a queue that is still full returns the context's error.
    if (jobs_.size() >= capacity_) return ctx.Err();
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return {};
}

JobQueue::Job JobQueue::Take() {
  Job job;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
    // The wait ended with nothing queued, so the queue is stopped. Run takes an empty function as
    // the end of work, so an empty Job must not be queued.
    if (jobs_.empty()) return nullptr;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // The freed slot may be the one a PutWait caller is waiting for.
  cv_.notify_all();
  return job;
}

void JobQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::size_t JobQueue::size() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

// ---------------------------------------------------------------------------
// The hub.

Hub::Hub(Config cfg)
    : cfg_(std::move(cfg)), work_(cfg_.queue > 0 ? static_cast<std::size_t>(cfg_.queue) : kDefaultQueue) {
  // These defaults let the code below call the hooks without a null test. once_accepted,
  // installer_handoff and campaign_details stay optional and are tested before use.
  if (!cfg_.open) cfg_.open = OpenMeasurementClient;
  if (!cfg_.clock) cfg_.clock = &RealHubClock();
  if (!cfg_.log) cfg_.log = [](std::string_view) {};
  if (!cfg_.load) cfg_.load = LoadState;
  if (!cfg_.write) cfg_.write = WriteState;
}

Hub::~Hub() {
  // Not joinable when Close has already joined the worker or Start never ran.
  if (!worker_.joinable()) return;
  // The worker holds the hub while it runs, so it has finished (or this is the
  // worker itself, dropping the last reference on its way out).
  if (worker_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process.
    worker_.detach();
  } else {
    worker_.join();
  }
}

std::shared_ptr<Component> New(Config cfg) {
  // The shared_ptr must exist before Start, which calls shared_from_this; that is why the
  // constructor does not start the worker.
  std::shared_ptr<Hub> hub(new Hub(std::move(cfg)));
  hub->Start();
  return hub;
}

void Hub::Start() {
  // The queue is empty: the load job never waits.
  work_.Put([this] { LoadJob(); });
  // The thread's own reference keeps the hub alive until Run returns. Dropping the outside
  // references therefore does not end the worker; stopping the queue, as Close does, is what lets
  // it leave.
  worker_ = std::thread([self = shared_from_this()] { self->Run(); });
}

void Hub::Run() {
  for (;;) {
    JobQueue::Job job = work_.Take();
    if (!job) break;  // closed and drained
    // Reading and clearing in one step loses no count: a drop that happens meanwhile goes into the
    // next report.
    const std::int64_t n = dropped_.exchange(0);
    if (n > 0) Logf(fmt::format("analytics: work queue full; service events dropped: {}", n));
    job();
  }
  exited_.Set();
}

void Hub::PutServiceJob(JobQueue::Job job) {
  if (!work_.Put(std::move(job))) dropped_.fetch_add(1);
}

Error Hub::PutScreensJob(JobQueue::Job job) {
  if (!work_.Put(std::move(job))) return BusyError();
  return {};
}

State Hub::Snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

void Hub::LoadJob() {
  // The file is read without `mu_`, so requests arriving meanwhile get a quick busy answer instead
  // of waiting for the disk.
  State loaded = cfg_.load(cfg_.dir, cfg_.log);
  bool changed = false;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    st_ = std::move(loaded);
    if (st_.install.empty()) {
      st_.install = NewInstallID();
      changed = true;
    }
    // Connected time or a first heartbeat already sent shows that this installation connected
    // before the field was filled. With connected_seconds at 120 and first_connect empty, it
    // becomes "earlier"; once that is saved, later loads skip this test.
    if (st_.first_connect.empty()) {
      bool before = st_.connected_seconds > 0;
      for (const char* name : {"report_online", "report_online_ma", "report_online_native", "report_online_native_ma"}) {
        auto it = st_.series.find(name);
        if (it != st_.series.end() && it->second.first_sent) before = true;
      }
      if (before) {
        st_.first_connect = "earlier";
        changed = true;
      }
    }
    // Set under the same lock that put the loaded state in place. Handle refuses requests until
    // then, so the load cannot overwrite a change made by a request.
    loaded_ = true;
    started = st_.started;
    (void)AlignCountersLocked();
  }
  if (changed) (void)Persist();
  if (started) OpenOnWorker(false);
  FirstConnects();
}

// With `activating` true, as the screens' jobs pass it, the client may be opened for the first
// time; with false it is opened only if an earlier opening succeeded. A failed opening leaves
// `sdk_` empty, so the next job that calls this tries again.
void Hub::OpenOnWorker(bool activating) {
  if (sdk_ || cfg_.app_id.empty()) return;
  bool started = false;
  std::string locale;
  std::map<std::string, std::string> props;
  {
    std::lock_guard lock(mu_);
    started = st_.started;
    locale = st_.locale;
    if (auto up = userProperties(st_.countries)) {
      for (auto& [name, value] : *up) {
        // Empty values stand for properties to clear, which ApplyUserProperties does on an open
        // client; the opening options carry only values to set.
        if (!value.empty()) props.emplace(name, std::move(value));
      }
    }
  }
  if (!activating && !started) return;
  if (!cfg_.os_name.empty()) props["os_name"] = cfg_.os_name;

  SDKOptions o;
  o.app_id = cfg_.app_id;
  o.bundle_id = cfg_.bundle_id;
  o.app_version = cfg_.app_version;
  o.dir = (std::filesystem::path(cfg_.dir) / "sdk").string();
  o.client = cfg_.client;
  o.endpoint = cfg_.endpoint;
  o.debug = cfg_.debug;
  o.device_platform = "macos";
  // "en-US" becomes "en-us". The cast is needed because std::tolower is undefined for negative
  // char values.
  for (char& c : locale) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.device_locale = std::move(locale);
  o.screen_class = "MainWindow";
  o.bulk_events = BulkEvents();
  o.user_properties = std::move(props);
  // The callback gets its own copy of the sink, so it does not depend on the hub's lifetime.
  LogSink log = cfg_.log;
  o.log = [log](int, std::string_view message) { log(fmt::format("analytics sdk: {}", message)); };

  auto opened = cfg_.open(std::move(o));
  if (!opened.ok()) {
    Logf(fmt::format("analytics: open the SDK: {}", opened.error()));
    return;
  }
  sdk_ = std::move(*opened);
  // A new client has heard nothing about visibility, so the next SyncVisibility(true) must reach
  // it.
  told_ = false;
  // First successful opening. The marks are set only now, so a failed attempt does not count as a
  // start. ReportUninstall sends connected_seconds only when counts_usage is set.
  if (!started) {
    {
      std::lock_guard lock(mu_);
      st_.started = true;
      st_.counts_usage = true;
      (void)AlignCountersLocked();
    }
    (void)Persist();
  }
  HandoffCheck();
  CampaignCheck();
}

void Hub::CampaignCheck() {
  if (!cfg_.campaign_details || !sdk_) return;
  std::string kind;
  Params params;
  if (!cfg_.campaign_details(kind, params)) return;
  const std::string key = campaignOnceKey(kind, params);
  {
    std::lock_guard lock(mu_);
    // Testing and marking are one step: emplace reports false when the key is already there, and
    // the event is not logged again.
    if (!st_.once.emplace(key, true).second) return;
  }
  (void)LogMarked(key, "campaign_details", params, "campaign_details");
}

void Hub::HandoffCheck() {
  if (!cfg_.installer_handoff || !sdk_) return;
  {
    std::lock_guard lock(mu_);
    if (st_.once.contains(std::string(kHandoffOnceKey))) return;
  }
  // Called without `mu_`. An empty outcome leaves the key unmarked, so the next opening asks
  // again.
  const std::string outcome = cfg_.installer_handoff();
  if (outcome.empty()) return;
  {
    std::lock_guard lock(mu_);
    st_.once.emplace(kHandoffOnceKey, true);
  }
  (void)LogMarked(kHandoffOnceKey, "installer_handoff", {{"outcome", outcome}}, "installer_handoff");
}

void Hub::SyncVisibility(bool shown) {
  if (!sdk_ || shown == told_) return;
  Error err = shown ? sdk_->Foreground() : sdk_->Background();
  if (err) {
    Logf(fmt::format("analytics: visibility: {}", err));
    return;
  }
  // Updated only after the client accepted the call, so a failed one is repeated at the next sync.
  told_ = shown;
}

Error Hub::LogEvent(std::string_view name, const Params& params) {
  if (!sdk_) return ErrNoClient;
  Params merged;
  {
    std::lock_guard lock(mu_);
    // The country record is merged in when the job runs, not when the event was requested. The
    // merged copy lets the client be called without the lock.
    merged = analytics::apply(st_.countries, params);
  }
  Error err = sdk_->LogEvent(name, merged);
  if (err) Logf(fmt::format("analytics: {}: {}", name, err));
  return err;
}

void Hub::ApplyUserProperties() {
  if (!sdk_) return;
  std::optional<std::map<std::string, std::string>> props;
  {
    std::lock_guard lock(mu_);
    props = userProperties(st_.countries);
  }
  if (!props) return;
  // Each property stands alone: a failure is logged and the remaining ones are still pushed.
  for (const auto& [name, value] : *props) {
    Error err = value.empty() ? sdk_->ClearUserProperty(name) : sdk_->SetUserProperty(name, value);
    if (err) Logf(fmt::format("analytics: user property {}: {}", name, err));
  }
}

Error Hub::Persist() {
  std::string data;
  {
    std::lock_guard lock(mu_);
    // Encoding under the lock gives a consistent picture, and the write happens outside it.
    // Because only the worker gets here, an older picture cannot overwrite a newer one.
    data = EncodeState(st_);
  }
  Error err = cfg_.write(cfg_.dir, data);
  if (err) Logf(fmt::format("analytics: save state: {}", err));
  return err;
}

Error Hub::LogMarked(std::string_view key, std::string_view name, const Params& params, std::string_view label) {
  // The key reaches the disk before the event reaches the client. A crash between the two can lose
  // the event but does not send it twice; if the key cannot be saved, the event is not logged at
  // all.
  Error err = Persist();
  if (!err) err = LogEvent(name, params);
  if (!err) return {};
  {
    std::lock_guard lock(mu_);
    // Frees the key in memory, and the write that follows frees it on disk, so a later request
    // with the same key is accepted.
    st_.once.erase(std::string(key));
  }
  (void)Persist();
  Logf(fmt::format("analytics: {} was not logged; its once key is free again", label));
  return err;
}

// ---------------------------------------------------------------------------
// Producers.

void Hub::TouchChanged() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  PutServiceJob([this] {
    OpenOnWorker(false);
    // An opening just above has already made this check; the call here serves a client that was
    // open before, and the once key stops a repeat.
    CampaignCheck();
  });
}

void Hub::UncleanExit(std::string_view cause) {
  // The cause is copied because the caller's view may be gone by the time the job runs.
  PutServiceJob([this, cause = std::string(cause)] {
    OpenOnWorker(false);
    (void)LogEvent("service_unclean_exit", {{"cause", cause}});
  });
}

void Hub::Suspend() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Clearing only `visible_` would not last: the next sweep recomputes it from the windows. They
    // stay listed and count as shown again after their next visible request.
    for (auto& [instance, w] : windows_) w.shown = false;
    visible_ = false;
  }
  PutServiceJob([this] { SyncVisibility(false); });
}

Result<json::Value> Hub::Handle(const Context&, std::string_view params) {
  auto req = DecodeRequest(params);
  if (!req.ok()) return req.error();
  if (cfg_.app_id.empty()) return ErrNotConfigured;
  std::lock_guard lock(mu_);
  if (closed_) return ErrStopping;
  if (!loaded_) return BusyError();
  if (req->op == "install") {
    json::Value reply = json::Value::object();
    reply["install"] = st_.install;
    return reply;
  }
  if (req->op == "event") return EventLocked(*req);
  if (req->op == "claim") return ClaimLocked(*req);
  if (req->op == "visible") return VisibleLocked(*req);
  // Whatever was not matched above is handled as a countries request, so a new op needs its own
  // branch before this line.
  return CountriesLocked(*req);
}

namespace {

// Shorter than the 600 s credited per beat, which leaves 30 s of slack for a beat that arrives
// early.
constexpr Duration kBeatInterval = std::chrono::seconds(570);
constexpr Duration kBeatCredit = std::chrono::seconds(600);
constexpr Duration kWindowLife = std::chrono::seconds(90);
// With a window life of 90 s, a window that falls silent is dropped about 120 s after it was last
// seen at the latest.
constexpr Duration kSweepEvery = std::chrono::seconds(30);

bool RateLimited(std::string_view name) { return name == "report_online" || name == "report_online_ma"; }

json::Value Flag(const char* name, bool v) {
  json::Value reply = json::Value::object();
  reply[name] = v;
  return reply;
}

}  // namespace

Result<json::Value> Hub::EventLocked(const Request& r) {
  if (!r.once.empty() && st_.once.contains(r.once)) return Flag("logged", false);
  // What is stored stays; only a request that would add beyond a bound is refused.
  const bool new_name = !st_.event_names.contains(r.name);
  if (new_name && st_.event_names.size() >= kMaxEventNames) {
    return Errorf("event {} would pass the limit of {} event names", Quote(r.name), kMaxEventNames);
  }
  // A stored key was answered at the top, so a key that gets here would be a new entry.
  if (!r.once.empty() && st_.once.size() >= kMaxOnceKeys) {
    return Errorf("once key {} would pass the limit of {} once keys", Quote(r.once), kMaxOnceKeys);
  }
  const WallTime now = cfg_.clock->Now();
  const bool limited = RateLimited(r.name);
  auto beat = ui_beats_.find(r.name);
  const bool earlier = limited && beat != ui_beats_.end();
  if (earlier) {
    const auto since = now - beat->second.at;
    // After a beat accepted at 12:00:00, one at 12:09:29 is refused and one at 12:09:30 accepted.
    // A negative gap means the wall clock was set back; the beat is then accepted, or the series
    // would stall until the clock caught up.
    if (since >= WallTime::duration::zero() && since < kBeatInterval) return Flag("logged", false);
  }
  // Time is credited only between two accepted beats of the same session. Beats at 0, 600 and 1200
  // s in one session earn 0, 600 and 600 s; the first beat after a reconnect earns nothing.
  const Duration credit =
      earlier && session_ && beat->second.session == session_->s.id ? kBeatCredit : Duration::zero();
  // The job may start at once, but its Persist needs `mu_` and so sees the name and key recorded
  // below. Visibility and credit are passed by value, as they stood when the event was accepted.
  if (!work_.Put([this, r, visible = visible_, credit, new_name] { EventJob(r, visible, credit, new_name); })) {
    return BusyError();
  }
  if (limited) ui_beats_[r.name] = AcceptedBeat{.at = now, .session = SessionIDLocked()};
  if (new_name) st_.event_names[r.name] = true;
  if (!r.once.empty()) {
    st_.once[r.once] = true;
    // Runs under `mu_`, so the callback must not call a hub method that takes the lock.
    if (cfg_.once_accepted) cfg_.once_accepted(r.name);
  }
  return Flag("logged", true);
}

void Hub::EventJob(const Request& r, bool visible, Duration credit, bool new_name) {
  OpenOnWorker(true);
  SyncVisibility(visible);
  if (r.once.empty()) {
    if (new_name) (void)Persist();  // with a once key, the key's own write takes the name along
    if (RateLimited(r.name)) Milestones(r.name, r.params, credit);
    (void)LogEvent(r.name, r.params);
    return;
  }
  // An Error tests true on failure, so the `!` here means the event was logged.
  if (!LogMarked(r.once, r.name, r.params, r.once) && r.once.starts_with("first_open_ip_")) FirstConnects();
}

// The first claimant of a family keeps it: if "a" claims first, "b" gets false and "a" asking
// again gets true. The reply does not wait for the claim to be written.
Result<json::Value> Hub::ClaimLocked(const Request& r) {
  auto it = st_.claims.find(r.family);
  if (it == st_.claims.end()) {
    if (!work_.Put([this] { (void)Persist(); })) return BusyError();
    st_.claims.emplace(r.family, r.claimant);
    return Flag("claimed", true);
  }
  return Flag("claimed", it->second == r.claimant);
}

bool Hub::OtherShownLocked(const std::string& except, WallTime now) const {
  for (const auto& [instance, w] : windows_) {
    if (instance != except && w.shown && now - w.seen < kWindowLife) return true;
  }
  return false;
}

Result<json::Value> Hub::VisibleLocked(const Request& r) {
  const bool locale_changed = !r.locale.empty() && r.locale != st_.locale;
  const bool new_instance = !seen_.contains(r.instance);
  const WallTime now = cfg_.clock->Now();
  // Works out what `visible_` will become before any state changes, because the job has to be
  // queued first. If the only other shown window was last seen 100 s ago and this one hides, the
  // result is false.
  const bool shown = r.shown || OtherShownLocked(r.instance, now);
  if (!work_.Put([this, locale_changed, new_instance, shown] {
        if (locale_changed) (void)Persist();
        OpenOnWorker(true);
        if (new_instance && sdk_) sdk_->NewScreen();
        SyncVisibility(shown);
      })) {
    return BusyError();
  }
  // Instances stay in this set after their window is dropped, so one that comes back does not
  // start a new screen.
  seen_.insert(r.instance);
  if (locale_changed) st_.locale = r.locale;
  windows_[r.instance] = Window{.shown = r.shown, .seen = now};
  ReconcileLocked(now);
  return json::Value::object();
}

void Hub::ReconcileLocked(WallTime now) {
  visible_ = false;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.seen >= kWindowLife) {
      it = windows_.erase(it);
      continue;
    }
    if (it->second.shown) visible_ = true;
    ++it;
  }
  // A pending timer is kept, so at most one sweep is armed; with no windows left the sweeping
  // ends.
  if (!windows_.empty() && !sweep_) ArmSweepLocked();
}

void Hub::ArmSweepLocked() {
  // The hub owns the timer, so a strong reference here would form a cycle; a callback that fires
  // after the hub is gone does nothing.
  sweep_ = cfg_.clock->AfterFunc(kSweepEvery, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Sweep();
  });
}

void Hub::Sweep() {
  std::lock_guard lock(mu_);
  sweep_.reset();  // stopping or dropping a timer never waits for its callback
  if (closed_) return;
  ReconcileLocked(cfg_.clock->Now());
  // Queued even when visibility did not change: SyncVisibility ignores a repeat, and a call the
  // client refused earlier gets another try.
  if (!work_.Put([this, shown = visible_] { SyncVisibility(shown); })) {
    dropped_.fetch_add(1);
    // When the last window has just been dropped, ReconcileLocked arms nothing, and without this
    // timer the client would not learn that the screens are hidden.
    if (!sweep_) ArmSweepLocked();  // deliver the change later
  }
}

Result<json::Value> Hub::CountriesLocked(const Request& r) {
  CountryRecord next = r.countries;
  // The first country and its source are fixed once a record is set: with "DE" stored, a request
  // naming "FR" as first keeps "DE", while its other fields are taken over.
  if (st_.countries.set) {
    next.first_country = st_.countries.first_country;
    next.first_source = st_.countries.first_source;
  }
  const bool changed = next != st_.countries;
  if (!work_.Put([this, changed, visible = visible_] {
        OpenOnWorker(true);
        SyncVisibility(visible);
        if (changed) {
          (void)Persist();
          // Needed for a client that was already open, and for clearing properties, which the
          // opening options leave out.
          ApplyUserProperties();
        }
      })) {
    return BusyError();
  }
  st_.countries = std::move(next);
  return json::Value::object();
}

Error Hub::CloseJob(Duration connected, bool counters_stopped) {
  AddConnected(connected);
  if (counters_stopped) (void)Persist();
  if (!sdk_) return {};
  if (told_) {
    if (Error err = sdk_->Background()) Logf(fmt::format("analytics: visibility: {}", err));
    told_ = false;
  }
  // The context is cancelled beforehand so that closing need not wait; an ErrCanceled that comes
  // back is expected and counts as success.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = sdk_->Close(ctx);
  if (Is(err, ErrCanceled)) err = {};
  sdk_.reset();
  return err;
}

Error Hub::Close(const Context& ctx) {
  Duration connected{};
  bool counters_stopped = false;
  {
    std::lock_guard lock(mu_);
    // A second call returns success at once, even while the first is still closing.
    if (closed_) return {};
    closed_ = true;
    counters_stopped = AlignCountersLocked();
    if (session_) {
      connected = std::chrono::duration_cast<Duration>(cfg_.clock->Now() - session_->s.connected_at);
      if (session_->beat) session_->beat->Stop();
      session_.reset();
    }
    if (sweep_) {
      sweep_->Stop();
      sweep_.reset();
    }
  }
  struct Outcome {
    Event done;
    Error err;
  };
  // Shared with the job, because Close may return at its time limit while the job is still to run
  // and write its result.
  auto out = std::make_shared<Outcome>();
  // `mu_` must be free here: if the queue is full, room appears only when the worker finishes
  // jobs, and those may need the lock.
  Error err = work_.PutWait(ctx, [this, out, connected, counters_stopped] {
    out->err = CloseJob(connected, counters_stopped);
    out->done.Set();
  });
  // The worker ends once the closing job and what was queued before it are
  // done; later jobs are refused (a service job is counted as dropped).
  work_.Stop();
  // The queue is stopped before this return, so the worker drains and ends even when the closing
  // job found no room.
  if (err) return err;
  if (!out->done.Wait(ctx)) return ctx.Err();
  // Nothing is left but the worker's way out; join it within the limit.
  if (exited_.Wait(ctx) && worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  return out->err;
}

Error Hub::ReportUninstall(const Context& ctx) {
  struct Outcome {
    Event done;
    Error err;
  };
  auto out = std::make_shared<Outcome>();
  if (!work_.Put([this, out, ctx] {
        // An installation whose client was never started is not activated just to report its
        // removal; the caller gets ErrNoClient.
        OpenOnWorker(false);
        if (!sdk_) {
          out->err = ErrNoClient;
        } else {
          Params p;
          if (const WallTime first = sdk_->FirstOpen(); first != WallTime{}) {
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(cfg_.clock->Now() - first).count();
            // A wall clock set back before the first opening would give a negative age; it is
            // reported as 0.
            p["since_first_open_seconds"] = std::int64_t{std::max<std::int64_t>(since, 0)};
          }
          {
            std::lock_guard lock(mu_);
            if (st_.counts_usage) p["connected_seconds"] = st_.connected_seconds;
          }
          Error logged = LogEvent("app_uninstall", p);
          // Flush runs even if logging failed, so events already waiting still get their chance,
          // and both errors are returned together.
          out->err = Join(logged, sdk_->Flush(ctx));
        }
        out->done.Set();
      })) {
    return BusyError();
  }
  if (!out->done.Wait(ctx)) return ctx.Err();
  return out->err;
}

}  // namespace norvale::analytics
