/*
 * Runs CallServicePipe against a scripted pipe server and a scripted service manager, with time
 * under the test's control. Start polls and the start interval follow the fake clock, while socket
 * waits run in real time. A test therefore either expects the call to end with the clock still,
 * through CallAtOnce, or lets Drive move the clock one poll at a time. The start counter and the
 * recorded access masks show which path the call took.
 */
#include "ui/bridge/service_pipe_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/scm/codes.h"
#include "testing/ui/service_pipe_fixture.h"
#include "ui/bridge/fake_service_control.h"

namespace norvale::ui {
namespace {

using namespace std::chrono_literals;
using norvale::testing::ServicePipeFixture;
using Script = ServicePipeFixture::Script;
using Kind = ServicePipeFixture::Script::Kind;

// Polls in real time for up to 1000 sleeps of 10 ms, about 10 s, then asks once more, so a
// condition that turns true during the last sleep still counts.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class ServicePipeClientTest : public ::testing::Test {
 protected:
  ServicePipeClientTest() {
    char tmpl[] = "/tmp/norvale-ui-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    settings_.root = root_;
    settings_.services = services_;
    settings_.clock = &clock_;
    // The fake clock does not shorten this limit: poll() waits it out in real time, so a stalled
    // server costs the test 200 ms.
    settings_.io_limit = 200ms;
    // A tick of its own keeps one test's start from holding back the next, as the process-wide
    // tick would for 15 s.
    settings_.next_start_tick = &next_start_;
  }
  ~ServicePipeClientTest() override { std::filesystem::remove_all(root_); }

  std::future<std::string> CallAsync(std::string text) {
    // The lambda uses the fixture's members. A future from std::async waits for its task when
    // destroyed, so the call cannot outlive the test that holds it.
    return std::async(std::launch::async, [this, text] { return CallServicePipe(text, settings_); });
  }

  // Runs the clock in start-poll steps until the call ends; `each` runs before
  // every step with the number of steps so far. Returns the reply and the steps.
  std::pair<std::string, int> Drive(std::future<std::string>& call, const std::function<void(int)>& each = {}) {
    int steps = 0;
    while (call.wait_for(0ms) != std::future_status::ready) {
      // Time moves only once the call is seen waiting on the clock, so each step matches one poll.
      // Otherwise the loop goes back to check whether the call has ended.
      if (!clock_.WaitForTimers(1, 20ms)) continue;
      if (each) each(steps);
      clock_.Advance(kStartPoll);
      ++steps;
      if (steps > 1000) break;
    }
    return {call.get(), steps};
  }

  // The call must end without the clock moving.
  std::string CallAtOnce(std::string text) {
    auto call = CallAsync(std::move(text));
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited";
      // An hour is well past the 30 s start wait, so a call stuck in its start poll gives up and
      // the get() below can return.
      clock_.Advance(1h);
    }
    return call.get();
  }

  // The fixture listens in the test's own process, so this is the process id that the server check
  // compares with the peer's.
  void Running() { services_->Set(kServiceRunning, ::getpid()); }

  std::string root_;
  FakeClock clock_;
  std::shared_ptr<testing::FakeServiceControl> services_ = std::make_shared<testing::FakeServiceControl>();
  std::atomic<std::uint64_t> next_start_{0};
  ServicePipeSettings settings_;
};

TEST_F(ServicePipeClientTest, RepliesAsTheServerScriptsThem) {
  const std::string mib(kMaxReplyBytes, 'r');
  // The length check is "greater than", so a reply of exactly kMaxReplyBytes passes and one byte
  // more fails. A bare line feed yields the same empty string as a failure.
  struct Case {
    const char* name;
    Script script;
    std::string want;
  } cases[] = {
      {.name = "reply", .script = {.reply = "{\"id\":\"1\"}"}, .want = "{\"id\":\"1\"}"},
      {.name = "bare line feed", .script = {.reply = ""}, .want = ""},
      {.name = "1,048,576 bytes", .script = {.reply = mib}, .want = mib},
      {.name = "1,048,577 bytes", .script = {.reply = mib + "r"}, .want = ""},
      {.name = "bytes after the line feed", .script = {.reply = "first", .after = "second\nthird"}, .want = "first"},
      {.name = "no line feed then close", .script = {.kind = Kind::kNoLineFeedThenClose, .reply = "partial"}, .want = ""},
      {.name = "stall past the limit", .script = {.kind = Kind::kStall}, .want = ""},
      {.name = "close at once", .script = {.kind = Kind::kClose}, .want = ""},
  };
  Running();
  ServicePipeFixture pipe(root_);
  ASSERT_FALSE(pipe.Listen());
  // Scripts are queued in table order and each call makes one connection, so the calls below must
  // run in the same order.
  for (const Case& c : cases) pipe.Push(c.script);
  // The explicit length keeps the NUL, where a plain C string would stop: ten characters of JSON,
  // the CR and the NUL make 12, and the x falls outside.
  const std::string request("{\"id\":\"1\"}\r\0x", 12);
  for (const Case& c : cases) {
    EXPECT_EQ(CallAtOnce(request), c.want) << c.name;
  }
  ASSERT_TRUE(Eventually([&] { return pipe.Received().size() == std::size(cases); }));
  for (const std::string& got : pipe.Received()) EXPECT_EQ(got, request + "\n");  // CR and NUL byte-exact
  EXPECT_EQ(services_->starts(), 0);
}

TEST_F(ServicePipeClientTest, WritesNothingToAServerThatIsNotTheService) {
  struct Case {
    const char* name;
    bool foreign = false;
    std::int64_t pid = 0;  // what the manager reports; -1: the test's own
    bool query_fails = false;
  } cases[] = {
      {.name = "foreign process", .foreign = true, .pid = -1},
      {.name = "process id 0", .pid = 0},
      {.name = "status query fails", .pid = -1, .query_fails = true},
  };
  for (const Case& c : cases) {
    // In the foreign case the manager reports the test's own pid and the peer differs. In the
    // failing query the pids would match, so only the failed query can stop the write.
    ServicePipeFixture pipe(root_, {.foreign_pid = c.foreign});
    ASSERT_FALSE(pipe.Listen()) << c.name;
    services_->Set(kServiceRunning, c.pid < 0 ? ::getpid() : c.pid);
    services_->FailOpens(c.query_fails ? Error::Platform(5, "Access is denied.") : Error());
    EXPECT_EQ(CallAtOnce("{\"x\":1}"), "") << c.name;
    // One recorded connection with no bytes shows that the call did connect and then left without
    // writing.
    ASSERT_TRUE(Eventually([&] { return pipe.Received().size() == 1; })) << c.name;
    EXPECT_EQ(pipe.Received()[0], "") << c.name;
  }
  EXPECT_EQ(services_->starts(), 0);
}

TEST_F(ServicePipeClientTest, WaitsOutAFullBacklog) {
  Running();
  // Linux still queues one connection on a Unix socket with backlog 0, so a single filler makes
  // the call's non-blocking connect fail with EAGAIN, the busy path.
  ServicePipeFixture pipe(root_, {.backlog = 0, .accept = false});
  ASSERT_FALSE(pipe.Listen());
  // One client fills the backlog.
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string path = root_ + "/pipe/Norvale.Service.v1";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The filler's connection stays queued after its close and is accepted first, so it uses up this
  // script and the call gets the next one.
  pipe.Push({.kind = Kind::kClose});
  pipe.Push({.reply = "served"});

  auto call = CallAsync("x");
  std::this_thread::sleep_for(100ms);  // let it reach the blocking connect
  ::close(filler);
  // Must come within 2 s of real time: the still fake clock leaves the whole 2000 ms window, which
  // the blocking connect spends as a real send time-out.
  pipe.StartAccepting();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), "served");
}

TEST_F(ServicePipeClientTest, GivesUpOnABacklogThatStaysFull) {
  Running();
  ServicePipeFixture pipe(root_, {.backlog = 0, .accept = false});
  ASSERT_FALSE(pipe.Listen());
  int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string path = root_ + "/pipe/Norvale.Service.v1";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The connect window (2 s of real waiting here) ends it.
  EXPECT_EQ(CallAtOnce("x"), "");
  ::close(filler);
}

TEST_F(ServicePipeClientTest, StartsAStoppedServiceAndPollsUntilItListens) {
  ServicePipeFixture pipe(root_);
  services_->Set(kServiceStopped, 0);
  auto call = CallAsync("status");
  auto [reply, steps] = Drive(call, [&](int step) {
    // The callback runs while the call sleeps. Four opens have failed by now, and the fifth, after
    // this step's advance, finds the pipe.
    if (step == 3) {
      ASSERT_FALSE(pipe.Listen());
      Running();
    }
  });
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(steps, 4);  // three polls without a pipe, one more to reach it
  EXPECT_EQ(services_->starts(), 1);
  const auto accesses = services_->accesses();
  ASSERT_GE(accesses.size(), 2u);
  EXPECT_EQ(accesses[0], kServiceStart | kServiceQueryStatus);  // the start's own query
  EXPECT_EQ(accesses[1], kServiceStart | kServiceQueryStatus);  // the start
  EXPECT_EQ(accesses.back(), kServiceQueryStatus);              // the server check
}

TEST_F(ServicePipeClientTest, StartsAtMostOncePerInterval) {
  services_->Set(kServiceStopped, 0);
  // A failed start leaves the state at stopped, so each call ends at its next status query without
  // sleeping. The fake counts the attempt before failing it.
  services_->FailStarts(platform::scm::ScmError(platform::scm::kErrorServiceDisabled));
  EXPECT_EQ(CallAtOnce("a"), "");
  EXPECT_EQ(services_->starts(), 1);
  // After an attempt at tick T the next is allowed from T + 15000. At T + 14999 the tick is still
  // below that; 1 ms later it is equal, which is enough.
  clock_.Advance(14999ms);
  EXPECT_EQ(CallAtOnce("b"), "");
  EXPECT_EQ(services_->starts(), 1);
  clock_.Advance(1ms);
  EXPECT_EQ(CallAtOnce("c"), "");
  EXPECT_EQ(services_->starts(), 2);
}

TEST_F(ServicePipeClientTest, UnavailableAtOnceWithoutAStartableService) {
  struct Case {
    const char* name;
    Error open_error;
    Error start_error;
  } cases[] = {
      {.name = "missing", .open_error = platform::scm::ScmError(platform::scm::kErrorServiceDoesNotExist)},
      {.name = "access denied", .open_error = platform::scm::ScmError(platform::scm::kErrorAccessDenied)},
      {.name = "no manager", .open_error = platform::scm::ScmError(platform::scm::kErrorRpcServerUnavailable)},
      {.name = "disabled", .start_error = platform::scm::ScmError(platform::scm::kErrorServiceDisabled)},
  };
  for (const Case& c : cases) {
    // Each case sets the tick 15 s ahead even when its query fails, and the clock stands still, so
    // without this reset later cases would skip their start.
    next_start_ = 0;
    services_->Set(kServiceStopped, 0);
    services_->FailOpens(c.open_error);
    services_->FailStarts(c.start_error);
    EXPECT_EQ(CallAtOnce("x"), "") << c.name;
  }
}

TEST_F(ServicePipeClientTest, AStaleSocketCountsAsAMissingPipe) {
  ::mkdir((root_ + "/pipe").c_str(), 0755);
  // Bound but never listening: a connect to the leftover file is refused rather than reported
  // missing, and both must lead to the start.
  int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string path = root_ + "/pipe/Norvale.Service.v1";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);  // the socket file stays, nobody listens
  services_->Set(kServiceStopped, 0);
  services_->FailStarts(platform::scm::ScmError(platform::scm::kErrorServiceDisabled));
  EXPECT_EQ(CallAtOnce("x"), "");
  EXPECT_EQ(services_->starts(), 1);
}

TEST_F(ServicePipeClientTest, GivesUpAfterThirtySecondsOfStartPending) {
  // The 2 s connect window is renewed after every poll, so the start wait ends the call: at 29,750
  // ms the 120th sleep begins, and at 30,000 ms the call returns.
  services_->Set(kServiceStartPending, 0);
  auto call = CallAsync("x");
  auto [reply, steps] = Drive(call);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(steps, 120);  // 30 s in 250 ms polls
  EXPECT_EQ(services_->starts(), 0);  // not stopped: nothing to start
}

TEST_F(ServicePipeClientTest, TwoFirstMissesStartOnce) {
  ServicePipeFixture pipe(root_);
  services_->Set(kServiceStopped, 0);
  services_->Gate(true);
  auto first = CallAsync("first");
  // From here the first call holds the tick at all bits set, so the second sees its own tick below
  // it and skips the start. The gate's wait releases the fake's mutex, so the second can still
  // query.
  ASSERT_TRUE(services_->WaitForStarts(1));
  // The second finds the start claimed and the service still stopped.
  EXPECT_EQ(CallAtOnce("second"), "");
  ASSERT_FALSE(pipe.Listen());
  Running();
  services_->Gate(false);
  auto [reply, steps] = Drive(first);
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(services_->starts(), 1);
}

TEST_F(ServicePipeClientTest, APipePathTooLongForASocketGivesUp) {
  // The root alone is 125 characters, more than the 108 bytes of Linux's sun_path. The call
  // returns before asking the manager anything, hence no queries.
  settings_.root = "/tmp/" + std::string(120, 'x');
  EXPECT_EQ(CallAtOnce("x"), "");
  EXPECT_EQ(services_->queries(), 0);
}

}  // namespace
}  // namespace norvale::ui
