// The client's face and loop, over a fake transport and, end to end, over
// loopback HTTPS against the measurement service fixture.
#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "measurement-sdk/sdk/internal/store/store.h"
#include "measurement-sdk/sdk/msdk.h"
#include "platform/sysinfo/fake_system_facts.h"
#include "testing/https/loopback_network.h"
#include "testing/measurement/measurement_server.h"

namespace norvale::msdk {
namespace {

namespace fs = std::filesystem;

// Stands in for the upload service: it keeps each batch it is given and answers from a script. The
// client sends from its own loop as well as on a flush, so the helper methods take the mutex
// before they look at what was sent.
class FakeTransport final : public Transport {
 public:
  // The batch is recorded before the outcome is chosen, so an attempt answered with kNotSent still
  // raises Sent(). Scripted outcomes are used front first, and an empty script means delivered:
  // with {kNotSent} the first send fails and the second succeeds.
  Outcome Send(const Context&, const measurementpb::Batch& batch) override {
    std::lock_guard lock(mu);
    batches.push_back(batch);
    sent.notify_all();
    if (script.empty()) return Outcome::kDelivered;
    Outcome o = script.front();
    script.erase(script.begin());
    return o;
  }
  std::size_t Sent() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  // Whether `n` batches were sent within `limit` (the bound only turns a send
  // that never comes into a failure).
  bool WaitSent(std::size_t n, std::chrono::seconds limit) {
    // The wait gives up the mutex while it sleeps, which lets Send in. The predicate is tested
    // first, so a batch that arrived before this call returns true at once.
    std::unique_lock lock(mu);
    return sent.wait_for(lock, limit, [&] { return batches.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable sent;
  std::vector<Outcome> script;
  std::vector<measurementpb::Batch> batches;
};

// A repeatable random source. Each call starts again at 0x80, so a 16-byte draw is 0x80 to 0x8F,
// and the tests can predict the instance ID and the retry jitter.
Error Counting(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x80 + i);
  return {};
}

// Counts the live threads of this process from the per-thread entries Linux keeps under /proc,
// leaving out "." and "..". It returns 0 if the directory cannot be opened.
std::size_t Threads() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Gives each test its own directory, fake clock and recording transport. The options hold plain
// pointers to clock and facts, so a client must be gone before the fixture is. Clients are locals
// of the test bodies, which ensures that.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a mutable
    // string and dir can be taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "msdk-client-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    facts.languages = {"en_US.UTF-8"};
  }
  void TearDown() override { fs::remove_all(dir); }

  // The transport is shared rather than made anew, so batches from several clients in one test add
  // up in the same list.
  Options Opts() {
    Options o{.app_id = "1:2:ios:3", .bundle_id = "com.norvale", .app_version = "1.0.0", .dir = dir};
    o.transport = transport;
    o.clock = &clock;
    o.random = Counting;
    o.facts = &facts;
    return o;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    // Directory order is unspecified, so the names are sorted before a test compares them.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The start time is a whole number of hours (490,896 times 3,600,000 ms), so rounding the first
  // open up to the hour leaves it unchanged.
  FakeClock clock{WallTime{std::chrono::milliseconds(1'767'225'600'000)}};
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  platform::FakeSystemFacts facts;
  std::string dir;
};

// Each row spoils one setting of otherwise good options and expects the exact error text. The rows
// share one directory, which the last part then opens successfully.
TEST_F(ClientTest, NewChecksItsSettings) {
  struct Case {
    const char* label;
    std::function<void(Options&)> edit;
    std::string want;
  } cases[] = {
      {"no app id", [](Options& o) { o.app_id.clear(); }, "msdk: AppID, BundleID, AppVersion and Dir are required"},
      {"no dir", [](Options& o) { o.dir.clear(); }, "msdk: AppID, BundleID, AppVersion and Dir are required"},
      {"neither type", [](Options& o) { o.app_id = "1:2:web:3"; },
       "msdk: app ID 1:2:web:3 is neither Apple-type nor Android-type"},
      {"screen class 101", [](Options& o) { o.screen_class = std::string(202, '\0'); }, ""},
      {"bad property", [](Options& o) { o.user_properties = {{"user_id", "x"}}; },
       R"(msdk: user property name "user_id" is reserved)"},
  };
  for (auto& c : cases) {
    Options o = Opts();
    c.edit(o);
    // This row's text is built here and replaces what its edit did. The Greek letter takes two
    // bytes in UTF-8, so 101 letters are 202 bytes. The 100-letter case below is 200 bytes and
    // passes, which shows that the limit counts characters, not bytes.
    if (std::string_view(c.label) == "screen class 101") {
      o.screen_class.clear();
      for (int i = 0; i < 101; ++i) o.screen_class += "\xce\xb1";
      c.want = "msdk: ScreenClass is longer than 100 characters";
    }
    auto client = New(o);
    ASSERT_FALSE(client.ok()) << c.label;
    EXPECT_EQ(client.error().text(), c.want) << c.label;
  }
  // A failed New leaves the lock free; 100 characters and ":ios:" anywhere are fine.
  Options o = Opts();
  o.app_id = "x:ios:y";
  for (int i = 0; i < 100; ++i) o.screen_class += "\xce\xb1";
  auto client = New(o);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_FALSE((*client)->Close(Context::Background()));
}

// Takes one client through a canceled flush, a delivered one, an empty one, a failed one and its
// repeat, and then checks what each call answers after Close.
TEST_F(ClientTest, FlushCloseAndTheClosedClient) {
  auto client = New(Opts());
  ASSERT_TRUE(client.ok());
  Client& c = **client;
  // The context has ended before Flush is called, so the flush must report the cancellation
  // without handing a batch to the transport. The records stay queued for the next flush.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(c.Flush(ended), ErrCanceled));
  EXPECT_EQ(transport->Sent(), 0u);

  EXPECT_FALSE(c.Flush(Context::Background()));  // the first open's two records
  EXPECT_EQ(transport->Sent(), 1u);
  EXPECT_FALSE(c.Flush(Context::Background()));  // empty: no upload
  EXPECT_EQ(transport->Sent(), 1u);

  transport->script = {Outcome::kNotSent};
  ASSERT_FALSE(c.LogEvent("connect", {{"protocol", "masque"}}));
  EXPECT_EQ(c.Flush(Context::Background()).text(), "msdk: flush: the upload could not be sent");
  // The clock has not moved since the failure, so an explicit flush does not wait for a retry
  // time. The total of three is the first delivery, the failed attempt and this repeat.
  EXPECT_FALSE(c.Flush(Context::Background()));  // sent now
  EXPECT_EQ(transport->Sent(), 3u);

  EXPECT_EQ(c.FirstOpen(), clock.Now());
  EXPECT_FALSE(c.Close(Context::Background()));
  EXPECT_EQ(c.Close(Context::Background()).text(), "msdk: client closed");
  EXPECT_EQ(c.LogEvent("x").text(), "msdk: client closed");
  // FirstOpen has no error to return, so a closed client answers with the zero time. NewScreen
  // returns nothing at all and only has to be harmless here.
  EXPECT_EQ(c.FirstOpen(), WallTime{});
  c.NewScreen();
}

TEST_F(ClientTest, ResetLeavesOnlyTheLockAndStartsAgain) {
  auto client = New(Opts());
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE((*client)->Reset());
  EXPECT_EQ(Files(), std::vector<std::string>{"queue.lock"});
  EXPECT_EQ((*client)->Reset().text(), "msdk: client closed");
  // The arrow on the result reaches the unique_ptr, so this destroys the client object. It is not
  // the Reset operation called above, which wipes the stored data.
  client->reset();

  // Moving the clock makes the new first-open time differ from the old one, so a leftover identity
  // would fail the check below.
  clock.Advance(std::chrono::hours(2));
  auto again = New(Opts());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->FirstOpen(), clock.Now());
  EXPECT_FALSE((*again)->Flush(Context::Background()));
  ASSERT_EQ(transport->Sent(), 1u);
  EXPECT_EQ(transport->batches[0].bundle(0).event(0).name(), "_f");
}

TEST_F(ClientTest, DestroyedWithoutCloseStopsItsThreads) {
  // Taken before the client exists, so that the later count can be compared with it. The inner
  // block then destroys a client that still has records queued.
  std::size_t before = Threads();
  {
    auto client = New(Opts());
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE((*client)->LogEvent("x"));
  }
  EXPECT_EQ(Threads(), before);
  auto next = New(Opts());  // the lock was released
  ASSERT_TRUE(next.ok());
}

TEST_F(ClientTest, RetryComesAtTheBackoffInstant) {
  transport->script = {Outcome::kNotSent};
  auto client = New(Opts());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->Flush(Context::Background()).text(), "msdk: flush: the upload could not be sent");
  // Counting random bytes 0x80 0x81 give a small positive jitter on the first
  // 30 s step: 6000 * (0x8081 - 0x8000) / 0x8000, 23 ms.
  // The loop arms its timer after answering the flush, so the test waits for it
  // to be armed before moving the clock; moving it first would push the timer
  // that much further out.
  const SteadyTime retry = clock.Steady() + std::chrono::milliseconds(30'023);
  ASSERT_TRUE(clock.WaitForTimerDue(retry));
  // One millisecond short of the retry, where nothing may be sent yet. The next step of 1 ms lands
  // exactly on 30,023.
  clock.Advance(std::chrono::milliseconds(30'022));
  EXPECT_EQ(transport->Sent(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  // The bound only turns a retry that never comes into a failure.
  EXPECT_TRUE(transport->WaitSent(2, std::chrono::seconds(30)));
  EXPECT_EQ(transport->Sent(), 2u);
  EXPECT_FALSE((*client)->Close(Context::Background()));
}

// Each row stores the largest 64-bit millisecond value in one time field. Adding a delay to it, or
// converting it to a finer unit, would overflow if done plainly.
TEST_F(ClientTest, FarFutureStoredTimesParkTheLoop) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::function<void(store::State&)> edit;
  } cases[] = {
      {.name = "backoff_until_ms", .edit = [](store::State& s) { s.backoff_until_ms = kMost; }},
      {.name = "last_attempt_ms", .edit = [](store::State& s) { s.last_attempt_ms = kMost; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the directory itself along with the previous row's files, so each row begins with a
    // new first open.
    fs::remove_all(dir);
    {
      auto first = New(Opts());  // the first open's records stay queued
      ASSERT_TRUE(first.ok());
      ASSERT_FALSE((*first)->Close(Context::Background()));
    }
    {
      // The queue file as a hand edit (or damage) may leave it.
      using std::chrono::milliseconds;
      const std::int64_t now = std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch()).count();
      // Opening the store directly works only because the first client was closed and gave up the
      // lock. It is closed again below for the same reason, before the next client starts.
      auto opened = store::Store::Open(dir, now, {.clock = &clock});
      ASSERT_TRUE(opened.ok());
      // The state is read, changed and written back in one transaction, so only the field under
      // test differs from what the client stored.
      ASSERT_FALSE(opened->store->Update([&](store::Tx& tx) -> Error {
        auto st = tx.State();
        if (!st.ok()) return st.error();
        c.edit(*st);
        return tx.PutState(*st);
      }));
      ASSERT_FALSE(opened->store->Close());
    }
    // Both rows use the same transport, so the check compares with the count so far instead of
    // with zero.
    const std::size_t sent = transport->Sent();
    auto client = New(Opts());
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE((*client)->LogEvent("connect"));
    // The loop waits for the upload as long as the clock can count, instead of
    // wrapping round into a wait of zero and spinning.
    EXPECT_TRUE(clock.WaitForTimerDue(SteadyTime::max()));
    clock.Advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(transport->Sent(), sent);
    EXPECT_FALSE((*client)->Close(Context::Background()));
  }
}

// Runs the real sender and config fetch against the fixture. The three scripted answers, a 204, a
// 404 and a dropped connection, each use up one flush, and none of them makes Flush fail.
TEST_F(ClientTest, EndToEndOverLoopbackHTTPS) {
  auto server = testing::MeasurementServer::Start();
  server->ServeConfig("1:2:ios:3");
  server->SetConfig({.gzip = true, .version = 77});
  testing::LoopbackNetwork net;
  Options o = Opts();
  // With no transport given, the core builds its own sender for the endpoint. The slash added to
  // the origin checks that the core trims it before appending paths.
  o.transport = nullptr;
  o.endpoint = server->Origin() + "/";
  o.user_properties = {{"plan", "free"}};
  o.client = network::Client::ForTesting(net.Source(), network::ClientOptions{.timeout = std::chrono::seconds(60)},
                                         server->ca_pem());
  server->Script({testing::UploadStep::Status(204), testing::UploadStep::Status(404), testing::UploadStep::Reset()});
  auto client = New(o);
  ASSERT_TRUE(client.ok()) << client.error().text();
  Client& c = **client;
  ASSERT_FALSE(c.Flush(Context::Background()));
  ASSERT_FALSE(c.LogEvent("a"));
  ASSERT_FALSE(c.Flush(Context::Background()));
  ASSERT_FALSE(c.LogEvent("b"));
  ASSERT_FALSE(c.Flush(Context::Background()));  // unknown still counts as offered
  auto uploads = server->Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& u : uploads) ASSERT_TRUE(u.parsed);
  const auto& b = uploads[0].batch.bundle(0);
  EXPECT_EQ(b.event(0).name(), "_f");
  EXPECT_EQ(b.event(1).name(), "_e");
  EXPECT_EQ(b.gmp_app_id(), "1:2:ios:3");
  EXPECT_EQ(b.app_id(), "com.norvale");
  // The 16 bytes from Counting in hex. The letters are upper case because the app ID contains
  // ":ios:".
  EXPECT_EQ(b.app_instance_id(), "80818283848586878889"
                                 "8A8B8C8D8E8F");
  EXPECT_EQ(b.config_version(), 77);
  EXPECT_EQ(b.user_default_language(), "en-us");
  ASSERT_GE(b.user_property_size(), 1);
  EXPECT_EQ(b.user_property(0).name(), "plan");
  // The index rises by one from upload to upload, also past the 404, so an upload with a poor
  // answer still uses up its number.
  EXPECT_EQ(uploads[0].batch.bundle(0).bundle_sequential_index() + 1,
            uploads[1].batch.bundle(0).bundle_sequential_index());
  EXPECT_EQ(uploads[1].batch.bundle(0).bundle_sequential_index() + 1,
            uploads[2].batch.bundle(0).bundle_sequential_index());
  // Three uploads share one config fetch.
  EXPECT_EQ(server->ConfigRequests(), 1);

  // Not sent: the service is gone; the records stay.
  server->Stop();
  ASSERT_FALSE(c.LogEvent("c"));
  EXPECT_EQ(c.Flush(Context::Background()).text(), "msdk: flush: the upload could not be sent");
  EXPECT_FALSE(c.Close(Context::Background()).text().empty());
}

// Threads call every operation while uploads run, and Close races them: every
// call returns and no thread is left behind.
TEST_F(ClientTest, OperationsRaceClose) {
  std::size_t before = Threads();
  {
    auto client = New(Opts());
    ASSERT_TRUE(client.ok());
    Client& c = **client;
    std::vector<std::thread> callers;
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The client is captured by reference, which holds because all the threads are joined
    // before the block destroys it.
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&c, t] {
        for (int i = 0; i < 20; ++i) {
          (void)c.LogEvent("e" + std::to_string(t), {{"i", std::int64_t(i)}});
          (void)c.SetUserProperty("p" + std::to_string(t), "v");
          (void)c.ClearUserProperty("p" + std::to_string(t));
          (void)c.Foreground();
          c.NewScreen();
          (void)c.Background();
          (void)c.Flush(Context::Background());
          (void)c.FirstOpen();
        }
      });
    }
    // Close starts while the callers are still looping, so their later calls may meet a closed
    // client. Results are ignored because either answer is acceptable.
    std::thread closer([&c] { (void)c.Close(Context::Background()); });
    for (auto& t : callers) t.join();
    closer.join();
  }
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace norvale::msdk
