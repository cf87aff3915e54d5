#include "internal/analytics/hub.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/context.h"

namespace norvale::analytics {

// Reaches the hub's worker-side operations and queue.
class HubTestPeer {
 public:
  static Hub& Of(const std::shared_ptr<Component>& c) { return static_cast<Hub&>(*c); }
  static bool PutService(const std::shared_ptr<Component>& c, JobQueue::Job job) {
    Hub& h = Of(c);
    const auto before = h.dropped_.load();
    h.PutServiceJob(std::move(job));
    return h.dropped_.load() == before;
  }
  static Error PutScreens(const std::shared_ptr<Component>& c, JobQueue::Job job) {
    return Of(c).PutScreensJob(std::move(job));
  }
  // Runs `fn` on the worker and waits for it.
  static void OnWorker(const std::shared_ptr<Component>& c, const std::function<void(Hub&)>& fn) {
    std::promise<void> done;
    Hub* h = &Of(c);
    ASSERT_TRUE(Of(c).work_.PutWait(Context::Background(), [&] {
      fn(*h);
      done.set_value();
    }).ok());
    done.get_future().wait();
  }
  static bool WaitExited(const std::shared_ptr<Component>& c) {
    return Of(c).exited_.WaitFor(SystemClock(), std::chrono::seconds(30));
  }
  static Error LogOnce(Hub& h, std::string_view key) { return h.LogOnce(key, key, {}, key); }
  static void Open(Hub& h, bool activating) { h.OpenOnWorker(activating); }
  static void Sync(Hub& h, bool shown) { h.SyncVisibility(shown); }
};

namespace {

namespace fs = std::filesystem;

// A measurement client that records its calls; each operation can be made to fail.
struct FakeSDK final : SDK {
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, Error> fail;
    std::vector<SDKOptions> opened;
    Error open_error;
    std::vector<std::string> Calls() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  explicit FakeSDK(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  Error Note(const std::string& op, const std::string& detail = "") {
    std::lock_guard lock(s->mu);
    s->calls.push_back(detail.empty() ? op : op + ":" + detail);
    auto it = s->fail.find(op);
    return it == s->fail.end() ? Error{} : it->second;
  }
  Error Background() override { return Note("Background"); }
  Error ClearUserProperty(std::string_view n) override { return Note("ClearUserProperty", std::string(n)); }
  Error Close(const Context& ctx) override {
    Error err = Note("Close", ctx.Done() ? "cancelled" : "live");
    return err ? err : ctx.Err();  // a client that waits reports the cancellation
  }
  WallTime FirstOpen() override { return {}; }
  Error Flush(const Context&) override { return Note("Flush"); }
  Error Foreground() override { return Note("Foreground"); }
  Error LogEvent(std::string_view name, const Params& params) override {
    std::string d(name);
    for (const auto& [k, v] : params) {
      d += " " + k + "=";
      if (auto* t = std::get_if<std::string>(&v)) d += *t;
      else if (auto* i = std::get_if<std::int64_t>(&v)) d += std::to_string(*i);
    }
    return Note("LogEvent", d);
  }
  void NewScreen() override { (void)Note("NewScreen"); }
  Error SetUserProperty(std::string_view n, std::string_view v) override {
    return Note("SetUserProperty", std::string(n) + "=" + std::string(v));
  }
  std::shared_ptr<Shared> s;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("hub-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    dir_ /= "analytics";
  }
  void TearDown() override {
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
    c.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    };
    c.open = [s = sdk_](SDKOptions o) -> Result<std::unique_ptr<SDK>> {
      {
        std::lock_guard lock(s->mu);
        s->opened.push_back(o);
        if (s->open_error) return s->open_error;
      }
      return std::unique_ptr<SDK>(std::make_unique<FakeSDK>(s));
    };
    return c;
  }
  std::shared_ptr<Component> Make(Config c) {
    auto h = New(std::move(c));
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
    std::ofstream(dir_ / "state.json") << text;
  }
  std::string ReadStateFile() {
    std::ifstream in(dir_ / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  FakeClock base_;
  FakeHubClock clock_{base_};
  std::shared_ptr<FakeSDK::Shared> sdk_ = std::make_shared<FakeSDK::Shared>();
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<Component>> hubs_;
};

TEST(StateFile, GoldenFullAndEmpty) {
  State empty;
  EXPECT_EQ(EncodeState(empty), R"({"started":false,"countries":{"set":false}})");

  State s;
  s.install = "0123456789abcdef0123456789abcdef";
  s.started = true;
  s.locale = "de-de";
  s.once = {{"first_open_ip_a", true}};
  s.claims = {{"ip", "ffffffffffffffffffffffffffffffff"}};
  s.series["report_online"] = Series{.first_sent = true, .reached = true, .buckets = {{"2026-01-05", 3600}}};
  s.countries = {.set = true, .first_country = "DE", .first_source = "ip", .real_country = "FR", .real_source = "sim"};
  s.connected_seconds = 42;
  s.counts_usage = true;
  s.device = {{"report_device_awake", 7}};
  s.first_connect = "connected";
  const std::string golden =
      R"({"install":"0123456789abcdef0123456789abcdef","started":true,"locale":"de-de",)"
      R"("once":{"first_open_ip_a":true},"claims":{"ip":"ffffffffffffffffffffffffffffffff"},)"
      R"("series":{"report_online":{"firstSent":true,"reached":true,"buckets":[{"day":"2026-01-05","seconds":3600}]}},)"
      R"("countries":{"set":true,"firstCountry":"DE","firstSource":"ip","realCountry":"FR","realSource":"sim"},)"
      R"("connectedSeconds":42,"countsUsage":true,"device":{"report_device_awake":7},"firstConnect":"connected"})";
  EXPECT_EQ(EncodeState(s), golden);
  State back;
  ASSERT_TRUE(DecodeState(golden, back).ok());
  EXPECT_EQ(back, s);
}

TEST(StateFile, WrongTypesAndNonObjectsDiscardTheFile) {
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
    s.install = "kept";
    EXPECT_FALSE(DecodeState(doc, s).ok()) << doc;
    EXPECT_EQ(s.install, "kept") << doc;
  }
  State s;
  ASSERT_TRUE(DecodeState(R"({"install":"x","future":[1,2],"countries":{"set":true,"other":1}})", s).ok());
  EXPECT_EQ(s.install, "x");
  EXPECT_TRUE(s.countries.set);
}

TEST(ProductVersion, FirstThreeParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.9.0", "1.0.9"}, {"1.0.9", "1.0.9"}, {"2.1", "2.1"}, {"3", "3"}, {"1.2.3.4.5", "1.2.3"}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(productVersion(in), want) << in;
}

TEST_F(HubTest, MissingOrBrokenStateStartsEmptyWithANewIdentifierWrittenAtOnce) {
  for (bool broken : {false, true}) {
    if (broken) WriteStateFile("{");
    auto h = Make(BaseConfig());
    Drain(h);
    const State s = HubTestPeer::Of(h).Snapshot();
    EXPECT_EQ(s.install.size(), 32u);
    EXPECT_EQ(s.install.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ReadStateFile(), EncodeState(s));
    struct stat st{};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    if (!broken) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);  // made by the hub
    }
    ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(h->Close(Context::Background()).ok());
    fs::remove_all(dir_);
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("analytics: state unreadable, starting empty: ")) << lines[0];
  EXPECT_TRUE(sdk_->Calls().empty());  // never started: the client stays closed
}

TEST_F(HubTest, EarlierConnectionsAreMarkedEarlierAndWritten) {
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","connectedSeconds":5})");
  auto h = Make(BaseConfig());
  Drain(h);
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().first_connect, "earlier");
  EXPECT_NE(ReadStateFile().find(R"("firstConnect":"earlier")"), std::string::npos);

  fs::remove_all(dir_);
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","series":{"report_online_native_ma":{"firstSent":true}}})");
  auto h2 = Make(BaseConfig());
  Drain(h2);
  EXPECT_EQ(HubTestPeer::Of(h2).Snapshot().first_connect, "earlier");
}

TEST_F(HubTest, StartedStateOpensAtLoadWithTheExactOptions) {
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
  EXPECT_EQ(o.dir, (dir_ / "sdk").string());
  EXPECT_EQ(o.endpoint, "https://127.0.0.1:1");
  EXPECT_TRUE(o.debug);
  EXPECT_EQ(o.device_platform, "macos");
  EXPECT_EQ(o.device_locale, "de-at");
  EXPECT_EQ(o.screen_class, "MainWindow");
  EXPECT_EQ(o.bulk_events, (std::vector<std::string>{"report_online", "report_online_ma", "report_online_native",
                                                      "report_online_native_ma", "report_device_awake",
                                                      "report_device_online"}));
  EXPECT_EQ(o.user_properties, (std::map<std::string, std::string>{{"os_name", "Windows 10 22H2"}}));
  ASSERT_TRUE(o.log);
  o.log(1, "queue full");
  o.log(0, "uploaded 3");
  const auto lines = Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"analytics sdk: queue full", "analytics sdk: uploaded 3"}));
}

TEST_F(HubTest, FirstActivatingOpenSetsStartedAndFailuresRetry) {
  sdk_->open_error = Error::New("disk on fire");
  auto h = Make(BaseConfig());
  Drain(h);
  h->UncleanExit("crash");  // a service event: nothing opens before a screen talked
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Open(hub, true); });
  EXPECT_FALSE(HubTestPeer::Of(h).Snapshot().started);
  {
    std::lock_guard lock(sdk_->mu);
    EXPECT_EQ(sdk_->opened.size(), 1u);
    sdk_->open_error = {};
  }
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Open(hub, true); });
  const State s = HubTestPeer::Of(h).Snapshot();
  EXPECT_TRUE(s.started);
  EXPECT_TRUE(s.counts_usage);
  EXPECT_NE(ReadStateFile().find(R"("started":true)"), std::string::npos);
  h->UncleanExit("killed");
  Drain(h);
  EXPECT_EQ(sdk_->Calls(), (std::vector<std::string>{"LogEvent:service_unclean_exit cause=killed"}));
  const auto lines = Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"analytics: open the SDK: disk on fire"}));
}

TEST_F(HubTest, HandleGateAndInstall) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Config c = BaseConfig();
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
  EXPECT_EQ(r.error().text(), "analytics work queue is full; retry later");
  release.set_value();
  Drain(h);

  struct Case {
    const char* params;
    const char* error;  // empty: success
  };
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
      EXPECT_EQ((*got)["install"], HubTestPeer::Of(h).Snapshot().install);
    } else {
      ASSERT_FALSE(got.ok()) << tc.params;
      EXPECT_NE(got.error().text().find(tc.error), std::string::npos) << got.error().text();
    }
  }
  ASSERT_TRUE(h->Close(ctx).ok());
  auto after = h->Handle(ctx, R"({"op":"install"})");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), ErrStopping));

  Config off = BaseConfig();
  off.app_id.clear();
  auto h2 = Make(std::move(off));
  Drain(h2);
  auto nc = h2->Handle(ctx, R"({"op":"install"})");
  ASSERT_FALSE(nc.ok());
  EXPECT_TRUE(Is(nc.error(), ErrNotConfigured));
}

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
  held.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(HubTestPeer::PutService(h, [&] { ++ran; })) << i;
  Error busy = HubTestPeer::PutScreens(h, [&] { ran += 1000; });
  EXPECT_TRUE(IsBusy(busy));
  EXPECT_FALSE(HubTestPeer::PutService(h, [&] { ran += 1000; }));
  h->UncleanExit("crash");  // dropped and counted too
  release.set_value();
  Drain(h);
  EXPECT_EQ(ran.load(), 256);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "analytics: work queue full; service events dropped: 2");
}

TEST_F(HubTest, OnceKeyIsFreedWhenPersistOrLogFails) {
  bool fail_write = false;
  std::mutex mu;
  Config c = BaseConfig();
  c.write = [&](const std::string& dir, std::string_view data) -> Error {
    std::lock_guard lock(mu);
    if (fail_write) return Error::New("disk full");
    return WriteState(dir, data);
  };
  WriteStateFile(R"({"install":"0123456789abcdef0123456789abcdef","started":true})");
  auto h = Make(std::move(c));
  Drain(h);

  {
    std::lock_guard lock(mu);
    fail_write = true;
  }
  Error err;
  HubTestPeer::OnWorker(h, [&](Hub& hub) { err = HubTestPeer::LogOnce(hub, "first_open_ip_a"); });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().once.count("first_open_ip_a"), 0u);
  {
    std::lock_guard lock(mu);
    fail_write = false;
  }
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->fail["LogEvent"] = Error::New("refused");
  }
  HubTestPeer::OnWorker(h, [&](Hub& hub) { err = HubTestPeer::LogOnce(hub, "first_open_ip_b"); });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(HubTestPeer::Of(h).Snapshot().once.count("first_open_ip_b"), 0u);
  EXPECT_EQ(ReadStateFile().find("first_open_ip_b"), std::string::npos);  // written again without it
  {
    std::lock_guard lock(sdk_->mu);
    sdk_->fail.clear();
  }
  HubTestPeer::OnWorker(h, [&](Hub& hub) { err = HubTestPeer::LogOnce(hub, "first_open_ip_b"); });
  EXPECT_TRUE(err.ok());
  HubTestPeer::OnWorker(h, [&](Hub& hub) { err = HubTestPeer::LogOnce(hub, "first_open_ip_b"); });
  EXPECT_NE(ReadStateFile().find(R"("once":{"first_open_ip_b":true})"), std::string::npos);

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "analytics: save state: disk full",
                         "analytics: save state: disk full",
                         "analytics: first_open_ip_a was not logged; its once key is free again",
                         "analytics: first_open_ip_b: refused",
                         "analytics: first_open_ip_b was not logged; its once key is free again",
                     }));
  auto calls = sdk_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "LogEvent:first_open_ip_b"), 2);  // the repeat logs nothing
}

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
  h->Suspend();
  HubTestPeer::OnWorker(h, [](Hub& hub) { HubTestPeer::Sync(hub, true); });
  ASSERT_TRUE(h->Close(Context::Background()).ok());  // the client's cancellation counts as success
  EXPECT_TRUE(h->Close(Context::Background()).ok());
  EXPECT_EQ(sdk_->Calls(),
            (std::vector<std::string>{"Foreground", "Foreground", "Background", "Foreground", "Background",
                                      "Close:cancelled"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"analytics: visibility: no"}));
  h->UncleanExit("crash");  // refused after Close, never runs
}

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
  ASSERT_TRUE(HubTestPeer::PutService(h, [] {}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] { cancel(); });
  Error err = h->Close(ctx);
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  EXPECT_TRUE(h->Close(Context::Background()).ok());
  release.set_value();
  // The held job and the one queued behind it still run; then the worker ends.
  EXPECT_TRUE(HubTestPeer::WaitExited(h));
}

}  // namespace
}  // namespace norvale::analytics
