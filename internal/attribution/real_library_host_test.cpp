// The host driving the real libmivo_v1.so in process, through the host
// transport against a local HTTPS fixture: the statuses of set-up, start with
// the installer's token, switch-off and a change of server, and the keys kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/attribution/library_host.h"
#include "internal/mivo/testing/served_backend.h"
#include "mivo/core/events/upload/testing/event_batch_endpoint.h"
#include "testing/https/loopback_network.h"
#include "testing/https/test_server.h"

namespace norvale::attribution {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "Tq3_aZ9-bY8xW7vU6tS5rR4qP3oO2nN1mM0lL9kK8jJ";  // 43
const std::string kKey = "nva_" + std::string(43, 'K');
const std::string kOtherKey = "nva_" + std::string(43, 'O');

// The library keeps its installation key and protector keys under the
// platform root and the user's data folder; both point into `dir`.
void KeepKeysUnder(const std::string& dir) {
  ::mkdir((dir + "/root").c_str(), 0700);
  ::mkdir((dir + "/data").c_str(), 0700);
  ::setenv("NORVALE_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
}

// The real library, remembering the installer token of each start's evidence.
class RecordingSDK final : public SDK {
 public:
  explicit RecordingSDK(std::shared_ptr<SDK> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<Client>> Start(const mivo::Options& options, const mivo::BaseTransport& transport) override {
    {
      std::lock_guard lock(mu_);
      tokens_.push_back(options.startup_evidence ? options.startup_evidence->installer_token : std::nullopt);
    }
    return inner_->Start(options, transport);
  }
  std::vector<std::optional<mivo::InstallerHandoff>> tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  std::shared_ptr<SDK> inner_;
  mutable std::mutex mu_;
  std::vector<std::optional<mivo::InstallerHandoff>> tokens_;
};

// What a host under test records, under `mu`: its log lines, the files it
// writes and how many steps it has taken (each one signalled on `cv`).
struct HostRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int steps = 0;
  std::map<std::string, std::string> files;
};

// The host's settings for a test folder and the back end at `origin`: files
// and log lines go to `record`, time is `clock`'s.
Config TestHostConfig(const std::string& dir, const std::string& origin, mivo::BaseTransport transport,
                      FakeClock& clock, HostRecord& record) {
  Config c;
  c.dir = dir;
  c.write = [&record](std::string_view name, std::string_view data) {
    std::lock_guard lock(record.mu);
    record.files[std::string(name)] = std::string(data);
    return Error();
  };
  c.data_dir = dir + "/attribution";
  c.handoff = dir + "/installer_token.json";
  c.app_id = "com.norvale.windows";
  c.app_version = "1.0.9";
  c.environment = 3;
  c.built_in = Server{origin, kKey};
  c.app_key_prefix = "nva_";
  c.transport = std::move(transport);
  c.log = [&record](const std::string& line) {
    std::lock_guard lock(record.mu);
    record.lines.push_back(line);
  };
  c.clock = &clock;
  c.stepped = [&record] {
    std::lock_guard lock(record.mu);
    ++record.steps;
    record.cv.notify_all();
  };
  return c;
}

TEST(RealLibraryHostTest, StartsStopsAndRestartsTheLibrary) {
  char tmpl[] = "/tmp/attribution-real-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  KeepKeysUnder(dir);
  std::ofstream(dir + "/installer_token.json")
      << R"({"schema_version":1,"token":")" << kToken << R"(","source":"signature_tag"})" << "\n";

  auto server = norvale::testing::TestServer::Start();
  norvale::testing::LoopbackNetwork net;
  const std::string origin = server->Origin("attr.norvale.test");
  const std::string other = server->Origin("other.norvale.test");

  HostRecord record;
  auto& [mu, cv, lines, steps, files] = record;
  std::shared_ptr<RecordingSDK> sdk;
  FakeClock clock;
  Config c = TestHostConfig(dir, origin, mivo::BaseTransport{net.Source(), server->ca_pem()}, clock, record);
  c.load = [&]() -> Result<std::shared_ptr<SDK>> {
    auto lib = mivo::Load(MIVO_LIBRARY);
    if (!lib.ok()) return lib.error();
    sdk = std::make_shared<RecordingSDK>(WrapLibrary(*lib));
    return std::shared_ptr<SDK>(sdk);
  };
  auto host = std::make_shared<LibraryHost>(c);
  auto wait_steps = [&](int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return steps >= n; }));
  };
  auto then = [&](const std::function<void()>& action) {
    int before;
    {
      std::lock_guard lock(mu);
      before = steps;
    }
    action();
    wait_steps(before + 1);
  };
  auto statuses = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (!l.starts_with("attribution: state=")) out.push_back(l);  // the library's own status lines vary
    }
    lines.clear();
    return out;
  };

  Event running;
  running.Set();
  host->Apply(false, {});
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread run([&, ctx = ctx] { host->Run(ctx, running); });
  wait_steps(2);
  EXPECT_EQ(statuses(), std::vector<std::string>{"attribution: waiting for setup"});

  then([&] { host->Apply(true, {}); });
  EXPECT_EQ(statuses(),
            std::vector<std::string>{"attribution: SDK started for " + origin + " (installer token: signature_tag)"});

  const auto off = store::RemoteConfig{{"wi", json::Value{{"as", false}}}};
  then([&] { host->Apply(true, off); });
  then([&] { clock.Advance(60s); });
  EXPECT_EQ(statuses(), (std::vector<std::string>{"attribution: SDK stopped",
                                                  "attribution: switched off by the configuration"}));
  // Said once: further steps while switched off log nothing.
  then([&] { clock.Advance(60s); });
  then([&] { host->Apply(true, off); });
  EXPECT_EQ(statuses(), std::vector<std::string>{});

  then([&] { host->Apply(true, {}); });
  EXPECT_EQ(statuses(),
            std::vector<std::string>{"attribution: SDK started for " + origin + " (installer token: signature_tag)"});
  then([&] { host->Apply(true, store::RemoteConfig{{"wi", json::Value{{"as", {{"o", other}, {"k", kOtherKey}}}}}}); });
  EXPECT_EQ(statuses(), (std::vector<std::string>{
                            "attribution: SDK stopped",
                            "attribution: SDK started for " + other + " (installer token: signature_tag)"}));

  cancel();
  run.join();
  // Every start handed the library the saved token as its startup evidence.
  ASSERT_NE(sdk, nullptr);
  const auto tokens = sdk->tokens();
  ASSERT_EQ(tokens.size(), 3u);
  for (const auto& t : tokens) {
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->token, kToken);
    EXPECT_EQ(t->source, MIVO_SOURCE_SIGNATURE_TAG);
  }
  State st;
  ASSERT_FALSE(json::Read(files[std::string(kStateFile)], st));
  EXPECT_EQ(st.keys, (std::vector<KeyRecord>{{kKey, "PRODUCTION"}, {kOtherKey, "PRODUCTION"}}));
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Against the scripted back end the library bootstraps and becomes ready; a
// payable event is then tracked, reaches the back end in a batch and, once the
// library has stored it, moves to the kept "tracked" list.
TEST(RealLibraryHostTest, TracksAPayableEventUntilTheLibraryStoresIt) {
  char tmpl[] = "/tmp/attribution-real-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  KeepKeysUnder(dir);

  auto server = norvale::testing::TestServer::Start();
  norvale::testing::LoopbackNetwork net;
  ::mivo::testing::ScriptedBackend backend("com.norvale.windows", server->Origin(mivo::testing::kBackendHost));
  // The installation comes back activated, as one the back end has seen before.
  backend.set_activated_at("2026-01-02T03:04:05Z");
  ::mivo::testing::EventBatchEndpoint batches(backend);
  mivo::testing::ServeBackend(*server, backend);

  HostRecord record;
  auto& [mu, cv, lines, steps, files] = record;
  FakeClock clock;
  Config c =
      TestHostConfig(dir, backend.origin(), mivo::BaseTransport{net.Source(), server->ca_pem()}, clock, record);
  c.load = []() -> Result<std::shared_ptr<SDK>> {
    auto lib = mivo::Load(MIVO_LIBRARY);
    if (!lib.ok()) return lib.error();
    return WrapLibrary(*lib);
  };
  auto host = std::make_shared<LibraryHost>(c);
  auto logged = [&](const std::string& start) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  // A status line with an identity failure: the library then never becomes
  // ready (as with a host built without the server's origin, whose identity
  // cannot take a bootstrap), so waiting further is pointless.
  auto identity_failure = [&] {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with("attribution: state=") && l.find(" error=identity") != std::string::npos) return l;
    }
    return std::string();
  };
  // Steps the host until a line beginning with `line` (or `or_line`) is logged; the library works in real time,
  // so each round waits for one more step (the ticker's or the library's
  // change callback's). The test's time limit bounds a line that never comes.
  auto step_until = [&](const std::string& line, const std::string& or_line = "\n") {
    while (!logged(line) && !logged(or_line) && identity_failure().empty()) {
      int before;
      {
        std::lock_guard lock(mu);
        before = steps;
      }
      clock.Advance(60s);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return steps > before; });
    }
  };

  Event running;
  running.Set();
  host->Apply(true, {});
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread run([&, ctx = ctx] { host->Run(ctx, running); });
  // A failed assertion below still stops the host before the test ends.
  struct Joiner {
    std::function<void()> stop;
    ~Joiner() { stop(); }
  } joiner{[&, cancel = cancel] {
    cancel();
    if (run.joinable()) run.join();
  }};
  step_until("attribution: SDK started for " + backend.origin());

  host->Payable("first_open_ip_t");
  step_until("attribution: tracked first_open_ip_t", "attribution: track first_open_ip_t:");
  ASSERT_EQ(identity_failure(), "");
  // The step that tracked reports the state after it; the line may not be
  // out yet when the tracked line is.
  step_until("attribution: state=ready activated=true");
  EXPECT_EQ(backend.count("POST", ::mivo::testing::kBootstrapRoute), 1u);
  EXPECT_TRUE(logged("attribution: state=ready activated=true"));
  ASSERT_TRUE(logged("attribution: tracked first_open_ip_t")) << "the library refused the event";
  step_until("attribution: first_open_ip_t stored by the SDK");
  // The library delivers on its own time; the test's time limit bounds a
  // batch that never comes.
  auto delivered = [&] {
    for (const auto& b : batches.batches()) {
      if (std::find(b.event_names.begin(), b.event_names.end(), "first_open_ip_t") != b.event_names.end()) {
        return true;
      }
    }
    return false;
  };
  while (!delivered()) std::this_thread::sleep_for(10ms);
  EXPECT_GE(backend.count("POST", mivo::testing::kEventBatchRoute), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "attribution: first_open_ip_t stored by the SDK"), 1);
  }

  cancel();
  run.join();
  State st;
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(json::Read(files[std::string(kStateFile)], st));
  }
  EXPECT_EQ(st.tracked, std::vector<std::string>{"first_open_ip_t"});
  EXPECT_TRUE(st.pending.empty());
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace norvale::attribution
