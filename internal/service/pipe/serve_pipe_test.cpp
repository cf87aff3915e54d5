/*
 * Runs servePipe on a thread of its own, over a temporary root and a fake clock, and talks to it
 * through client connections. Most tests send bytes with Exchange and compare everything the
 * server wrote before it closed. The handler double is steered through its flags, gate and answer
 * function while the server runs. Stopping cancels the server's context and joins its thread, and
 * the server first waits for running handlers, so a test that holds a handler at a gate must open
 * the gate before it stops.
 */
#include "internal/service/pipe/serve_pipe.h"

#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/service/pipe/codes.h"
#include "internal/service/pipe/pipe_doubles.h"
#include "internal/service/pipe/test_root.h"
#include "platform/fs/root.h"
#include "platform/pipe/pipe_listener.h"

namespace norvale::service::pipe {
namespace {

using testing::Gate;
using testing::TempRoot;

// Answers every request with {"n": its length}, after the gate when one is set.
class ScriptedHandler : public RequestHandler {
 public:
  // Logs the request, then goes through gate, wait and throw in that order before it answers. By
  // default "{}" is answered with {"n":2}.
  Response Handle(const Context& ctx, std::string_view request) override {
    std::function<Response(std::string_view)> answer;
    {
      std::lock_guard lock(mu);
      requests.emplace_back(request);
      // Copied under the lock and called after it is released, so a slow answer does not hold up
      // other handler threads and SetRespond can replace the function meanwhile.
      answer = respond;
    }
    // Entered without mu: otherwise the first held thread would block the next at the lock, and
    // waiting for 16 arrivals would never end.
    if (Gate* g = gate.load()) g->Enter();
    if (wait_for_stop) ctx.Wait();
    if (throw_up) throw std::runtime_error("handler failed");
    if (answer) return answer(request);
    return Response{.id = "x", .result = json::RawJson{"{\"n\":" + std::to_string(request.size()) + "}"}};
  }
  // Returns a copy, so the test can walk it without holding the lock.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::mutex mu;
  std::vector<std::string> requests;
  // Set by the test between exchanges, read by handler threads.
  std::atomic<Gate*> gate{nullptr};
  std::atomic<bool> wait_for_stop{false};
  std::atomic<bool> throw_up{false};
  std::function<Response(std::string_view)> respond;  // guarded by mu
};

// A running servePipe on its own root and fake clock.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { result_ = servePipe(ctx_, handler, root.path(), kPipeName, &listening_); });
    // Without this wait a test could dial before the socket is there.
    listening_.Wait(Context::Background());
  }
  // A test that called Stop itself has already joined the thread, so this does nothing then.
  // Otherwise the join is needed, because destroying a joinable std::thread ends the process.
  void TearDown() override {
    if (thread_.joinable()) Stop();
  }
  Error Stop() {
    cancel_();
    thread_.join();
    // Read only after the join, which makes the server thread's write to result_ visible here.
    return result_;
  }

  void SetRespond(std::function<Response(std::string_view)> fn) {
    std::lock_guard lock(handler.mu);
    handler.respond = std::move(fn);
  }

  // Connects, sends `bytes`, optionally half-closes, and reads until the server
  // closes; an empty answer means none came.
  std::string Exchange(const std::string& bytes, bool half_close = false) {
    auto conn = platform::DialPipe(root.path(), kPipeName);
    if (!conn.ok()) return "dial: " + conn.error().text();
    auto ctx = Context::Background();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = conn->Write(ctx, std::span<const char>(rest.data(), rest.size()));
      if (!n.ok()) break;  // the server may close before taking everything
      // A write may take only part of the bytes, as with a request of a mebibyte, so the loop goes
      // on with the remainder.
      rest.remove_prefix(*n);
    }
    // Closes the sending direction only: the server sees the end of input while the client can
    // still read an answer.
    if (half_close) ::shutdown(conn->fd(), SHUT_WR);
    return ReadAll(*conn);
  }
  static std::string ReadAll(platform::PipeConn& conn) {
    std::string got;
    char buf[65536];
    for (;;) {
      auto n = conn.Read(Context::Background(), buf);
      // A read error ends the answer just as the end of input does, keeping what came before, so a
      // connection reset counts as a close.
      if (!n.ok() || *n == 0) return got;
      got.append(buf, *n);
    }
  }

  TempRoot root;
  FakeClock clock;
  ScriptedHandler handler;

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Event listening_;
  std::thread thread_;
  Error result_;
};

TEST_F(ServerTest, Framing) {
  const std::string mib(kMaxMessageBytes, 'x');
  struct Case {
    std::string name;
    std::string send;
    bool half_close;
    std::string want;
    std::vector<std::size_t> handled;  // lengths of the requests the handler saw
  };
  // The line feed is not part of the length: {"a":1} and its line feed are 8 bytes sent and 7
  // handled. Likewise 1048576 bytes plus a line feed pass, while 1048577 bytes are refused with or
  // without one. Of "ab" and "cde" only the first is handled, since a connection serves one
  // request.
  const Case cases[] = {
      {.name = "one line", .send = "{\"a\":1}\n", .want = "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":7}}\n", .handled = {7}},
      {.name = "empty line", .send = "\n", .want = "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":0}}\n", .handled = {0}},
      {.name = "exactly the limit", .send = mib + "\n", .want = "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":1048576}}\n", .handled = {kMaxMessageBytes}},
      {.name = "one byte over, no line feed", .send = mib + "x", .want = "", .handled = {}},
      {.name = "one byte over with a line feed", .send = mib + "x\n", .want = "", .handled = {}},
      {.name = "two requests, one answer", .send = "ab\ncde\n", .want = "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":2}}\n", .handled = {2}},
      {.name = "client leaves mid-line", .send = "{\"a\"", .half_close = true, .want = "", .handled = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(handler.mu);
      // All cases share one server and handler, so lengths from earlier cases would otherwise show
      // up in this one.
      handler.requests.clear();
    }
    EXPECT_EQ(Exchange(c.send, c.half_close), c.want);
    std::vector<std::size_t> handled;
    for (const auto& r : handler.Requests()) handled.push_back(r.size());
    EXPECT_EQ(handled, c.handled);
  }
}

TEST_F(ServerTest, TooLargeAnswerBecomesAnError) {
  SetRespond([](std::string_view) {
    // The text alone fills the limit, so its two quotes and the surrounding members push the line
    // over it.
    return Response{.id = "big", .result = json::RawJson{"\"" + std::string(kMaxMessageBytes, 'y') + "\""}};
  });
  EXPECT_EQ(Exchange("{}\n"),
            R"({"version":1,"id":"big","error":{"code":"response_too_large","message":"response exceeds limit"}})"
            "\n");
  // An answer of exactly the limit goes out as it is.
  const std::string exact(kMaxMessageBytes - std::string(R"({"version":1,"id":"","result":""})").size(), 'z');
  SetRespond([&](std::string_view) { return Response{.result = json::RawJson{"\"" + exact + "\""}}; });
  // The filler is the limit less the length of the bare envelope, which makes the line exactly
  // 1048576 bytes; the line feed read with it adds the one.
  EXPECT_EQ(Exchange("{}\n").size(), kMaxMessageBytes + 1);
}

TEST_F(ServerTest, FailingHandlerClosesWithoutAnswer) {
  handler.throw_up = true;
  EXPECT_EQ(Exchange("{}\n"), "");
  handler.throw_up = false;
  // An ordinary answer here shows that the exception cost only its own connection and the server
  // goes on serving.
  EXPECT_EQ(Exchange("{}\n"), "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":2}}\n");
}

TEST_F(ServerTest, SilentClientIsDroppedAfterTenSeconds) {
  auto silent = platform::DialPipe(root.path(), kPipeName);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(clock.WaitForTimers(1));  // its handler started the read limit
  // Stops at 9999 ms, when the silent client must still be connected. The exchange that follows
  // shows it does not hold up others, and the last millisecond then reaches its limit.
  clock.Advance(kReadLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(Exchange("{}\n"), "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":2}}\n");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ReadAll(*silent), "");  // closed unanswered
  EXPECT_TRUE(handler.Requests().size() == 1);
}

TEST_F(ServerTest, SeventeenthClientWaitsForASlot) {
  Gate gate;
  handler.gate = &gate;
  std::vector<std::thread> clients;
  std::string answers[kMaxConnections + 1];
  // Each client thread writes to its own element, so the answers need no lock; they are read after
  // the joins.
  for (auto& a : answers) clients.emplace_back([this, &a] { a = Exchange("{}\n"); });
  gate.WaitEntered(kMaxConnections);
  EXPECT_EQ(gate.entered(), kMaxConnections);
  gate.Open();
  for (auto& t : clients) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":2}}\n");
  // The count reaches 17 only because the last client was taken once a thread had finished with an
  // earlier one.
  EXPECT_EQ(gate.entered(), kMaxConnections + 1);
}

TEST_F(ServerTest, SecondServerFailsWhileTheFirstAnswers) {
  ScriptedHandler other;
  // Called on the test's own thread with a context that never ends: it returns only because
  // listening on a held name fails.
  Error second = servePipe(Context::Background(), other, root.path(), kPipeName);
  EXPECT_TRUE(Is(second, platform::ErrPipeNameInUse)) << second.text();
  EXPECT_EQ(Exchange("{}\n"), "{\"version\":1,\"id\":\"x\",\"result\":{\"n\":2}}\n");
}

TEST_F(ServerTest, StopWaitsForHandlersThenReleasesTheName) {
  Gate gate;
  handler.gate = &gate;
  // Keeps the handler running past the gate until the server's context is cancelled, so Stop meets
  // a request in progress.
  handler.wait_for_stop = true;
  std::thread client([&] { Exchange("{}\n"); });
  gate.WaitEntered(1);
  gate.Open();
  // The handler is now waiting for the service's end.
  EXPECT_FALSE(Stop());
  client.join();
  // The failed dial shows that the socket is gone, and the new listener below that the name is
  // free again.
  EXPECT_TRUE(IsNotExist(platform::DialPipe(root.path(), kPipeName).error()));
  EXPECT_TRUE(platform::PipeListener::Listen(root.path(), kPipeName).ok());
}

}  // namespace
}  // namespace norvale::service::pipe
