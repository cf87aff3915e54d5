// The attribution host on a fake library: scripted views and failures, a
// manual ticker (the fake clock), a writer that can fail, and the log lines.
#include "internal/attribution/library_host.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace norvale::attribution {
namespace {

using namespace std::chrono_literals;

// Drives a LibraryHost one step at a time and checks its log lines, its saved state and its calls
// on the library. A World holds scripted answers and records calls; the fake SDK and its clients
// share it with the test. HostTest runs the host on a second thread and counts finished steps, so
// a test changes one thing, waits for the step that follows and then looks at the results. Saves
// go to a map in memory while loads read a temporary directory, so state reaches a later run only
// when a test copies it to disk.
const std::string kKey = "nva_" + std::string(43, 'K');
const std::string kOtherKey = "nva_" + std::string(43, 'O');
const std::string kOrigin = "https://attr.example";
const std::string kHostToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234";

mivo::StartupState Ready() { return mivo::StartupState{.schema_version = 1, .state = "ready"}; }
mivo::AttributionTouch NoTouch() { return mivo::AttributionTouch{.schema_version = 1, .touch_kind = "none"}; }
// The last sequence and the pending count decide whether a tracked event counts as stored; the
// queued count only feeds the "events=" part of the status line.
mivo::DiagnosticSnapshot Snap(std::uint64_t last_sequence, std::uint64_t pending = 0, std::uint64_t queued = 0) {
  mivo::DiagnosticSnapshot s{.schema_version = 1};
  s.sdk_config.freshness = "fresh";
  s.event_runtime.last_sequence = last_sequence;
  s.event_runtime.pending_persistence = pending;
  s.event_runtime.queued_events = queued;
  return s;
}

// What the fake library answers and what it was asked, shared by its clients.
struct World {
  // Guards the members below while a host runs, since its thread reads and writes them. Tests also
  // read them unlocked, but after waiting for a step or joining the thread.
  std::mutex mu;
  int loads = 0;
  Error load_error;
  int starts = 0;
  Error start_error;
  std::vector<mivo::Options> options;
  int shutdowns = 0;
  Result<mivo::StartupState> state = Ready();
  Result<mivo::AttributionTouch> touch = NoTouch();
  // Answers in turn; the last one repeats.
  std::deque<Result<mivo::DiagnosticSnapshot>> snapshots{Snap(0)};
  std::map<std::string, Error> track_errors;
  std::vector<std::string> tracked;
};

class FakeClient final : public Client {
 public:
  explicit FakeClient(std::shared_ptr<World> w) : w_(std::move(w)) {}
  Result<mivo::AttributionTouch> AttributionTouch() override {
    std::lock_guard lock(w_->mu);
    return w_->touch;
  }
  Result<mivo::DiagnosticSnapshot> DiagnosticSnapshot() override {
    std::lock_guard lock(w_->mu);
    // The front is copied before it is popped, and the last entry stays: {Snap(5), Snap(6)}
    // answers 5, 6, 6 and so on. The deque must never be empty, because front() would then be
    // undefined.
    auto s = w_->snapshots.front();
    if (w_->snapshots.size() > 1) w_->snapshots.pop_front();
    return s;
  }
  Error Shutdown(Duration) override {
    std::lock_guard lock(w_->mu);
    ++w_->shutdowns;
    return {};
  }
  Result<mivo::StartupState> StartupState() override {
    std::lock_guard lock(w_->mu);
    return w_->state;
  }
  Error Track(std::string_view name) override {
    std::lock_guard lock(w_->mu);
    // A scripted error repeats on each call and keeps the name out of `tracked`, which therefore
    // lists accepted names only.
    if (auto it = w_->track_errors.find(std::string(name)); it != w_->track_errors.end()) return it->second;
    w_->tracked.emplace_back(name);
    return {};
  }

 private:
  std::shared_ptr<World> w_;
};

class FakeSDK final : public SDK {
 public:
  explicit FakeSDK(std::shared_ptr<World> w) : w_(std::move(w)) {}
  Result<std::unique_ptr<Client>> Start(const mivo::Options& o, const mivo::BaseTransport&) override {
    std::lock_guard lock(w_->mu);
    // The attempt and its options are recorded before the scripted error is returned, so failed
    // starts count too.
    ++w_->starts;
    w_->options.push_back(o);
    if (w_->start_error) return w_->start_error;
    return std::unique_ptr<Client>(std::make_unique<FakeClient>(w_));
  }

 private:
  std::shared_ptr<World> w_;
};

// Owns everything a host under test touches. The config's callbacks capture the fixture, so the
// host's thread has to be joined before the fixture goes away.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/attribution-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Joins the host's thread before its directory is removed, also when a test returned early
    // from a failed assertion; destroying a joinable std::thread would end the process.
    Stop();
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  Config MakeConfig() {
    Config c;
    // Captures the current World by value, so a test that replaces `world` must do so before it
    // calls MakeConfig; an earlier config keeps the World it was made with.
    c.load = [w = world]() -> Result<std::shared_ptr<SDK>> {
      std::lock_guard lock(w->mu);
      ++w->loads;
      if (w->load_error) return w->load_error;
      return std::shared_ptr<SDK>(std::make_shared<FakeSDK>(w));
    };
    c.dir = dir;
    // Keeps the saved text in `files` instead of writing it to `dir`. With write_error set, the
    // previous text stays as it was, as after a failed write.
    c.write = [this](std::string_view name, std::string_view data) -> Error {
      std::lock_guard lock(mu);
      if (write_error) return write_error;
      files[std::string(name)] = std::string(data);
      return {};
    };
    c.data_dir = dir + "/attribution";
    c.handoff = dir + "/installer_token.json";
    c.app_id = "com.norvale.windows";
    c.app_version = "1.0.9";
    c.environment = 3;
    c.built_in = Server{kOrigin, kKey};
    c.app_key_prefix = "nva_";
    c.transport = mivo::BaseTransport{[](const Context&) -> Result<network::Transport> { return network::Transport{}; }};
    c.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    c.clock = &clock;
    // Runs on the host's thread after each step. Counting under the same mutex that the waiting
    // test takes also makes what the step wrote visible to that test.
    c.stepped = [this] {
      std::lock_guard lock(mu);
      ++steps;
      cv.notify_all();
    };
    return c;
  }

  // Starts Run on a thread of its own and waits for its first step.
  void Begin(Config c, bool setup = true, store::RemoteConfig config = {}) {
    host = std::make_shared<LibraryHost>(std::move(c));
    // Applied before the thread starts, so the first step already sees the wanted setup flag and
    // configuration.
    host->Apply(setup, config);
    {
      std::lock_guard lock(mu);
      // A test may call Begin several times; without the reset, the steps of an earlier run would
      // satisfy the wait below at once.
      steps = 0;
    }
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    cancel_ = cancel;
    // The thread holds its own reference to the host, so a later Begin that replaces `host` cannot
    // destroy it under Run.
    thread = std::thread([h = host, ctx = ctx, this] { h->Run(ctx, running); });
    // Apply's wake-up is already raised, so a second step follows the first at
    // once; waiting for both makes the next step the one the test causes.
    WaitSteps(2);
  }
  // Runs `action` with the host idle and waits for the step it causes.
  template <typename F>
  void Then(F action) {
    // The count is taken before the action, since the step may finish before the wait begins.
    int before = Steps();
    action();
    WaitSteps(before + 1);
  }
  int Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
  void WaitSteps(int n) {
    std::unique_lock lock(mu);
    // The limit is in real time, not on the fake clock, so a missing step fails the test after ten
    // seconds instead of hanging it. The assertion leaves only this helper; the calling test goes
    // on.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return steps >= n; })) << "step " << n << " never came";
  }
  void Stop() {
    // Makes a second call harmless: tests stop the host themselves and TearDown does it again.
    // After the join, the results can be read without a lock.
    if (!thread.joinable()) return;
    cancel_();
    thread.join();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu);
    // Hands over the lines so far and leaves the list empty, so the next check sees only what was
    // logged since.
    return std::exchange(lines, {});
  }
  Result<State> Saved() {
    std::lock_guard lock(mu);
    State st;
    // Parses what the host last handed to the writer, not a file on disk; a parse error is
    // returned to the test.
    if (Error err = json::Read(files[std::string(kStateFile)], st)) return err;
    return st;
  }

  std::string dir;
  FakeClock clock;
  std::shared_ptr<World> world = std::make_shared<World>();
  // Guards the step count, the log lines, the saved files and write_error, which the test and the
  // host's thread both use.
  std::mutex mu;
  std::condition_variable cv;
  int steps = 0;
  std::vector<std::string> lines;
  std::map<std::string, std::string> files;
  Error write_error;
  // Shared by each Begin of a test: once set, it stays set for the next run, so a later host can
  // start its library at once.
  Event running;
  std::shared_ptr<LibraryHost> host;
  std::thread thread;
  CancelFunc cancel_;
};

// Wraps the value where the host looks for its server setting: Remote(false) gives
// {"wi":{"as":false}}, which switches the host off, while an object with "o" and "k" names another
// origin and key.
store::RemoteConfig Remote(json::Value as) { return store::RemoteConfig{{"wi", json::Value{{"as", std::move(as)}}}}; }

TEST_F(HostTest, StatusesBeforeAndAfterTheStart) {
  // No server at all.
  Config off = MakeConfig();
  off.built_in = Server{};
  Begin(off);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"attribution: off: no attribution server configured"});
  Then([&] { host->Apply(true, Remote(false)); });
  // The tick leaves the status as it was, so the next check expects the switched-off line once,
  // not twice.
  Then([&] { clock.Advance(60s); });
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"attribution: switched off by the configuration"});
  Stop();
  // Neither without a server nor when switched off does the host even load the library.
  EXPECT_EQ(world->loads, 0);
}

TEST_F(HostTest, StartsOnlyOnceRunningAndSetUp) {
  Begin(MakeConfig(), /*setup=*/false);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"attribution: waiting for setup"});
  // The event alone wakes the host, but setup is still incomplete, so nothing starts and the
  // unchanged waiting status is not logged again.
  Then([&] { running.Set(); });
  EXPECT_EQ(world->starts, 0);
  EXPECT_TRUE(TakeLines().empty());
  Then([&] { host->Apply(true, {}); });
  ASSERT_EQ(world->starts, 1);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "attribution: SDK started for https://attr.example (installer token: none)",
                             "attribution: state=ready activated=false touch=none config=fresh events=0"}));
  // A steady state is logged once, on ticks and wakes alike.
  Then([&] { clock.Advance(60s); });
  Then([&] { host->Apply(true, {}); });
  EXPECT_TRUE(TakeLines().empty());

  // The reference into the vector stays valid because this test starts the library once; another
  // start would append an entry and could move the elements.
  const mivo::Options& o = world->options[0];
  EXPECT_EQ(o.server_origin, kOrigin);
  EXPECT_EQ(o.app_key, kKey);
  EXPECT_EQ(o.app_id, "com.norvale.windows");
  EXPECT_EQ(o.app_version, "1.0.9");
  EXPECT_EQ(o.data_dir, dir + "/attribution");
  EXPECT_EQ(o.environment, 3u);
  EXPECT_EQ(o.key_scope, 2u);
  EXPECT_FALSE(o.allow_insecure_loopback);
  EXPECT_FALSE(o.startup_evidence.has_value());
  EXPECT_TRUE(o.initial_customer_user_id.empty());
  ASSERT_TRUE(o.on_change);

  // The change callback only wakes the host; it may outlive the host's client.
  int before = Steps();
  // Called from the test's thread, as the library may call it from a thread of its own; the only
  // effect checked is one more step.
  o.on_change(5);
  WaitSteps(before + 1);

  // Switched off: the client stops, the status is logged once.
  Then([&] { host->Apply(true, Remote(false)); });
  Then([&] { clock.Advance(60s); });
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"attribution: SDK stopped",
                                                   "attribution: switched off by the configuration"}));
  EXPECT_EQ(world->shutdowns, 1);
}

TEST_F(HostTest, NewOriginRestartsInOneStepAndKeysHoldEachPairOnce) {
  running.Set();
  Begin(MakeConfig());
  WaitSteps(2);
  ASSERT_EQ(world->starts, 1);
  TakeLines();
  const json::Value other{{"o", "https://other.example"}, {"k", kOtherKey}};
  // Then returns after one step, so the checks below require the old client's shutdown and the new
  // start to happen within it, not one tick apart.
  Then([&] { host->Apply(true, Remote(other)); });
  EXPECT_EQ(world->starts, 2);
  EXPECT_EQ(world->shutdowns, 1);
  auto lines = TakeLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "attribution: SDK stopped");
  EXPECT_EQ(lines[1], "attribution: SDK started for https://other.example (installer token: none)");
  // Back to the built-in server: no new key entry.
  Then([&] { host->Apply(true, {}); });
  EXPECT_EQ(world->starts, 3);
  Stop();
  auto st = Saved();
  ASSERT_TRUE(st.ok());
  // Three starts leave two entries, because the built-in pair was already recorded when the host
  // returned to it.
  EXPECT_EQ(st->keys, (std::vector<KeyRecord>{{kKey, "PRODUCTION"}, {kOtherKey, "PRODUCTION"}}));
  // Two shutdowns come from the changes of server and the third from the end of Run, which closes
  // the client still running.
  EXPECT_EQ(world->shutdowns, 3);
}

TEST_F(HostTest, LoadAndStartFailures) {
  world->load_error = Error::New("open libmivo_v1.so: no such file");
  running.Set();
  Begin(MakeConfig());
  WaitSteps(2);
  // The tick gives the host a chance to load again; the single load checked below shows that a
  // failed load is final for the run.
  Then([&] { clock.Advance(60s); });
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"attribution: load the SDK: open libmivo_v1.so: no such file"});
  EXPECT_EQ(world->loads, 1);
  Stop();

  // A start failure is logged once per text; the key is saved before it.
  world = std::make_shared<World>();
  world->start_error = mivo::StatusError(MIVO_UNSAFE_DATA_DIRECTORY);
  Begin(MakeConfig());
  WaitSteps(2);
  Then([&] { clock.Advance(60s); });
  // One attempt comes at the beginning and one after the 60-second retry time. The extra wake-up
  // in Begin must not cause a third, so the retry follows the clock and not the number of steps.
  EXPECT_EQ(world->starts, 2);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "attribution: start the SDK: mivo: unsafe_data_directory (retried every 1m0s)"});
  auto st = Saved();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->keys, (std::vector<KeyRecord>{{kKey, "PRODUCTION"}}));
}

TEST_F(HostTest, PayableNamesAreRecordedOnce) {
  // Setup is incomplete, so no library runs; names have to be accepted and saved all the same.
  Begin(MakeConfig(), false);
  TakeLines();
  // The repeated name must not be recorded twice, and report_online is not payable, so only one of
  // the three calls leaves a trace.
  Then([&] {
    host->Payable("first_connect_ip_de");
    host->Payable("first_connect_ip_de");
    host->Payable("report_online");
  });
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "attribution: first_connect_ip_de accepted; it is tracked once the SDK is ready"});
  auto st = Saved();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->pending, std::vector<std::string>{"first_connect_ip_de"});
  // Pins the exact text: the empty tracked and keys lists are left out instead of being written as
  // [].
  EXPECT_EQ(files[std::string(kStateFile)], R"({"pending":["first_connect_ip_de"]})");
}

TEST_F(HostTest, TrackAndConfirm) {
  using Snaps = std::deque<Result<mivo::DiagnosticSnapshot>>;
  const Error unavailable = mivo::StatusError(MIVO_NOT_READY);
  struct Case {
    std::string name;
    Snaps snapshots;  // right after Track, then at confirm, then on
    bool confirmed;
  };
  // An event counts as stored when the sequence has passed the one seen right after Track and
  // nothing is pending: 6 after 5 confirms, 5 after 5 does not, and neither does 9 with one event
  // still persisting. Without the first snapshot there is nothing to compare with, so a later 9
  // proves nothing.
  const Case cases[] = {
      {"sequence passed", {Snap(5), Snap(6)}, true},
      {"sequence equal", {Snap(5), Snap(5)}, false},
      {"still persisting", {Snap(5), Snap(9, 1)}, false},
      {"no snapshot after tracking", {unavailable, Snap(9)}, false},
      {"no snapshot at confirm", {Snap(5), unavailable}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<World>();
    // Clears both the saved text and the file on disk, so that a name stored in one case is not
    // taken for a duplicate in the next.
    files.clear();
    ::unlink((dir + "/attribution.json").c_str());
    running.Set();
    Begin(MakeConfig());
    WaitSteps(2);
    TakeLines();
    {
      std::lock_guard lock(world->mu);
      // Scripted only once the host is idle, because the status report of the starting steps would
      // otherwise use up the answers.
      world->snapshots = c.snapshots;
    }
    Then([&] { host->Payable("first_open_ip_t"); });
    EXPECT_EQ(world->tracked, std::vector<std::string>{"first_open_ip_t"});
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "attribution: tracked first_open_ip_t"), lines.end());
    // The stored line must be there after the single step above, so tracking and confirming share
    // one step in the confirmed case.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "attribution: first_open_ip_t stored by the SDK") != lines.end(),
              c.confirmed);
    // Tracked once per run of the library, confirmed or not.
    Then([&] { clock.Advance(60s); });
    EXPECT_EQ(world->tracked.size(), 1u);
    Stop();
    auto st = Saved();
    ASSERT_TRUE(st.ok());
    // A confirmed name moves from pending to tracked; an unconfirmed one stays pending, so that a
    // restart can try it again.
    EXPECT_EQ(st->tracked.empty(), !c.confirmed);
    EXPECT_EQ(st->pending.empty(), c.confirmed);
    if (c.confirmed) continue;

    // The next run of the service reads the pending name and tracks it again.
    {
      // The writer only fills the map, so the text is copied to where the next host loads it. The
      // temporary stream closes at the end of the statement, before Begin reads the file.
      std::ofstream(dir + "/attribution.json") << files[std::string(kStateFile)];
    }
    world->snapshots = {Snap(20), Snap(21)};
    Begin(MakeConfig());
    WaitSteps(2);
    // The World is the same as in the first run, so its list holds both calls: one from before the
    // restart and one after.
    EXPECT_EQ(world->tracked.size(), 2u);
    Stop();
    st = Saved();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->tracked, std::vector<std::string>{"first_open_ip_t"});
    EXPECT_TRUE(st->pending.empty());
  }
}

TEST_F(HostTest, TrackFailures) {
  // The status is wrapped in more text to show that the host still recognises it beneath the
  // prefix.
  world->track_errors["first_open_ip_bad"] = Wrap(mivo::StatusError(MIVO_INVALID_ARGUMENT), "name");
  world->track_errors["first_open_ip_later"] = mivo::StatusError(MIVO_QUEUE_FULL);
  // Keeps the library from being ready, so both names are queued before either can be tracked.
  world->state = mivo::StartupState{.schema_version = 1, .state = "starting"};
  running.Set();
  Begin(MakeConfig());
  WaitSteps(2);
  Then([&] {
    host->Payable("first_open_ip_bad");
    host->Payable("first_open_ip_later");
  });
  EXPECT_TRUE(world->tracked.empty());  // not ready: nothing tracked
  TakeLines();
  {
    std::lock_guard lock(world->mu);
    world->state = Ready();
  }
  Then([&] { clock.Advance(60s); });
  // The second tick repeats the queue_full failure with the same text, which must not add a second
  // line; the rejected name must not be tried again either.
  Then([&] { clock.Advance(60s); });
  auto lines = TakeLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "attribution: first_open_ip_bad cannot be tracked: name: mivo: invalid_argument"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "attribution: track first_open_ip_later: mivo: queue_full (retried later)"),
            1);
  auto st = Saved();
  ASSERT_TRUE(st.ok());
  // An invalid name is dropped for good, as trying again cannot help, while a full queue is
  // passing and keeps its name pending.
  EXPECT_EQ(st->pending, std::vector<std::string>{"first_open_ip_later"});
}

TEST_F(HostTest, GoldenStatusLines) {
  // The numbers differ so that a mix-up shows: "events=2" has to come from the queued count, not
  // from the last sequence of 3.
  mivo::DiagnosticSnapshot paid = Snap(3, 0, 2);
  paid.event_runtime.last_delivery_code = "http_503";
  paid.paid_evidence = mivo::DiagnosticPaidEvidence{
      .active = true,
      .debug_overrides = "route_gate",
      .subjects = {mivo::DiagnosticPaidSubject{.purpose = "install", .phase = "decided", .collections = 1,
                                               .decision_state = "accepted"},
                   mivo::DiagnosticPaidSubject{.purpose = "conversion", .event_name = "first_open_ip_t",
                                               .phase = "collecting", .collections = 0, .route_gate = "direct",
                                               .lookup_status = "ok", .last_failure_code = "tpm_busy"}},
      .last_failure_code = "network"};
  // The line shows the activation time only as activated=true, and each code that is set here adds
  // a part of its own, while empty ones are left out, as the shorter cases show.
  mivo::StartupState state{.schema_version = 1, .state = "blocked", .block_reason = "unsafe_clock",
                           .activated_at = "2026-01-01T00:00:00Z", .root_reset_reason = "reinstalled",
                           .last_error_code = "storage"};
  mivo::AttributionTouch touch{.schema_version = 1, .touch_kind = "paid", .paid_network_id = "net1",
                               .paid_campaign_id = "c42"};
  const Error no = mivo::StatusError(MIVO_NOT_READY);
  struct Case {
    std::string name;
    Result<mivo::StartupState> state;
    Result<mivo::AttributionTouch> touch;
    Result<mivo::DiagnosticSnapshot> snapshot;
    std::string want;
  };
  // A failed state query is shown as "?" with its error, but a failed touch or snapshot query just
  // removes its own parts, so the rest of the line stays usable.
  const Case cases[] = {
      {"everything", state, touch, paid,
       "attribution: state=blocked activated=true reset=reinstalled error=storage block=unsafe_clock touch=paid "
       "campaign=c42 config=fresh events=2 delivery=http_503 paid=[install decided collections=1 decision=accepted; "
       "conversion:first_open_ip_t collecting collections=0 route=direct lookup=ok failure=tpm_busy] "
       "overrides=route_gate paid_failure=network"},
      {"no state", no, touch, Snap(0), "attribution: state=? (mivo: not_ready) touch=paid campaign=c42 config=fresh events=0"},
      {"no touch", Ready(), no, Snap(0), "attribution: state=ready activated=false config=fresh events=0"},
      {"no snapshot", Ready(), NoTouch(), no, "attribution: state=ready activated=false touch=none"},
  };
  for (const auto& c : cases) {
    world = std::make_shared<World>();
    world->state = c.state;
    world->touch = c.touch;
    world->snapshots = {c.snapshot};
    running.Set();
    Begin(MakeConfig());
    WaitSteps(2);
    Stop();
    auto lines = TakeLines();
    // Entry 0 is the start message, so the status line is entry 1.
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[1], c.want) << c.name;
  }
}

TEST_F(HostTest, CampaignReachesTheHubWithoutDeadlock) {
  {
    std::lock_guard lock(world->mu);
    world->touch = mivo::AttributionTouch{.schema_version = 1, .touch_kind = "referral"};
  }
  running.Set();
  Config c = MakeConfig();
  // Setup is held back so that the callback below is in place before the library starts; otherwise
  // the referral could be taken over with nobody to notify.
  Begin(c, false);
  std::vector<Campaign> seen;
  // The hub's handler asks the host back from inside the notification.
  host->SetTouchChanged([&] { seen.push_back(host->CampaignDetails()); });
  Then([&] { host->Apply(true, {}); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "referral");
  EXPECT_EQ(seen[0].parameters, (std::map<std::string, std::string>{{"source", "invite"}, {"medium", "referral"}}));
  // Unchanged: no new call; changed to none: stored, no call.
  Then([&] { clock.Advance(60s); });
  {
    std::lock_guard lock(world->mu);
    world->touch = NoTouch();
  }
  Then([&] { clock.Advance(60s); });
  EXPECT_EQ(seen.size(), 1u);
  // The touch is gone without a notification, so a caller learns of it only by asking.
  EXPECT_FALSE(host->CampaignDetails().ok);
}

TEST(CampaignTest, FromTouches) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    mivo::AttributionTouch touch;
    std::string kind;
    Params params;
  };
  // A paid touch needs both network and campaign ids, or an acquisition, which supplies its own
  // source and medium. The campaign id fills both campaign and campaign_id in the first form. An
  // organic touch yields nothing, even with both ids present.
  const Case cases[] = {
      {{.touch_kind = "referral"}, "referral", {{"source", "invite"}, {"medium", "referral"}}},
      {{.touch_kind = "paid", .paid_network_id = "n"}, "", {}},
      {{.touch_kind = "paid", .paid_campaign_id = "c"}, "", {}},
      {{.touch_kind = "paid", .paid_network_id = "n", .paid_campaign_id = "c"},
       "paid",
       {{"source", "n"}, {"medium", "paid"}, {"campaign", "c"}, {"campaign_id", "c"}}},
      {{.touch_kind = "paid", .acquisition = mivo::Acquisition{.source = "s", .medium = "cpc", .campaign_id = "9"}},
       "paid",
       {{"source", "s"}, {"medium", "cpc"}, {"campaign_id", "9"}}},
      {{.touch_kind = "organic", .paid_network_id = "n", .paid_campaign_id = "c"}, "", {}},
      {{.touch_kind = ""}, "", {}},
  };
  for (const auto& c : cases) {
    Campaign got = CampaignOf(c.touch);
    EXPECT_EQ(got.kind, c.kind) << c.touch.touch_kind;
    EXPECT_EQ(got.parameters, c.params) << c.touch.touch_kind;
    EXPECT_EQ(got.ok, !c.kind.empty());
  }
}

TEST_F(HostTest, EvidenceTokenAndOverrides) {
  std::ofstream(dir + "/installer_token.json")
      << R"({"schema_version":1,"token":")" << kToken << R"(","source":"signature_tag"})" << "\n";
  std::ofstream(dir + "/attribution-overrides.json")
      << R"({"device_signals": {"z": 1.0, "a": [1, 2]}, "route_gate": "direct"})";
  struct Case {
    std::uint32_t environment;
    bool overrides;
  };
  // The same overrides file is offered to a development and a production host; only the first may
  // pass it on, while both pass on the installer token.
  for (const Case& c : {Case{1, true}, Case{3, false}}) {
    world = std::make_shared<World>();
    Config cfg = MakeConfig();
    cfg.environment = c.environment;
    cfg.overrides = dir + "/attribution-overrides.json";  // set even in production: still never read there
    running.Set();
    Begin(cfg);
    WaitSteps(2);
    Stop();
    ASSERT_EQ(world->options.size(), 1u);
    const auto& ev = world->options[0].startup_evidence;
    ASSERT_TRUE(ev.has_value());
    ASSERT_TRUE(ev->installer_token.has_value());
    EXPECT_EQ(ev->installer_token->token, kHostToken);
    EXPECT_EQ(ev->paid_evidence_overrides.has_value(), c.overrides);
    if (c.overrides) {
      // The text must come through unchanged: parsing and writing it again could turn 1.0 into 1
      // or put "a" before "z".
      EXPECT_EQ(ev->paid_evidence_overrides->device_signals, R"({"z": 1.0, "a": [1, 2]})");
      EXPECT_EQ(ev->paid_evidence_overrides->route_gate, "direct");
    }
    auto lines = TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "attribution: SDK started for https://attr.example (installer token: signature_tag)");
    // The log may name the token's source, as in the line above, but no line may contain the token
    // itself.
    for (const auto& l : lines) EXPECT_EQ(l.find(kHostToken), std::string::npos) << l;
  }

  // A malformed token file is logged (without its content) and no evidence is sent.
  std::ofstream(dir + "/installer_token.json") << R"({"token":")" << kToken << R"("})";
  world = std::make_shared<World>();
  Begin(MakeConfig());
  WaitSteps(2);
  Stop();
  // The library still starts: a bad token file costs the evidence, not the run.
  ASSERT_EQ(world->options.size(), 1u);
  EXPECT_FALSE(world->options[0].startup_evidence.has_value());
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "attribution: installer token ignored: the installer token file is malformed");
}

TEST(OverridesTest, OneObjectOfTheSchema) {
  char tmpl[] = "/tmp/overrides-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/o.json";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"tpm_attestation":"fail"} )", true},
      {R"({"lookup_address":"192.0.2.1"}])", true},
      {R"({"device_signals":null})", true},
      {R"({"route_gate":"x","other":1})", false},
      {R"({"route_gate":1})", false},
      {R"({} {})", false},
      {R"([{}])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so nothing of the previous case remains, and the
    // temporary closes before ReadOverrides opens it.
    std::ofstream(path) << c.text;
    auto got = ReadOverrides(path);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (!c.ok) {
      // An unknown member, a wrong type and an empty file all give the same message, without any
      // of the file's content.
      EXPECT_EQ(got.error().text(), "not one object of the override schema") << c.text;
    }
  }
  ::unlink(path.c_str());
  // A missing file is a success with no value, unlike the empty file above, which is an error.
  auto none = ReadOverrides(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ::rmdir(tmpl);
}

TEST_F(HostTest, FailingWriterIsRetriedAndLoggedOnce) {
  write_error = Error::New("disk full");
  Begin(MakeConfig(), false);
  Then([&] { host->Payable("first_open_ip_a"); });
  // The tick makes the host try the save again, and the next event causes yet another failure; all
  // have the same text, so one line is expected.
  Then([&] { clock.Advance(60s); });
  Then([&] { host->Payable("first_open_ip_b"); });
  auto lines = TakeLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "attribution: save state: disk full (retried)"), 1);
  {
    std::lock_guard lock(mu);
    // Changed under the lock because the writer reads it on the host's thread.
    write_error = Error();
  }
  Stop();  // the end of Run saves once more
  auto st = Saved();
  ASSERT_TRUE(st.ok());
  // Both names survive the failed writes in memory and in order of arrival, so the final save
  // holds them both.
  EXPECT_EQ(st->pending, (std::vector<std::string>{"first_open_ip_a", "first_open_ip_b"}));
  EXPECT_TRUE(host->Done().IsSet());
}

TEST_F(HostTest, UnreadableStateStartsEmpty) {
  std::ofstream(dir + "/attribution.json") << "{broken";
  Begin(MakeConfig(), false);
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(lines[0].rfind("attribution: state unreadable, starting empty: ", 0), 0u) << lines[0];
  // Unknown members are ignored.
  Stop();
  // This goes to the real directory, because LoadState is called directly and reads from disk, not
  // from the map.
  std::ofstream(dir + "/attribution.json") << R"({"pending":["first_open_ip_x"],"future":true})";
  auto st = LoadState(dir);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->pending, std::vector<std::string>{"first_open_ip_x"});
}

}  // namespace
}  // namespace norvale::attribution
