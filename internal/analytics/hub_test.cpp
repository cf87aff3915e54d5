/*
 * Checks the analytics hub with a recording fake client, clocks moved by hand and replaceable
 * hooks for loading, saving and lookups. A test usually builds a hub over a state.json, sends it
 * requests or service events, then drains the queue, because jobs run later on the hub's worker.
 * Results are read from three places: the calls the fake recorded, the lines the hub logged, and
 * the state in memory or on disk. The call record is shared by the clients a test opens, so it
 * survives them and adds up across restarts. State encoding, campaign keys, series and timestamps
 * are tested without a hub.
 */
#include "internal/analytics/hub.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json_value.h"

namespace norvale::analytics {

// Reaches the hub's worker-side operations and queue.
class HubTestPeer {
 public:
  // The cast is unchecked; the component has to be a Hub.
  static Hub& Of(const std::shared_ptr<Component>& c) { return static_cast<Hub&>(*c); }
  // PutServiceJob reports no result, so acceptance is read from the drop counter: unchanged means
  // the job was queued. This holds only while no other thread has a job dropped between the two
  // reads.
  static bool PutService(const std::shared_ptr<Component>& c, JobQueue::Job job) {
    Hub& h = Of(c);
    const auto before = h.dropped_.load();
    h.PutServiceJob(std::move(job));
    return h.dropped_.load() == before;
  }
  // Unlike a service job, a refused screens job comes back as an error, which the caller can see
  // and retry.
  static Error PutScreens(const std::shared_ptr<Component>& c, JobQueue::Job job) {
    return Of(c).PutScreensJob(std::move(job));
  }
  // Runs `fn` on the worker and waits for it.
  static void OnWorker(const std::shared_ptr<Component>& c, const std::function<void(Hub&)>& fn) {
    std::promise<void> done;
    Hub* h = &Of(c);
    // PutWait waits for room instead of dropping the job, so this works on a full queue too. The
    // queue runs jobs in order, so once `fn` has run, the jobs queued before it have run as well.
    ASSERT_TRUE(Of(c).work_.PutWait(Context::Background(), [&] {
      fn(*h);
      done.set_value();
    }).ok());
    done.get_future().wait();
  }
  // The limit is 30 seconds of real time, not of the fake clock, so a worker that hangs fails the
  // test instead of blocking it.
  static bool WaitExited(const std::shared_ptr<Component>& c) {
    return Of(c).exited_.WaitFor(SystemClock(), std::chrono::seconds(30));
  }
  // This and the three helpers below call the hub's worker-side operations directly; run them from
  // a function given to OnWorker.
  static void Open(Hub& h, bool activating) { h.OpenOnWorker(activating); }
  static void Sync(Hub& h, bool shown) { h.SyncVisibility(shown); }
  static void ApplyUserProperties(Hub& h) { h.ApplyUserProperties(); }
  static Error Log(Hub& h, std::string_view name, const Params& p) { return h.LogEvent(name, p); }
};

namespace {

namespace fs = std::filesystem;

// What every event carries without reported countries.
const std::string kNoCountries = " first_country_source=unknown real_country_source=unknown";

// A measurement client that records its calls; each operation can be made to fail.
struct FakeSDK final : SDK {
  // The fixture and the fake clients hold this together, so it can still be read after a hub has
  // destroyed its client. The hub's worker writes it while the test reads it, hence the mutex.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    // Keyed by the operation alone, without its detail: an entry for "LogEvent" fails events of
    // any name until it is removed.
    std::map<std::string, Error> fail;
    std::vector<SDKOptions> opened;
    Error open_error;
    WallTime first_open{};
    // Returns a copy, so the caller can go through the calls without holding the lock.
    std::vector<std::string> Calls() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  explicit FakeSDK(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  // The call is recorded before the failure is looked up, so a refused call shows in the list too.
  // The entry is the operation, then a colon and the detail if there is one, as in "Foreground" or
  // "SetUserProperty:os_name=x".
  Error Note(const std::string& op, const std::string& detail = "") {
    std::lock_guard lock(s->mu);
    s->calls.push_back(detail.empty() ? op : op + ":" + detail);
    auto it = s->fail.find(op);
    return it == s->fail.end() ? Error{} : it->second;
  }
  Error Background() override { return Note("Background"); }
  Error ClearUserProperty(std::string_view n) override { return Note("ClearUserProperty", std::string(n)); }
  Error Close(const Context& ctx) override {
    // The detail tells whether the context had already ended when the hub closed the client, which
    // the expected "Close:cancelled" relies on.
    Error err = Note("Close", ctx.Done() ? "cancelled" : "live");
    return err ? err : ctx.Err();  // a client that waits reports the cancellation
  }
  WallTime FirstOpen() override {
    std::lock_guard lock(s->mu);
    return s->first_open;
  }
  Error Flush(const Context&) override { return Note("Flush"); }
  Error Foreground() override { return Note("Foreground"); }
  // Parameters are written as " key=value" in the order of the map, so the expected strings list
  // them by name. For example, "e" with n=2 is recorded as "LogEvent:e n=2".
  Error LogEvent(std::string_view name, const Params& params) override {
    std::string d(name);
    for (const auto& [k, v] : params) {
      d += " " + k + "=";
      if (auto* t = std::get_if<std::string>(&v)) d += *t;
      else if (auto* i = std::get_if<std::int64_t>(&v)) d += std::to_string(*i);
    }
    return Note("LogEvent", d);
  }
  // The interface returns nothing here, so a failure set for this operation has no effect.
  void NewScreen() override { (void)Note("NewScreen"); }
  Error SetUserProperty(std::string_view n, std::string_view v) override {
    return Note("SetUserProperty", std::string(n) + "=" + std::string(v));
  }
  std::shared_ptr<Shared> s;
};

// Gives a test its own directory, clocks and call record, and closes the hubs made through Make
// when it ends.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's files.
    dir_ = fs::path(::testing::TempDir()) / ("hub-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Appended after the removal and not created, so a hub finds no directory unless the test
    // writes a state file first.
    dir_ /= "analytics";
  }
  void TearDown() override {
    // Hubs are closed before their directory goes, since closing may still save state. Tests may
    // have closed a hub themselves; a second Close is harmless.
    for (auto& h : hubs_) (void)h->Close(Context::Background());
    fs::remove_all(dir_.parent_path());
  }

  Config BaseConfig() {
    Config c;
    c.dir = dir_.string();
    c.app_id = "1:2:ios:3";
    c.bundle_id = "com.norvale.windows";
    c.app_version = "1.0.9";
    c.os_name = "Windows 10 22H2";
    c.clock = &clock_;
    // Lines can arrive from the hub's worker, so they have a lock of their own. The sink uses the
    // fixture, which must therefore outlive the hub.
    c.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    };
    // The opener holds its own reference to the shared record and does not depend on the fixture.
    c.open = [s = sdk_](SDKOptions o) -> Result<std::unique_ptr<SDK>> {
      {
        std::lock_guard lock(s->mu);
        // Options are recorded before the error is checked, so `opened` counts failed attempts as
        // well as successful ones.
        s->opened.push_back(o);
        if (s->open_error) return s->open_error;
      }
      // Each opening gets a new client over the same record, so calls from before and after a
      // restart form one list.
      return std::unique_ptr<SDK>(std::make_unique<FakeSDK>(s));
    };
    return c;
  }
  std::shared_ptr<Component> Make(Config c) {
    auto h = New(std::move(c));
    // The extra reference keeps the hub alive until TearDown has closed it, even after the test's
    // own pointer is gone.
    hubs_.push_back(h);
    return h;
  }
  // Waits until every job queued so far has run.
  void Drain(const std::shared_ptr<Component>& h) { HubTestPeer::OnWorker(h, [](Hub&) {}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(log_mu_);
    return lines_;
  }
  void WriteStateFile(const std::string& text) {
    fs::create_directories(dir_);
    // The temporary stream is closed at the end of the statement, so a hub made next reads the
    // whole file.
    std::ofstream(dir_ / "state.json") << text;
  }
  std::string ReadStateFile() {
    std::ifstream in(dir_ / "state.json");
    // A missing file reads as empty text, so a search in it finds nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  // Declared before clock_, which is built on it. Advancing base_ drives the hub's timers, while
  // clock_.AdvanceWall moves the wall time alone.
  FakeClock base_;
  FakeHubClock clock_{base_};
  std::shared_ptr<FakeSDK::Shared> sdk_ = std::make_shared<FakeSDK::Shared>();
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: these references go before the clocks and log lines that
  // the hubs point to.
  std::vector<std::shared_ptr<Component>> hubs_;
};

// Pins the exact text of the state file, member names and order included, because files already on
// disk must still load after a change here.
TEST(StateFile, GoldenFullAndEmpty) {
  State empty;
  // Empty members are left out; "started" and "countries" are written even at their defaults.
  EXPECT_EQ(EncodeState(empty), R"({"started":false,"countries":{"set":false}})");

  State s;
  s.install = "0123456789abcdef0123456789abcdef";
  s.started = true;
  s.locale = "de-de";
  s.once = {{"first_open_ip_a", true}};
  s.event_names = {{"first_open", true}, {"screen_view", true}};
  s.claims = {{"ip", "ffffffffffffffffffffffffffffffff"}};
  // With the flag, the reached mark and a day bucket all set, the nested layout of a series is
  // covered too.
  s.series["report_online"] = Series{.first_sent = true, .reached = true, .buckets = {{"2026-01-05", 3600}}};
  s.countries = {.set = true, .first_country = "DE", .first_source = "ip", .real_country = "FR", .real_source = "sim"};
  s.connected_seconds = 42;
  s.counts_usage = true;
  s.device = {{"report_device_awake", 7}};
  s.first_connect = "connected";
  const std::string golden =
      R"({"install":"0123456789abcdef0123456789abcdef","started":true,"locale":"de-de",)"
      R"("once":{"first_open_ip_a":true},"eventNames":{"first_open":true,"screen_view":true},)"
      R"("claims":{"ip":"ffffffffffffffffffffffffffffffff"},)"
      R"("series":{"report_online":{"firstSent":true,"reached":true,"buckets":[{"day":"2026-01-05","seconds":3600}]}},)"
      R"("countries":{"set":true,"firstCountry":"DE","firstSource":"ip","realCountry":"FR","realSource":"sim"},)"
      R"("connectedSeconds":42,"countsUsage":true,"device":{"report_device_awake":7},"firstConnect":"connected"})";
  EXPECT_EQ(EncodeState(s), golden);
  State back;
  ASSERT_TRUE(DecodeState(golden, back).ok());
  // Decoding the golden text has to give back an equal state, so a field that is written but not
  // read would fail here.
  EXPECT_EQ(back, s);
}

// One wrong type anywhere rejects the whole document, and the state passed in keeps what it had.
TEST(StateFile, WrongTypesAndNonObjectsDiscardTheFile) {
  // The cases cover cut-off text, top-level values that are no object, and wrong types at several
  // depths: a number for a flag, 1.5 for whole seconds, text for a count. The last one holds two
  // documents in a row.
  const char* bad[] = {
      "{",
      "null",
      "[]",
      "\"x\"",
      R"({"started":"yes"})",
      R"({"once":{"a":1}})",
      R"({"series":{"report_online":{"buckets":[{"day":"d","seconds":1.5}]}}})",
      R"({"countries":{"set":true,"realCountry":5}})",
      R"({"connectedSeconds":"5"})",
      R"({"install":"a"} {"install":"b"})",
  };
  for (const char* doc : bad) {
    State s;
    // A value set beforehand shows that a failed decode leaves no partial result, even where the
    // bad member comes after good ones.
    s.install = "kept";
    EXPECT_FALSE(DecodeState(doc, s).ok()) << doc;
    EXPECT_EQ(s.install, "kept") << doc;
  }
  State s;
  // Unknown members are skipped, at the top level and inside "countries", so a file that carries
  // extra data still loads.
  ASSERT_TRUE(DecodeState(R"({"install":"x","future":[1,2],"countries":{"set":true,"other":1}})", s).ok());
  EXPECT_EQ(s.install, "x");
  EXPECT_TRUE(s.countries.set);
}

TEST(ProductVersion, FirstThreeParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.9.0", "1.0.9"}, {"1.0.9", "1.0.9"}, {"2.1", "2.1"}, {"3", "3"}, {"1.2.3.4.5", "1.2.3"}, {"", ""}};
  // Anything past the third part is cut, so "1.2.3.4.5" gives "1.2.3". Shorter versions are not
  // padded, and empty stays empty.
  for (auto [in, want] : cases) EXPECT_EQ(productVersion(in), want) << in;
}

// Runs once with no file and once with a file cut off after its first brace. Both must end in the
// same kind of new state, saved during the load.
TEST_F(HubTest, MissingOrBrokenStateStartsEmptyWithANewIdentifierWrittenAtOnce) {
  for (bool broken : {false, true}) {
    if (broken) WriteStateFile("{");
    auto h = Make(BaseConfig());
    Drain(h);
    const State s = HubTestPeer::Of(h).Snapshot();
    // The identifier is 32 lower-case hexadecimal digits.
    EXPECT_EQ(s.install.size(), 32u);
    EXPECT_EQ(s.install.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Nothing has closed the hub yet, so this shows that the new identifier is saved by the load
    // itself. Otherwise a crash would lose it and the next start would make another.
    EXPECT_EQ(ReadStateFile(), EncodeState(s));
    struct stat st{};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // In the broken round the test created the directory itself, so its mode says nothing about
    // the hub.
    if (!broken) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);  // made by the hub
    }
    ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
    // Checked in both rounds: the broken file was written by a plain stream, and replacing it must
    // still leave a file that only its owner can read.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(h->Close(Context::Background()).ok());
    fs::remove_all(dir_);
  }
  const auto lines = Lines();
  // Only the broken file is reported; a missing one is a normal first start and logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("analytics: state unreadable, starting empty: ")) << lines[0];
  EXPECT_TRUE(sdk_->Calls().empty());  // never started: the client stays closed
}

TEST_F(HubTest, EarlierConnectionsAreMarkedEarlierAndWritten) {
  // There are connected seconds but no firstConnect member. The hub concludes that a connection
  // was made before it kept that mark.
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","connectedSeconds":5})");
  auto h = Make(BaseConfig());
  Drain(h);
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().first_connect, "earlier");
  EXPECT_NE(ReadStateFile().find(R"("firstConnect":"earlier")"), std::string::npos);

  fs::remove_all(dir_);
  // The other sign of an earlier connection: a series whose first event was sent, even without any
  // connected seconds.
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","series":{"report_online_native_ma":{"firstSent":true}}})");
  auto h2 = Make(BaseConfig());
  Drain(h2);
  EXPECT_EQ(HubTestPeer::Of(h2).Snapshot().first_connect, "earlier");
}

// Fixes what the hub hands to the measurement client, since the client takes these values once, at
// opening.
TEST_F(HubTest, StartedStateOpensAtLoadWithTheExactOptions) {
  // The locale is stored in mixed case and expected in lower case, "de-at", in the options below.
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true,"locale":"DE-at"})");
  Config c = BaseConfig();
  c.endpoint = "https://127.0.0.1:1";
  c.debug = true;
  auto h = Make(std::move(c));
  Drain(h);
  std::vector<SDKOptions> opened;
  {
    std::lock_guard lock(sdk_->mu);
    opened = sdk_->opened;
  }
  ASSERT_EQ(opened.size(), 1u);
  const SDKOptions& o = opened[0];
  EXPECT_EQ(o.app_id, "1:2:ios:3");
  EXPECT_EQ(o.bundle_id, "com.norvale.windows");
  EXPECT_EQ(o.app_version, "1.0.9");
  // The client gets a directory of its own beneath the hub's, apart from state.json.
  EXPECT_EQ(o.dir, (dir_ / "sdk").string());
  EXPECT_EQ(o.endpoint, "https://127.0.0.1:1");
  EXPECT_TRUE(o.debug);
  EXPECT_EQ(o.device_platform, "macos");
  EXPECT_EQ(o.device_locale, "de-at");
  EXPECT_EQ(o.screen_class, "MainWindow");
  EXPECT_EQ(o.bulk_events, (std::vector<std::string>{"report_online", "report_online_ma", "report_online_native",
                                                      "report_online_native_ma", "report_device_awake",
                                                      "report_device_online"}));
  // No countries were reported, so the system name is the one initial property.
  EXPECT_EQ(o.user_properties, (std::map<std::string, std::string>{{"os_name", "Windows 10 22H2"}}));
  ASSERT_TRUE(o.log);
  // Levels 1 and 0 both reach the hub's log with the same prefix, and the level itself is not
  // shown.
  o.log(1, "queue full");
  o.log(0, "uploaded 3");
  const auto lines = Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"analytics sdk: queue full", "analytics sdk: uploaded 3"}));
}

// The state becomes started only after an activating open has succeeded, so a failed one can be
// tried again.
TEST_F(HubTest, FirstActivatingOpenSetsStartedAndFailuresRetry) {
  sdk_->open_error = Error::New("disk on fire");
  auto h = Make(BaseConfig());
  Drain(h);
  h->UncleanExit("crash");  // a service event: nothing opens before a screen talked
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Open(hub, true); });
  // The open failed, so the state must not claim a start; otherwise the next load would open the
  // client by itself.
  EXPECT_FALSE(HubTestPeer::Of(h).Snapshot().started);
  {
    std::lock_guard lock(sdk_->mu);
    // One attempt in all, the activating one: the unclean exit before it did not try to open
    // anything.
    EXPECT_EQ(sdk_->opened.size(), 1u);
    sdk_->open_error = {};
  }
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Open(hub, true); });
  const State s = HubTestPeer::Of(h).Snapshot();
  EXPECT_TRUE(s.started);
  // Set when the client was opened for the first time on a new state. The uninstall test loads a
  // state with this flag and expects the connected seconds in its report.
  EXPECT_TRUE(s.counts_usage);
  EXPECT_NE(ReadStateFile().find(R"("started":true)"), std::string::npos);
  h->UncleanExit("killed");
  Drain(h);
  // Only "killed" arrives. The earlier "crash" was let go, not kept for the time when the client
  // opens.
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{"LogEvent:service_unclean_exit cause=killed first_country_source=unknown real_country_source=unknown"}));
  const auto lines = Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"analytics: open the SDK: disk on fire"}));
}

// Walks Handle through its answers over a hub's life: busy before the load, normal replies,
// stopping after Close, and not configured without an app id.
TEST_F(HubTest, HandleGateAndInstall) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Config c = BaseConfig();
  // The load hook runs on the worker, so blocking it keeps the hub in the state before loading for
  // as long as the test needs.
  c.load = [gate](const std::string& dir, const LogSink& log) {
    gate.wait();
    return LoadState(dir, log);
  };
  auto h = Make(std::move(c));
  const Context ctx = Context::Background();
  // Before the load job: busy.
  auto r = h->Handle(ctx, R"({"op":"install"})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsBusy(r.error()));
  // The answer is the same as for a full queue, so a screen needs just one rule for both: retry
  // later.
  EXPECT_EQ(r.error().text(), "analytics work queue is full; retry later");
  release.set_value();
  Drain(h);

  struct Case {
    const char* params;
    const char* error;  // empty: success
  };
  // An extra member is refused even with a valid op, and the error is compared as a substring, so
  // only the telling part is fixed here.
  const Case cases[] = {
      {R"({"op":"install"})", ""},
      {R"({"op":"install","x":1})", "unknown JSON member"},
      {R"({"op":"fly"})", R"(unknown analytics op "fly")"},
      {"[1]", "analytics request is a JSON array, not an object"},
  };
  for (const Case& tc : cases) {
    auto got = h->Handle(ctx, tc.params);
    if (*tc.error == 0) {
      ASSERT_TRUE(got.ok()) << tc.params << ": " << got.error().text();
      // The reply must carry the identifier the hub holds in memory, which the load has just
      // created.
      EXPECT_EQ((*got)["install"], HubTestPeer::Of(h).Snapshot().install);
    } else {
      ASSERT_FALSE(got.ok()) << tc.params;
      EXPECT_NE(got.error().text().find(tc.error), std::string::npos) << got.error().text();
    }
  }
  ASSERT_TRUE(h->Close(ctx).ok());
  auto after = h->Handle(ctx, R"({"op":"install"})");
  ASSERT_FALSE(after.ok());
  // After Close the error is a different one from busy, so a caller can tell that a retry is
  // pointless.
  EXPECT_TRUE(Is(after.error(), ErrStopping));

  Config off = BaseConfig();
  // Without an app id the hub still loads and answers, but with an error that says it is not set
  // up.
  off.app_id.clear();
  auto h2 = Make(std::move(off));
  Drain(h2);
  auto nc = h2->Handle(ctx, R"({"op":"install"})");
  ASSERT_FALSE(nc.ok());
  EXPECT_TRUE(Is(nc.error(), ErrNotConfigured));
}

// A full queue is reported to the screens, whose caller can retry, while service events have no
// one to tell and are counted.
TEST_F(HubTest, FullQueueBusiesScreensAndCountsServiceJobs) {
  auto h = Make(BaseConfig());  // queue 0: 256
  Drain(h);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  ASSERT_TRUE(HubTestPeer::PutService(h, [&] {
    held.set_value();
    gate.wait();
  }));
  // Waits until the blocking job has left the queue. Were it still queued, it would take one of
  // the 256 places and the loop below would fail at its last job.
  held.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(HubTestPeer::PutService(h, [&] { ++ran; })) << i;
  // Refused jobs would add 1000 each, so a total of exactly 256 proves that the accepted ones ran
  // and the refused ones did not.
  Error busy = HubTestPeer::PutScreens(h, [&] { ran += 1000; });
  EXPECT_TRUE(IsBusy(busy));
  EXPECT_FALSE(HubTestPeer::PutService(h, [&] { ran += 1000; }));
  h->UncleanExit("crash");  // dropped and counted too
  release.set_value();
  Drain(h);
  EXPECT_EQ(ran.load(), 256);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Two are counted, the refused service job and the unclean exit. The refused screens job is not,
  // since its caller got an error.
  EXPECT_EQ(lines[0], "analytics: work queue full; service events dropped: 2");
}

// Follows a once key through a failed save, a failed log and a success. The key may stay taken
// only if the event was really logged; otherwise it would be lost for good.
TEST_F(HubTest, OnceKeyIsFreedWhenPersistOrLogFails) {
  bool fail_write = false;
  std::mutex mu;
  Config c = BaseConfig();
  // The writer uses locals of this test by reference, so the hub has to be closed before they go
  // away.
  c.write = [&](const std::string& dir, std::string_view data) -> Error {
    std::lock_guard lock(mu);
    if (fail_write) return Error::New("disk full");
    return WriteState(dir, data);
  };
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true})");
  auto h = Make(std::move(c));
  Drain(h);
  const Context ctx = Context::Background();
  // The screens' once events: accepted at once, logged (or not) by their job.
  auto once = [&](const std::string& key) {
    // The event and its once key share one name. "logged" in the reply means accepted; whether the
    // event reached the client is known only after the drain.
    auto reply = h->Handle(ctx, R"({"op":"event","name":")" + key + R"(","once":")" + key + R"("})");
    Drain(h);
    return reply.ok() && (*reply)["logged"] == true;
  };

  {
    std::lock_guard lock(mu);
    fail_write = true;
  }
  EXPECT_TRUE(once("first_open_ip_a"));
  // The request was accepted, but its mark could not be saved, so the job gave the key back
  // instead of logging the event.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().once.count("first_open_ip_a"), 0u);
  {
    std::lock_guard lock(mu);
    fail_write = false;
  }
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->fail["LogEvent"] = Error::New("refused");
  }
  EXPECT_TRUE(once("first_open_ip_b"));
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().once.count("first_open_ip_b"), 0u);
  // This time the mark had reached the disk before the client refused the event, so taking it back
  // needs a second save. With no keys left, the member is omitted altogether.
  EXPECT_EQ(ReadStateFile().find(R"("once")"), std::string::npos);  // written again without it
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->fail.clear();
  }
  // The key was freed, so the same event is accepted again, and now the client takes it.
  EXPECT_TRUE(once("first_open_ip_b"));
  EXPECT_FALSE(once("first_open_ip_b"));  // logged: the repeat is refused and logs nothing
  EXPECT_NE(ReadStateFile().find(R"("once":{"first_open_ip_b":true})"), std::string::npos);

  // The save fails twice for the first key, once when marking it and once when taking the mark
  // back. For the second key the saves work and the client's own error is logged.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "analytics: save state: disk full",
                         "analytics: save state: disk full",
                         "analytics: first_open_ip_a was not logged; its once key is free again",
                         "analytics: first_open_ip_b: refused",
                         "analytics: first_open_ip_b was not logged; its once key is free again",
                     }));
  auto calls = sdk_->Calls();
  // One call was refused and one succeeded. The repeat after that added none.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "LogEvent:first_open_ip_b" + kNoCountries), 2);
  EXPECT_TRUE(h->Close(Context::Background()).ok());  // its final save still uses the writer above
}

// Any local user may call the pipe: the event names and once keys it can add
// are bounded, what is stored stays, and the bounds hold across restarts.
TEST_F(HubTest, ScreensNamesAndOnceKeysAreBounded) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing, so they convert to it.
    std::string (*request)(std::size_t i);  // the i-th new name or key
    std::size_t limit;
    std::string refusal;  // for request(limit)
  };
  // Counting starts at 0, so e0 to e999 fill the 1000 places and e1000 is the first one refused.
  // The second case keeps the event name fixed at "e", so there only the once keys grow.
  const Case cases[] = {
      {.name = "event names",
       .request = [](std::size_t i) { return R"({"op":"event","name":"e)" + std::to_string(i) + R"("})"; },
       .limit = kMaxEventNames,
       .refusal = "event \"e1000\" would pass the limit of 1000 event names"},
      {.name = "once keys",
       .request = [](std::size_t i) { return R"({"op":"event","name":"e","once":"k)" + std::to_string(i) + R"("})"; },
       .limit = kMaxOnceKeys,
       .refusal = "once key \"k1000\" would pass the limit of 1000 once keys"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true})");
    const Context ctx = Context::Background();
    std::size_t logged = 0;
    for (int run = 0; run < 2; ++run) {
      Config c = BaseConfig();
      // Every new name or key is saved; a disk that takes the file only once
      // the hub has closed keeps a thousand saves quick.
      auto saved = std::make_shared<std::string>();
      c.write = [saved](const std::string&, std::string_view data) {
        // The worker fills this text and the test reads it only after Close, so it needs no lock.
        saved->assign(data);
        return Error();
      };
      auto h = Make(std::move(c));
      Drain(h);
      // The first run fills up to the bound; after a restart the bound still holds.
      for (std::size_t i = 0; run == 0 && i < tc.limit; ++i) {
        auto reply = h->Handle(ctx, tc.request(i));
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().text();
        // Draining after each hundred keeps the queue, which holds 256 jobs by default, from
        // filling up; a full one would answer busy and fail the loop.
        if (i % 100 == 99) Drain(h);
      }
      Drain(h);
      auto refused = h->Handle(ctx, tc.request(tc.limit));
      ASSERT_FALSE(refused.ok());
      // In the second run this comes from the reloaded state alone, since nothing new was added in
      // that run.
      EXPECT_EQ(refused.error().text(), tc.refusal);
      // What is known already is still accepted.
      auto known = h->Handle(ctx, R"({"op":"event","name":"e0"})");
      // In the once-keys case "e0" is a new name, but the names are far below their own limit
      // there, so it passes too.
      ASSERT_TRUE(known.ok()) << known.error().text();
      Drain(h);
      ASSERT_TRUE(h->Close(ctx).ok());
      // Puts the saved text where the next run's hub will load it.
      WriteStateFile(*saved);
      State st;
      // An Error is true when something failed, so this asserts a successful decode.
      ASSERT_FALSE(DecodeState(*saved, st));
      // Each case fills one of the two maps, and the larger one is the one under test. Exactly the
      // limit shows that nothing was lost and nothing was added by the refused request.
      EXPECT_EQ(std::max(st.event_names.size(), st.once.size()), tc.limit);
      // The call record grows over both runs, so it is counted afresh; the value left after the
      // second run covers both.
      logged = 0;
      for (const auto& call : sdk_->Calls()) logged += call.starts_with("LogEvent:") ? 1 : 0;
    }
    // The limit comes from the first run, and the two more are the "e0" event sent once in each
    // run.
    EXPECT_EQ(logged, tc.limit + 2);  // every accepted event, and nothing refused
    {
      std::lock_guard lock(sdk_->mu);
      sdk_->calls.clear();
    }
  }
}

// A state written before the bounds (or by hand) may hold more than they
// allow: it is kept whole, and only new names and keys are refused.
TEST_F(HubTest, StoredNamesBeyondTheBoundsAreKept) {
  std::string names, keys;
  // Makes e0 to e1004 and k0 to k1004, five more of each than the limit allows.
  for (std::size_t i = 0; i < kMaxEventNames + 5; ++i) {
    names += (i ? "," : "") + ("\"e" + std::to_string(i) + "\":true");
    keys += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":true");
  }
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true,"eventNames":{)" + names +
                 R"(},"once":{)" + keys + "}}");
  auto h = Make(BaseConfig());
  Drain(h);
  const Context ctx = Context::Background();
  EXPECT_FALSE(h->Handle(ctx, R"({"op":"event","name":"fresh"})").ok());
  // The event name is known here, so the refusal comes from the new once key.
  EXPECT_FALSE(h->Handle(ctx, R"({"op":"event","name":"e1","once":"fresh"})").ok());
  // Stored past the thousandth place, yet known, so it is accepted. The limit applies to adding,
  // not to what is there.
  EXPECT_TRUE(h->Handle(ctx, R"({"op":"event","name":"e1003"})").ok());
  auto repeat = h->Handle(ctx, R"({"op":"event","name":"e1","once":"k1004"})");
  ASSERT_TRUE(repeat.ok());
  // A stored key is an ordinary repeat: the request succeeds and says that nothing was logged,
  // unlike a new key, which is an error.
  EXPECT_EQ((*repeat)["logged"], false);
  ASSERT_TRUE(h->Close(ctx).ok());
  const State st = HubTestPeer::Of(h).Snapshot();
  // Neither loading, nor requests, nor closing trims the stored sets.
  EXPECT_EQ(st.event_names.size(), kMaxEventNames + 5);
  EXPECT_EQ(st.once.size(), kMaxOnceKeys + 5);
}

// The client is told about a change of visibility, not about each sync, and a call that failed
// does not count as told.
TEST_F(HubTest, VisibilityAndClose) {
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true})");
  auto h = Make(BaseConfig());
  Drain(h);
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->fail["Foreground"] = Error::New("no");
  }
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Sync(hub, true); });  // fails: tried again next time
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->fail.clear();
  }
  HubTestPeer::OnWorker(h, [](Hub& hub) {
    HubTestPeer::Sync(hub, true);
    HubTestPeer::Sync(hub, true);  // already told
  });
  // No drain is needed: the sync below is queued behind the job that Suspend adds, so they run in
  // this order.
  h->Suspend();
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Sync(hub, true); });
  ASSERT_TRUE(h->Close(Context::Background()).ok());  // the client's cancellation counts as success
  // A second Close succeeds and reaches the client no more, as the single Close entry below shows.
  EXPECT_TRUE(h->Close(Context::Background()).ok());
  // The first "Foreground" failed and the second is its retry; the third sync added nothing.
  // Suspend gives "Background", the next sync "Foreground" again, and Close sends a last
  // "Background" before it closes the client.
  EXPECT_EQ(sdk_->Calls(),
            (std::vector<std::string>{"Foreground", "Foreground", "Background", "Foreground", "Background",
                                      "Close:cancelled"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"analytics: visibility: no"}));
  h->UncleanExit("crash");  // refused after Close, never runs
}

// Close needs a place in the queue. With none free it waits, but no longer than its context
// allows.
TEST_F(HubTest, CloseWithAFullQueueReturnsTheContextsError) {
  Config c = BaseConfig();
  c.queue = 1;
  auto h = Make(std::move(c));
  Drain(h);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  ASSERT_TRUE(HubTestPeer::PutService(h, [&held, gate] {
    held.set_value();
    gate.wait();
  }));
  held.get_future().wait();
  // Takes the only place, so Close cannot queue its own work.
  ASSERT_TRUE(HubTestPeer::PutService(h, [] {}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling from another thread may come before Close starts to wait or during the wait; the
  // result is the same in both cases.
  std::thread canceller([&] { cancel(); });
  Error err = h->Close(ctx);
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  // The worker is still blocked here, so this second call returns at once and does not wait for
  // it.
  EXPECT_TRUE(h->Close(Context::Background()).ok());
  release.set_value();
  // The held job and the one queued behind it still run; then the worker ends.
  EXPECT_TRUE(HubTestPeer::WaitExited(h));
}

// The stored countries must reach three places: the options at opening, the user properties set
// later, and the parameters of an event.
TEST_F(HubTest, CountriesJoinOptionsEventsAndUserProperties) {
  // Only the real country is known. The first country stays empty, and its source is reported as
  // "unknown".
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true,)"
                 R"("countries":{"set":true,"realCountry":"FR","realSource":"ip"}})");
  auto h = Make(BaseConfig());
  Drain(h);
  {
    std::lock_guard lock(sdk_->mu);
    ASSERT_EQ(sdk_->opened.size(), 1u);
    // Only the non-empty properties are initial ones; the empty first country is not.
    EXPECT_EQ(sdk_->opened[0].user_properties, (std::map<std::string, std::string>{
                                                   {"country_source", "ip"},
                                                   {"first_country_source", "unknown"},
                                                   {"os_name", "Windows 10 22H2"},
                                                   {"real_country", "France"},
                                                   {"real_country_source", "ip"},
                                               }));
    // Fails each property that is set, but not the one that is cleared, because that is a
    // different operation.
    sdk_->fail["SetUserProperty"] = Error::New("refused");
  }
  HubTestPeer::OnWorker(h, [](Hub& hub) {
    HubTestPeer::ApplyUserProperties(hub);
    (void)HubTestPeer::Log(hub, "screen_event", {{"real_country", "Narnia"}, {"n", std::int64_t{2}}});
  });
  // Every property is tried although each set fails; the empty one is cleared.
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{
                               "SetUserProperty:country_source=ip",
                               "ClearUserProperty:first_country",
                               "SetUserProperty:first_country_source=unknown",
                               "SetUserProperty:real_country=France",
                               "SetUserProperty:real_country_source=ip",
                               "LogEvent:screen_event first_country_source=unknown n=2 real_country=France "
                               "real_country_source=ip",
                           }));
  // One line for each refused property. The refusals do not stop the event that follows.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "analytics: user property country_source: refused",
                         "analytics: user property first_country_source: refused",
                         "analytics: user property real_country: refused",
                         "analytics: user property real_country_source: refused",
                     }));
}

// Holds the worker until the returned promise is set.
std::promise<void> HoldWorker(const std::shared_ptr<Component>& h) {
  // The caller must keep the returned promise for as long as the worker should stay blocked.
  // Letting it go unset also frees the worker, because the gate then becomes ready.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Shared with the job, which may still be inside set_value when this function returns; a local
  // promise could be destroyed under it.
  auto held = std::make_shared<std::promise<void>>();
  auto ready = held->get_future();
  EXPECT_TRUE(HubTestPeer::PutService(h, [held, gate] {
    held->set_value();
    gate.wait();
  }));
  // After this the blocking job is out of the queue and running, so the whole queue is free for
  // the test to fill.
  ready.wait();
  return release;
}

// Notes a failure but returns an empty value instead of stopping, so it can be used inside an
// expression.
json::Value Ok(Result<json::Value> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : json::Value();
}

TEST_F(HubTest, ScreensEventsOnceKeysAndHeartbeatLimits) {
  std::vector<std::string> accepted;
  Config c = BaseConfig();
  // The hook receives the event's name, "first_open", and not the once key, "first_open_ip_t".
  c.once_accepted = [&](std::string_view name) { accepted.emplace_back(name); };
  auto h = Make(std::move(c));
  Drain(h);
  const Context ctx = Context::Background();
  const char* once = R"({"op":"event","name":"first_open","once":"first_open_ip_t","params":{"n":1}})";
  {
    std::promise<void> release = HoldWorker(h);
    // The worker is blocked, so the reply is given at acceptance, before the event is logged.
    EXPECT_EQ(Ok(h->Handle(ctx, once))["logged"], true);
    EXPECT_EQ(Ok(h->Handle(ctx, once))["logged"], false);  // marked at acceptance, before its job ran
    release.set_value();
  }
  Drain(h);
  // Once for the accepted request; the repeats do not call the hook.
  EXPECT_EQ(accepted, (std::vector<std::string>{"first_open"}));
  // The answer stays the same after the job has logged the event and saved the key.
  EXPECT_EQ(Ok(h->Handle(ctx, once))["logged"], false);
  EXPECT_NE(ReadStateFile().find(R"("once":{"first_open_ip_t":true})"), std::string::npos);

  // The screens' heartbeats: 569 s after an accepted one is too soon, 570 s is not;
  // a clock that went back is accepted.
  const char* beat = R"({"op":"event","name":"report_online"})";
  EXPECT_EQ(Ok(h->Handle(ctx, beat))["logged"], true);
  clock_.AdvanceWall(std::chrono::seconds(569));
  // Refused, and it does not restart the limit: one second later 570 s have passed since the last
  // accepted heartbeat, and the next is taken.
  EXPECT_EQ(Ok(h->Handle(ctx, beat))["logged"], false);
  EXPECT_EQ(Ok(h->Handle(ctx, R"({"op":"event","name":"report_online_ma"})"))["logged"], true);  // its own limit
  clock_.AdvanceWall(std::chrono::seconds(1));
  EXPECT_EQ(Ok(h->Handle(ctx, beat))["logged"], true);
  clock_.AdvanceWall(-std::chrono::seconds(10));
  // The clock now stands 10 s before the last accepted heartbeat. Waiting for it to catch up could
  // silence the screens for long after a clock change.
  EXPECT_EQ(Ok(h->Handle(ctx, beat))["logged"], true);
  // An event that is not a heartbeat has no such limit.
  EXPECT_EQ(Ok(h->Handle(ctx, R"({"op":"event","name":"other"})"))["logged"], true);
  Drain(h);
  const auto calls = sdk_->Calls();
  // The first screens' heartbeat marks the first connection, which pairs the
  // first-open key with its first-connect event.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "LogEvent:first_open first_country_source=unknown n=1 real_country_source=unknown",
                       "LogEvent:report_online_first" + kNoCountries,
                       "LogEvent:first_connect_ip_t" + kNoCountries,
                       "LogEvent:report_online" + kNoCountries,
                       "LogEvent:report_online_ma_first" + kNoCountries,
                       "LogEvent:report_online_ma" + kNoCountries,
                       "LogEvent:report_online" + kNoCountries,
                       "LogEvent:report_online" + kNoCountries,
                       "LogEvent:other" + kNoCountries,
                   }));
}

// A claim belongs to the first one who makes it, and the first country stays as first reported
// while the real one may change.
TEST_F(HubTest, ScreensClaimsAndCountries) {
  auto h = Make(BaseConfig());
  Drain(h);
  const Context ctx = Context::Background();
  const std::string a(32, 'a'), b(32, 'b');
  auto claim = [&](const std::string& who) {
    return Ok(h->Handle(ctx, R"({"op":"claim","family":"ip","claimant":")" + who + R"("})"))["claimed"];
  };
  // The second claimant is turned away, and the first one gets the same answer again, so a request
  // can be repeated without harm.
  EXPECT_EQ(claim(a), true);
  EXPECT_EQ(claim(b), false);
  EXPECT_EQ(claim(a), true);
  Drain(h);
  // The claim is on disk as well, so it holds after a restart.
  EXPECT_NE(ReadStateFile().find(R"("claims":{"ip":")" + a + "\"}"), std::string::npos);

  auto countries = [&](const char* first, const char* real) {
    // Doubled braces are literal ones for fmt; the single pairs take the two codes.
    return Ok(h->Handle(ctx, fmt::format(R"({{"op":"countries","first_country":"{}","first_country_source":"sim",)"
                                         R"("real_country":"{}","real_country_source":"ip"}})",
                                         first, real)));
  };
  countries("DE", "FR");
  Drain(h);
  countries("US", "IT");  // the first pair stays once set
  Drain(h);
  countries("US", "IT");  // unchanged: nothing persisted or applied
  Drain(h);
  // The second report said US and IT. The first country remains DE, and only the real one moved
  // from FR to IT.
  const CountryRecord want{.set = true, .first_country = "DE", .first_source = "sim", .real_country = "IT",
                           .real_source = "ip"};
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().countries, want);
  State saved;
  ASSERT_TRUE(DecodeState(ReadStateFile(), saved).ok());
  EXPECT_EQ(saved.countries, want);
  auto calls = sdk_->Calls();
  // The last report changed nothing, so Italy is set once. Germany is set twice because both
  // reports that changed something applied all the properties again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetUserProperty:real_country=Italy"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetUserProperty:first_country=Germany"), 2);
}

// A refusal must leave no trace, or the retry of a once event, a heartbeat or a claim would be
// taken for a repeat.
TEST_F(HubTest, ScreensFullQueueIsBusyAndChangesNothing) {
  Config c = BaseConfig();
  c.queue = 1;
  int accepted = 0;
  c.once_accepted = [&](std::string_view) { ++accepted; };
  auto h = Make(std::move(c));
  Drain(h);
  const Context ctx = Context::Background();
  std::promise<void> release = HoldWorker(h);
  ASSERT_TRUE(HubTestPeer::PutService(h, [] {}));  // the queue is full
  // One request of each kind that needs a job: a once event, a heartbeat, a claim, a visibility
  // report and a countries report.
  const std::string requests[] = {
      R"({"op":"event","name":"a","once":"k"})",
      R"({"op":"event","name":"report_online"})",
      R"({"op":"claim","family":"ip","claimant":")" + std::string(32, 'a') + R"("})",
      R"({"op":"visible","instance":"window-1","shown":true,"locale":"de"})",
      R"({"op":"countries","first_country":"DE","first_country_source":"sim","real_country":"","real_country_source":"unknown"})",
  };
  const State before = HubTestPeer::Of(h).Snapshot();
  for (const std::string& r : requests) {
    auto got = h->Handle(ctx, r);
    ASSERT_FALSE(got.ok()) << r;
    EXPECT_TRUE(IsBusy(got.error())) << r;
  }
  // Covers the once key, the claim, the locale and the countries together by comparing whole
  // states.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot(), before);
  EXPECT_EQ(accepted, 0);
  release.set_value();
  Drain(h);
  // Nothing was recorded: the same requests are accepted now.
  EXPECT_EQ(Ok(h->Handle(ctx, requests[0]))["logged"], true);
  // The queue holds a single job, so each request has to run before the next can be accepted.
  Drain(h);
  // Accepted at once, so the refused heartbeat did not start the limit between heartbeats.
  EXPECT_EQ(Ok(h->Handle(ctx, requests[1]))["logged"], true);
  Drain(h);
  EXPECT_EQ(Ok(h->Handle(ctx, requests[2]))["claimed"], true);
}

TEST_F(HubTest, ScreensWindowsExpireAndSuspendHidesThem) {
  auto h = Make(BaseConfig());
  Drain(h);
  const Context ctx = Context::Background();
  Ok(h->Handle(ctx, R"({"op":"visible","instance":"window-1","shown":true,"locale":"PT-br"})"));
  Drain(h);
  // A new window counts as a new screen and is announced before the client is told it is in front.
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{"NewScreen", "Foreground"}));
  {
    std::lock_guard lock(sdk_->mu);
    EXPECT_EQ(sdk_->opened.at(0).device_locale, "pt-br");  // persisted before the open
  }
  // A second window hidden while the first is shown: still shown for its job.
  Ok(h->Handle(ctx, R"({"op":"visible","instance":"window-2","shown":false})"));
  Drain(h);
  // The screens go silent: within 120 s the client hears background.
  for (int i = 0; i < 4; ++i) {
    // Four steps of 30 s make 120 s. Draining after each lets the job of one sweep run before the
    // next one is due.
    base_.Advance(std::chrono::seconds(30));
    Drain(h);
  }
  auto calls = sdk_->Calls();
  // The second window added a new screen but no "Background", since the first was still shown.
  // That comes once the silent window has expired, and just once.
  EXPECT_EQ(calls, (std::vector<std::string>{"NewScreen", "Foreground", "NewScreen", "Background"}));

  // A known instance is no new screen; Suspend hides every window at once.
  Ok(h->Handle(ctx, R"({"op":"visible","instance":"window-1","shown":true})"));
  Drain(h);
  h->Suspend();
  Drain(h);
  calls = sdk_->Calls();
  // Skips the four calls checked above. There is no "NewScreen" among the rest, as window-1 was
  // known from before.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{"Foreground", "Background"}));
  // The later reports carried no locale, which leaves the stored one as it was.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().locale, "pt-br");
}

TEST(Campaign, OnceKeyAndOutcomeFile) {
  // The key is stored in state files, so its exact value is fixed: a change in how it is computed
  // would let campaigns already logged be logged again.
  EXPECT_EQ(campaignOnceKey("referral", {{"source", "invite"}, {"medium", "referral"}}),
            "campaign_details_dd58cb1113f4aa42");
  const std::string base = campaignOnceKey("paid", {{"source", "s"}, {"medium", "m"}});
  // 17 characters of "campaign_details_" and 16 hexadecimal digits.
  EXPECT_EQ(base.size(), 33u);
  // A present parameter that is no text adds only its zero byte, as an absent one does.
  EXPECT_EQ(campaignOnceKey("paid", {{"source", "s"}, {"medium", "m"}, {"campaign", std::int64_t{5}}}),
            campaignOnceKey("paid", {{"source", "s"}, {"medium", "m"}, {"campaign", ""}}));
  EXPECT_EQ(campaignOnceKey("paid", {{"source", "s"}, {"medium", "m"}, {"campaign", std::int64_t{5}}}), base);
  // A campaign name given as text is part of the key, unlike the number above.
  EXPECT_NE(campaignOnceKey("paid", {{"source", "s"}, {"medium", "m"}, {"campaign", "c"}}), base);
  // The parameters are the same and only the kind differs, so the kind is part of the key too.
  EXPECT_NE(campaignOnceKey("referral", {{"source", "s"}, {"medium", "m"}}), base);
  // A parameter the key does not use changes nothing.
  EXPECT_EQ(campaignOnceKey("paid", {{"source", "s"}, {"medium", "m"}, {"other", "x"}}), base);

  const fs::path dir = fs::path(::testing::TempDir()) / ("outcome-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "installer_handoff.json").string();
  struct Case {
    const char* file;  // null: no file
    const char* want;
  };
  // An outcome is passed on only if it is one of the known words. A missing file, broken JSON, a
  // wrong type or an unknown word all read as empty, and members besides the outcome are ignored.
  const Case cases[] = {
      {nullptr, ""},
      {"{\"outcome\":\"mark_of_the_web\"}\n", "mark_of_the_web"},
      {R"({"outcome":"no_marker","later":1})", "no_marker"},
      {R"({"outcome":"carrier_pigeon"})", ""},
      {R"({"outcome":5})", ""},
      {"not json", ""},
  };
  for (const Case& tc : cases) {
    // Removed for each case, so the first one really finds no file.
    fs::remove(path);
    if (tc.file) std::ofstream(path) << tc.file;
    EXPECT_EQ(ReadOutcome(path), tc.want) << (tc.file ? tc.file : "no file");
  }
  // Valid JSON, but the 71,680 characters of padding take the file past the size that is read.
  std::ofstream(path) << R"({"outcome":"unknown","pad":")" << std::string(70 * 1024, 'x') << "\"}";
  EXPECT_EQ(ReadOutcome(path), "");  // over the bound
  fs::remove_all(dir);
}

// A campaign is logged once for each distinct key and looked at again when the touch changes; the
// installer's outcome is logged once, when the client opens.
TEST_F(HubTest, CampaignAndHandoffEventsAreLoggedOnceAfterAnOpening) {
  std::mutex mu;
  bool present = true;
  Params campaign{{"source", "invite"}, {"medium", "referral"}};
  std::string outcome = "carrier_pigeon";  // not a known word: nothing is logged
  Config c = BaseConfig();
  // The hub calls these hooks from its own thread while the test changes the values, hence the
  // lock.
  c.campaign_details = [&](std::string& kind, Params& params) {
    std::lock_guard lock(mu);
    kind = "referral";
    params = campaign;
    return present;
  };
  // Plays the part of the real reader, which turns an unknown word into empty text.
  c.installer_handoff = [&] {
    std::lock_guard lock(mu);
    return outcome == "carrier_pigeon" ? std::string() : outcome;
  };
  auto h = Make(std::move(c));
  Drain(h);
  // The client was never started: a touch change logs nothing yet.
  h->TouchChanged();
  Drain(h);
  EXPECT_TRUE(sdk_->Calls().empty());
  // The first opening logs the campaign; the hand-off has no outcome yet.
  Ok(h->Handle(Context::Background(), R"({"op":"countries","first_country":"","first_country_source":"unknown",)"
                                       R"("real_country":"","real_country_source":"unknown"})"));
  Drain(h);
  // Leaves out user properties and visibility, which are sent to the same client.
  auto Logged = [&] {
    std::vector<std::string> out;
    for (auto& call : sdk_->Calls()) {
      if (call.starts_with("LogEvent:")) out.push_back(call);
    }
    return out;
  };
  const std::string logged = "LogEvent:campaign_details first_country_source=unknown medium=referral "
                             "real_country_source=unknown source=invite";
  EXPECT_EQ(Logged(), (std::vector<std::string>{logged}));
  EXPECT_TRUE(HubTestPeer::Of(h).Snapshot().once.contains("campaign_details_dd58cb1113f4aa42"));
  // With no outcome to report the key is not taken, so a later opening can still log it.
  EXPECT_FALSE(HubTestPeer::Of(h).Snapshot().once.contains("installer_handoff"));
  // The same campaign again: nothing; one that gains a campaign_id: logged again.
  h->TouchChanged();
  Drain(h);
  EXPECT_EQ(Logged().size(), 1u);
  {
    std::lock_guard lock(mu);
    // The campaign id is part of the key, so the same campaign with an id counts as a new one.
    campaign["campaign_id"] = "c-7";
    outcome = "signature_tag";
  }
  h->TouchChanged();
  Drain(h);
  // The second campaign event is the only new one. The outcome is known by now, but a touch change
  // does not look at it.
  EXPECT_EQ(Logged().size(), 2u);
  EXPECT_EQ(Logged().back().rfind("LogEvent:campaign_details campaign_id=c-7", 0), 0u);
  // Both are campaign keys, one without the id and one with it.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().once.size(), 2u);
  // A hub over the same state opens at load: the hand-off is logged once, the campaigns not again.
  ASSERT_TRUE(h->Close(Context::Background()).ok());
  sdk_->calls.clear();
  Config again = BaseConfig();
  again.campaign_details = [&](std::string& kind, Params& params) {
    std::lock_guard lock(mu);
    kind = "referral";
    params = campaign;
    return present;
  };
  again.installer_handoff = [&] {
    std::lock_guard lock(mu);
    return outcome;
  };
  auto h2 = Make(std::move(again));
  Drain(h2);
  h2->TouchChanged();
  Drain(h2);
  // Both campaign keys came from the saved state, so neither the opening nor the touch change
  // logged one again.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"LogEvent:installer_handoff first_country_source=unknown "
                                                     "outcome=signature_tag real_country_source=unknown"}));
}

// A dropped sweep must not count as done, or the client would believe a window is still shown
// after it has expired.
TEST_F(HubTest, ASweepWhoseJobIsDroppedTriesAgain) {
  Config c = BaseConfig();
  // With a single place, one waiting job is enough to have the sweep's job refused.
  c.queue = 1;
  auto h = Make(std::move(c));
  Drain(h);
  Ok(h->Handle(Context::Background(), R"({"op":"visible","instance":"window-1","shown":true})"));
  Drain(h);
  {
    std::promise<void> release = HoldWorker(h);
    ASSERT_TRUE(HubTestPeer::PutService(h, [] {}));  // full
    for (int i = 0; i < 3; ++i) base_.Advance(std::chrono::seconds(30));  // the window expires; its job is dropped
    release.set_value();
  }
  Drain(h);
  // The window has expired by now, but the client has not heard of it, because the jobs that would
  // have told it were dropped.
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{"NewScreen", "Foreground"}));
  // The next sweep finds room and makes up for the dropped ones.
  base_.Advance(std::chrono::seconds(30));
  Drain(h);
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{"NewScreen", "Foreground", "Background"}));
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // Three steps of 30 s passed with the queue full, and each cost one job.
  EXPECT_EQ(lines[0], "analytics: work queue full; service events dropped: 3");
}

TEST(ServiceEvents, SeriesAndTimestamps) {
  using namespace std::chrono;
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  // Noon keeps the times well away from the change of day, which decides the bucket a credit goes
  // to.
  const auto noon = [](int y, unsigned m, unsigned d) {
    return WallTime(sys_days{year{y} / month{m} / std::chrono::day{d}} + hours(12));
  };
  struct Case {
    const char* name;
    std::vector<Bucket> buckets;
    WallTime now;
    seconds credit;
    bool reached;
    // The buckets expected afterwards; they are empty once the goal is reached, as they have no
    // further use.
    std::vector<Bucket> after;
  };
  // In the first case 30000 + 5400 + 600 = 36000 s, the ten hours. A day later 2026-01-01 is
  // outside the seven days, so 5400 + 600 = 6000 s remain. The largest count must not wrap to a
  // negative one, and the smallest must not wrap to a positive one.
  const Case cases[] = {
      {"ten hours within the window", {{"2026-01-01", 30000}, {"2026-01-07", 5400}}, noon(2026, 1, 7), seconds(600), true,
       {}},
      {"the oldest day has left the window", {{"2026-01-01", 30000}, {"2026-01-07", 5400}}, noon(2026, 1, 8),
       seconds(600), false, {{"2026-01-07", 5400}, {"2026-01-08", 600}}},
      {"a new day is appended", {}, noon(2026, 3, 1), seconds(600), false, {{"2026-03-01", 600}}},
      {"whole seconds only", {{"2026-03-01", 10}}, noon(2026, 3, 1), seconds(1), false, {{"2026-03-01", 11}}},
      // Stored values from a damaged or hand-edited file hold at the bounds.
      {"a day at the largest count", {{"2026-03-01", kMost}}, noon(2026, 3, 1), seconds(600), true, {}},
      {"days whose sum passes the largest count", {{"2026-02-28", kMost}, {"2026-03-01", kMost - 1}},
       noon(2026, 3, 1), seconds(0), true, {}},
      {"days whose sum passes the smallest count", {{"2026-02-28", kLeast}, {"2026-03-01", kLeast}},
       noon(2026, 3, 1), seconds(600), false, {{"2026-02-28", kLeast}, {"2026-03-01", kLeast + 600}}},
  };
  for (const Case& tc : cases) {
    Series s{.buckets = tc.buckets};
    // The call that reaches the goal returns true, which is the moment for the one event that
    // marks it.
    EXPECT_EQ(AddToSeries(s, tc.now, tc.credit), tc.reached) << tc.name;
    EXPECT_EQ(s.reached, tc.reached) << tc.name;
    EXPECT_EQ(s.buckets, tc.after) << tc.name;
  }
  Series done{.reached = true};
  // Ten more hours change nothing once the goal was reached: the result is false and no bucket is
  // made.
  EXPECT_FALSE(AddToSeries(done, noon(2026, 1, 1), seconds(36000)));
  EXPECT_TRUE(done.buckets.empty());

  // Milliseconds are cut, not rounded: 999,999 microseconds stay .999. Rounding would move the
  // last moment of a year into the next one.
  EXPECT_EQ(UTCTimestamp(sys_days{year{2026} / 1 / 5} + hours(9) + minutes(30) + milliseconds(250)),
            "2026-01-05T09:30:00.250Z");
  EXPECT_EQ(UTCTimestamp(sys_days{year{2026} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
            "2026-12-31T23:59:59.999Z");
}

// Starts from a client that is already open, because service events do not open one, and looks at
// the logged events alone.
class ServiceEventsTest : public HubTest {
 protected:
  std::shared_ptr<Component> Started(Config c, const std::string& extra = "") {
    // `extra` is placed directly before the closing brace, so it must begin with a comma.
    WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true)" + extra + "}");
    auto h = Make(std::move(c));
    Drain(h);
    {
      std::lock_guard lock(sdk_->mu);
      // Forgets what the opening itself sent, such as countdown events that were due, so a test
      // sees what follows. The options in `opened` are kept.
      sdk_->calls.clear();
    }
    return h;
  }
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (auto& call : sdk_->Calls()) {
      // Cuts off "LogEvent:", nine characters, to leave the name and its parameters.
      if (call.starts_with("LogEvent:")) out.push_back(call.substr(9));
    }
    return out;
  }
  // End the prefix with a space to match one whole name: "report_online_native " does not match
  // "report_online_native_first".
  int Count(std::string_view prefix) {
    int n = 0;
    for (const auto& e : Logged()) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits (in real time, for a thread of the hub's own) until `n` events were logged.
  bool WaitLogged(const std::shared_ptr<Component>& h, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      Drain(h);
      if (Logged().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// The same text as kNoCountries.
const std::string kNC = " first_country_source=unknown real_country_source=unknown";

TEST_F(ServiceEventsTest, AutomaticAttemptsParameterMaps) {
  auto h = Started(BaseConfig());
  struct Case {
    store::Intent intent;
    std::string automatic, attempt;
  };
  // A server id names the host in both events, and the country is then left out, as in the last
  // case. Without one, "fastest" is logged as "masque" and "country" as "none" in the attempt,
  // while the automatic event has no host at all.
  const Case cases[] = {
      {{.mode = "fastest", .protocol = ""},
       "auto_connect" + kNC + " trigger=boot",
       "connection_attempt attempt_number=1 first_country_source=unknown hostname=masque is_reconnect=0 is_retry=0"
       " real_country_source=unknown"},
      {{.mode = "fastest", .server_id = "vpn7", .protocol = "openvpn"},
       "auto_connect first_country_source=unknown hostname=vpn7 real_country_source=unknown trigger=boot",
       "connection_attempt attempt_number=1 first_country_source=unknown hostname=vpn7 is_reconnect=0 is_retry=0"
       " real_country_source=unknown"},
      {{.mode = "country", .country_code = "DE", .server_id = ""},
       "auto_connect country=Germany" + kNC + " trigger=boot",
       "connection_attempt attempt_number=1 country=Germany first_country_source=unknown hostname=none is_reconnect=0"
       " is_retry=0 real_country_source=unknown"},
      {{.mode = "auto", .country_code = "DE", .server_id = "s1"},
       "auto_connect first_country_source=unknown hostname=s1 real_country_source=unknown trigger=boot",
       "connection_attempt attempt_number=1 first_country_source=unknown hostname=s1 is_reconnect=0 is_retry=0"
       " real_country_source=unknown"},
  };
  for (const Case& tc : cases) {
    {
      std::lock_guard lock(sdk_->mu);
      sdk_->calls.clear();
    }
    h->AutoAttempt("boot", tc.intent);
    Drain(h);
    // Each automatic attempt gives exactly these two events, in this order.
    EXPECT_EQ(Logged(), (std::vector<std::string>{tc.automatic, tc.attempt})) << tc.intent.mode;
  }
}

// Follows one session from start to end, then a second one that overlaps with the late end of the
// first.
TEST_F(ServiceEventsTest, OpenVPNSessionHeartbeatsUntilItEnds) {
  auto h = Started(BaseConfig());
  const controller::Session s{.id = std::string(32, '1'), .protocol = "openvpn", .country_code = "DE",
                              .server_name = "de-7", .trigger = "manual", .connected_at = clock_.Now()};
  h->Connected(s);
  Drain(h);
  // Taken before the clock moves, so it is the time of the first heartbeat.
  const std::string ts = UTCTimestamp(clock_.Now());
  const std::string beat = "report_online_native connected_country=Germany" + kNC + " timestamp=" + ts;
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "vpn_session_start country=Germany first_country_source=unknown hostname=de-7 "
                          "protocol=openvpn real_country_source=unknown trigger=manual",
                          "report_online_native_first connected_country=Germany" + kNC + " timestamp=" + ts,
                          beat,
                      }));
  // This session was the first connection, which is now recorded in the state.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().first_connect, "connected");
  // Every 600 s while current (the device counter logs beside it).
  for (int i = 1; i <= 2; ++i) {
    base_.Advance(std::chrono::seconds(600));
    // Drained at each step, so the heartbeat of one interval is logged before the next interval
    // starts.
    Drain(h);
    EXPECT_EQ(Count("report_online_native "), 1 + i);
  }
  EXPECT_EQ(Logged().back(), "report_online_native connected_country=Germany" + kNC +
                                 " timestamp=" + UTCTimestamp(clock_.Now()));
  std::int64_t credited = 0;
  const State snap = HubTestPeer::Of(h).Snapshot();
  for (const Bucket& b : snap.series.at("report_online_native").buckets) credited += b.seconds;
  EXPECT_EQ(credited, 1200);  // two timer heartbeats of 600 s; the first one carries no credit
  // 1,200.9 s are logged and added as 1200 whole seconds.
  h->Ended(s, "drop", std::chrono::milliseconds(1200900));
  Drain(h);
  EXPECT_EQ(Logged().back(), "vpn_session_end connected_country=Germany duration_seconds=1200"
                             " first_country_source=unknown protocol=openvpn real_country_source=unknown reason=drop");
  base_.Advance(std::chrono::seconds(1800));
  Drain(h);
  // One at the start and two from the timer; three further intervals have passed without one.
  EXPECT_EQ(Count("report_online_native "), 3);  // no heartbeat after the end
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().connected_seconds, 1200);

  // An end shorter than a second adds nothing; an end of a session that is no
  // longer current leaves the current one alone.
  const controller::Session t{.id = std::string(32, '2'), .protocol = "openvpn", .trigger = "auto",
                              .connected_at = clock_.Now()};
  h->Connected(t);
  // The first session ends again while the second is current. The 900 ms round down to 0 s, so the
  // total stays at 1200.
  h->Ended(s, "user", std::chrono::milliseconds(900));
  Drain(h);
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().connected_seconds, 1200);
  EXPECT_EQ(Logged().back(), "vpn_session_end connected_country=Germany duration_seconds=0"
                             " first_country_source=unknown protocol=openvpn real_country_source=unknown reason=user");
  const int before = Count("report_online_native ");
  base_.Advance(std::chrono::seconds(600));
  Drain(h);
  EXPECT_EQ(Count("report_online_native "), before + 1);  // t still beats
  // Close adds the current session's time.
  ASSERT_TRUE(h->Close(Context::Background()).ok());
  // 1200 s from the first session and 600 s from the second, which was still open at the close.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().connected_seconds, 1800);
}

// The exit country of a MASQUE session has to be looked up, which may take long, so its first
// heartbeat waits for the answer.
TEST_F(ServiceEventsTest, MasqueEgressLookup) {
  // Holds each lookup until the test lets it go. It is shared with the hook, which may still be
  // running on the hub's thread.
  struct Egress {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    Result<std::string> answer = std::string("FR");
  };
  auto egress = std::make_shared<Egress>();
  Config c = BaseConfig();
  c.egress = [egress](const Context&, std::string_view protocol) -> Result<std::string> {
    EXPECT_EQ(protocol, "masque");
    std::unique_lock lock(egress->mu);
    // Once opened the gate stays open, so lookups after the first return at once with the answer
    // set last.
    egress->cv.wait(lock, [&] { return egress->open; });
    return egress->answer;
  };
  auto h = Started(std::move(c));
  auto session = [&](char id) {
    return controller::Session{.id = std::string(32, id), .protocol = "masque", .trigger = "auto",
                               .connected_at = clock_.Now()};
  };
  auto release = [&](Result<std::string> answer) {
    std::lock_guard lock(egress->mu);
    egress->answer = std::move(answer);
    egress->open = true;
    egress->cv.notify_all();
  };
  // A session that ends before its lookup answers gets no first heartbeat.
  h->Connected(session('1'));
  // This returns while the lookup is still blocked, so the lookup does not occupy the worker.
  Drain(h);
  // The session is over before the answer comes; a heartbeat now would report someone online who
  // is not.
  h->Ended(session('1'), "user", std::chrono::seconds(5));
  release(std::string("FR"));
  ASSERT_TRUE(WaitLogged(h, 2));
  // Gives a late heartbeat one more chance to show up before the list is compared.
  Drain(h);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"vpn_session_start first_country_source=unknown protocol=masque"
                                                " real_country_source=unknown trigger=auto",
                                                "vpn_session_end duration_seconds=5"
                                                    " first_country_source=unknown protocol=masque"
                                                    " real_country_source=unknown reason=user"}));
  // A failed lookup still gives the first heartbeat, without a country; a found one names it.
  for (bool found : {false, true}) {
    {
      std::lock_guard lock(sdk_->mu);
      sdk_->calls.clear();
    }
    // The answer is set before the session connects, since the lookup may finish at any moment
    // after that.
    release(found ? Result<std::string>(std::string("FR")) : Result<std::string>(Error::New("egress lookup failed")));
    h->Connected(session(found ? '3' : '2'));
    ASSERT_TRUE(WaitLogged(h, 2));
    const std::string last = Logged().back();
    EXPECT_TRUE(last.starts_with("report_online_native_ma ")) << last;
    EXPECT_EQ(last.find("connected_country=France") != std::string::npos, found) << last;
  }
  const auto lines = Lines();
  // The failure is logged but does not hold back the heartbeat.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "analytics: MASQUE egress country: egress lookup failed"),
            lines.end());
}

TEST_F(ServiceEventsTest, FirstConnectEventsPairWithFirstOpenKeys) {
  // Four stored keys, of which two count. The one with 30 characters after the prefix gives no
  // event, nor does the one stored as false.
  const std::string keys = R"(,"once":{"first_open_ip_b":true,"first_open_ip_a":true,)"
                           R"("first_open_ip_)" + std::string(30, 'x') + R"(":true,"first_open_ip_c":false})";
  // "earlier" means a connection was made before this was tracked, so the first one cannot be
  // known. Empty means none has been made yet.
  for (const char* first_connect : {"earlier", ""}) {
    std::vector<std::string> accepted;
    Config c = BaseConfig();
    c.once_accepted = [&accepted](std::string_view name) { accepted.emplace_back(name); };
    auto h = Started(std::move(c), keys + R"(,"firstConnect":")" + first_connect + "\"");
    // The end of a session is proof enough of a connection, even though this hub did not see it
    // start.
    h->Ended(controller::Session{.id = std::string(32, '9'), .protocol = "openvpn"}, "user", std::chrono::seconds(3));
    Drain(h);
    if (std::string_view(first_connect) == "earlier") {
      EXPECT_EQ(Logged().size(), 1u);  // "earlier" never becomes "connected"
      EXPECT_TRUE(accepted.empty());
    } else {
      // The two events come in the order of their keys, not in the order of the file, and before
      // the end of the session that caused them.
      EXPECT_EQ(Logged(), (std::vector<std::string>{"first_connect_ip_a" + kNC, "first_connect_ip_b" + kNC,
                                                    "vpn_session_end duration_seconds=3"
                                                        " first_country_source=unknown protocol=openvpn"
                                                        " real_country_source=unknown reason=user"}));
      EXPECT_EQ(accepted, (std::vector<std::string>{"first_connect_ip_a", "first_connect_ip_b"}));
      // Only once, across a restart of the hub too.
      ASSERT_TRUE(h->Close(Context::Background()).ok());
      auto again = Make(BaseConfig());
      Drain(again);
      h->Ended(controller::Session{.id = std::string(32, '8'), .protocol = "openvpn"}, "user", std::chrono::seconds(3));
      Drain(again);
      auto calls = sdk_->Calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "LogEvent:first_connect_ip_a" + kNC), 1);
    }
    ASSERT_TRUE(h->Close(Context::Background()).ok());
    fs::remove_all(dir_);
  }
}

// A counter logs one event for each 600 s of awake time and keeps the rest for later.
TEST_F(ServiceEventsTest, DeviceCountersRunOnAwakeTime) {
  using std::chrono::seconds;
  // Device counts are stored in nanoseconds, so 1,250 s has to be converted.
  const std::int64_t s1250 = std::chrono::nanoseconds(seconds(1250)).count();
  auto h = Started(BaseConfig(), R"(,"device":{"report_device_awake":)" + std::to_string(s1250) + "}");
  // A total of 1,250 s logs one event, keeps 650 s and fires again at once.
  base_.Advance(seconds(0));
  Drain(h);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"report_device_awake" + kNC, "report_device_awake" + kNC}));
  // 1250 - 600 - 600 = 50 s are left after the two events.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().device.at("report_device_awake"),
            std::chrono::nanoseconds(seconds(50)).count());
  // Eight hours of wall time while awake time stands still: nothing.
  clock_.AdvanceWall(std::chrono::hours(8));
  Drain(h);
  // The counters follow awake time, so a jump of the wall clock, as after a long sleep, adds
  // nothing.
  EXPECT_EQ(Logged().size(), 2u);
  // Online time counts only while the internet is reachable.
  base_.Advance(seconds(550));
  Drain(h);
  // The 50 s kept and these 550 s make the next 600. The device was not online, so its online
  // counter has not moved.
  EXPECT_EQ(Logged().size(), 3u);  // awake only
  h->SetOnline(true);
  base_.Advance(seconds(600));
  Drain(h);
  // One more awake event and the first online event, both from the last 600 s.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"report_device_awake" + kNC, "report_device_awake" + kNC,
                                                "report_device_awake" + kNC, "report_device_awake" + kNC,
                                                "report_device_online" + kNC}));
  base_.Advance(seconds(300));
  h->SetOnline(false);  // folds 300 s and saves
  Drain(h);
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().device.at("report_device_online"),
            std::chrono::nanoseconds(seconds(300)).count());
  // The same 300 s in nanoseconds, on disk before the hub is closed.
  EXPECT_NE(ReadStateFile().find(R"("report_device_online":300000000000)"), std::string::npos);
}

// Counts from a damaged or hand-edited state file hold at the bounds.
TEST_F(ServiceEventsTest, StoredCountsSaturate) {
  using std::chrono::seconds;
  const std::string kMost = std::to_string(std::numeric_limits<std::int64_t>::max());
  const std::string kLeast = std::to_string(std::numeric_limits<std::int64_t>::min());
  // The connected seconds start at the largest value and both counters at the smallest, so adding
  // to the one or working out the time left for the others would overflow without a bound.
  auto h = Started(BaseConfig(), R"(,"connectedSeconds":)" + kMost + R"(,"device":{"report_device_awake":)" + kLeast +
                                     R"(,"report_device_online":)" + kLeast + "}");
  h->SetOnline(true);
  const controller::Session s{.id = std::string(32, '1'), .protocol = "openvpn", .trigger = "manual",
                              .connected_at = clock_.Now()};
  h->Connected(s);
  base_.Advance(seconds(600));
  h->Ended(s, "drop", seconds(600));
  Drain(h);
  const State snap = HubTestPeer::Of(h).Snapshot();
  // Adding 600 s leaves the total at its largest value instead of turning it negative.
  EXPECT_EQ(snap.connected_seconds, std::numeric_limits<std::int64_t>::max());
  // The counters wait (as long as the clock can count) instead of logging at once.
  EXPECT_EQ(Count("report_device_"), 0);
  h->SetOnline(false);  // folds the online counter's 600 s
  Drain(h);
  // A normal addition from the smallest value, so the stored count was kept and not reset.
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().device.at("report_device_online"),
            std::numeric_limits<std::int64_t>::min() + std::chrono::nanoseconds(seconds(600)).count());
}

TEST_F(ServiceEventsTest, UninstallReport) {
  {
    std::lock_guard lock(sdk_->mu);
    // 90 s before the present of the fake clock, which the report must give as
    // since_first_open_seconds=90.
    sdk_->first_open = clock_.Now() - std::chrono::seconds(90);
  }
  auto h = Started(BaseConfig(), R"(,"connectedSeconds":77,"countsUsage":true)");
  ASSERT_TRUE(h->ReportUninstall(Context::Background()).ok());
  // Both calls are there without a drain, so ReportUninstall returns only after the event was
  // logged and flushed.
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{
                               "LogEvent:app_uninstall connected_seconds=77"
                                   " first_country_source=unknown real_country_source=unknown"
                                   " since_first_open_seconds=90",
                               "Flush"}));
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->calls.clear();
    sdk_->first_open = {};
    // Both steps fail, and the error has to name both, so the refused event does not stop the
    // flush.
    sdk_->fail["Flush"] = Error::New("offline");
    sdk_->fail["LogEvent"] = Error::New("refused");
  }
  Error err = h->ReportUninstall(Context::Background());
  EXPECT_NE(err.text().find("refused"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("offline"), std::string::npos) << err.text();

  Config off = BaseConfig();
  // A directory of its own keeps this hub from loading the started state of the first one.
  off.dir = (dir_.parent_path() / "never").string();
  auto never = Make(off);  // never started: no client
  Drain(never);
  EXPECT_TRUE(Is(never->ReportUninstall(Context::Background()), ErrNoClient));
}

}  // namespace
}  // namespace norvale::analytics
