// FetchConfig end to end through the service's HTTP client against the local
// HTTPS fixture: the path asked for, the 1 MiB limit at its edge, a failing
// status, an answer that does not come (cancelled, and cut off by the refresh's
// 60-second limit on the fake clock), and the build without a host.
#include "internal/service/remoteconfig/fetch_config.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "internal/network/http/client_fixture.h"
#include "internal/service/remoteconfig/config_doc.h"
#include "internal/service/remoteconfig/refresh.h"

namespace norvale::remoteconfig {
namespace {

// A valid configuration of exactly `size` bytes, padded with white space.
std::string ConfigOfSize(std::size_t size) {
  // White space after the object is still valid JSON, so padding changes only the byte count.
  // `size` must be at least the compact document's length, or the unsigned subtraction below
  // wraps.
  std::string doc = testdoc::ValidConfig().dump();
  doc.append(size - doc.size(), ' ');
  return doc;
}

class FetchConfigTest : public network::ClientTest {
 protected:
  // This initializer runs right after the base constructor, before SetUp, so `server` must already
  // exist by then.
  std::string host = fmt::format("cfg.norvale.test:{}", server->port());
};

TEST_F(FetchConfigTest, Answers) {
  struct Case {
    const char* name;
    testing::Handler handler;
    std::string want_err;  // the end of the error's text; empty for success
  };
  // The first body is 1048576 bytes, over kConfigIpcLimit (1047552), yet it passes: DecodeConfig
  // measures the map written again, without the padding. One more byte fails in the fetch, before
  // decoding.
  const Case cases[] = {
      {.name = "exactly 1 MiB", .handler = testing::Reply(200, ConfigOfSize(kConfigLimit))},
      {.name = "one byte over", .handler = testing::Reply(200, ConfigOfSize(kConfigLimit + 1)),
       .want_err = "response exceeds size limit"},
      {.name = "status other than 200", .handler = testing::Reply(404, R"({"a":false})"),
       .want_err = "upstream HTTP request failed: 404 Not Found"},
      {.name = "invalid document", .handler = testing::Reply(200, R"({"a":true})"),
       .want_err = "configuration has no boolean disclaimer setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Handle(std::string(kConfigPath), c.handler);
    auto got = FetchConfig(Context::Background(), true, host, Via());
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->at("sv"), "3.1.0");
    } else {
      ASSERT_FALSE(got.ok());
      // Only the end is compared, which leaves room for context put in front of the message.
      EXPECT_TRUE(got.error().text().ends_with(c.want_err)) << got.error().text();
    }
  }
  const auto requests = server->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/norvale/w1");
}

TEST_F(FetchConfigTest, SlowAnswerEndsWithTheCallersContext) {
  auto gate = std::make_shared<testing::Gate>();
  server->Handle(std::string(kConfigPath), testing::ReplyStalled(100, 10, gate));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, c = ctx] { return FetchConfig(c, true, host, Via()); });
  // Cancelling before the request arrives could end the call early and never exercise a fetch in
  // flight.
  ASSERT_TRUE(server->WaitForRequests(1));
  cancel();
  auto got = call.get();
  // Opened only after the call has returned, so the result cannot come from a completed answer.
  gate->Open();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().text();
}

TEST_F(FetchConfigTest, RefreshGivesUpOnASlowAnswerAfterSixtySeconds) {
  struct Target final : ConfigTarget {
    bool AppBypass() override { return true; }
    // Were a fetch to succeed, this error would be logged in place of the deadline and fail the
    // last check.
    Error Config(const ConfigMap&) override { return Error::New("unexpected"); }
  } target;
  std::vector<std::string> lines;
  std::mutex mu;
  std::condition_variable logged;
  SetLogOutput(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
        logged.notify_all();
      },
      LogZone::kUtc);

  auto gate = std::make_shared<testing::Gate>();
  server->Handle(std::string(kConfigPath), testing::ReplyStalled(100, 10, gate));
  FakeClock clock;
  // FetchOnce derives its time limit from this context, so the limit runs on the fake clock.
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  network::Transports via = Via();
  std::thread task([&, c = ctx] {
    RefreshConfig(c, target, [&](const Context& fc, bool bound) { return FetchConfig(fc, bound, host, via); });
  });
  // FetchOnce sets its deadline before it calls the fetch, so a request seen here means the 60
  // seconds are already counting; advancing sooner could leave the deadline a further minute away.
  ASSERT_TRUE(server->WaitForRequests(1));
  clock.Advance(kFetchOnceLimit);
  {
    std::unique_lock lock(mu);
    // EXPECT rather than ASSERT: returning here would destroy a joinable thread, which terminates
    // the process.
    EXPECT_TRUE(logged.wait_for(lock, std::chrono::seconds(10), [&] { return !lines.empty(); }));
  }
  // After the failure the task waits for its next tick, 15 minutes on the fake clock, so only
  // cancelling lets the join return.
  cancel();
  task.join();
  gate->Open();
  // The log sink refers to this test's locals and must be gone before they are.
  ResetLogOutput();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("config refresh failed; retry in 15m0s: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("context deadline exceeded"), std::string::npos) << lines[0];
}

TEST(FetchConfigDefaultTest, BuildWithoutConfigurationHostSaysSo) {
  // An empty host is refused before a URL is built, so no server is needed.
  auto got = FetchConfig(Context::Background(), true, "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrNoConfigHost));
}

}  // namespace
}  // namespace norvale::remoteconfig
