/*
 * Drives a WindowsServiceBridge with fake screens and a fake message queue, the test thread
 * standing in for the main loop. A request goes in through `Request`, a worker thread runs the
 * test's call, and the reply comes back in two steps: a posted message, then `DeliverResponses`
 * from `PumpUntilAnswered`. Tests that depend on timing hold their workers in `GatedCalls` and let
 * them go one at a time, so orders that would be races become fixed. Refusals need no pumping and
 * are checked as soon as `Request` returns.
 */
#include "ui/bridge/windows_service_bridge.h"

#include <condition_variable>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/ui/fake_screens.h"
#include "testing/ui/posted_messages.h"

namespace norvale::ui {
namespace {

using namespace std::chrono_literals;
using platform::codec::EncodableValue;
using platform::codec::MethodAnswer;
using norvale::testing::FakeScreens;
using norvale::testing::PostedMessages;

// Pipe exchanges that wait until the test lets each go with its reply.
class GatedCalls {
 public:
  // Runs on a worker's thread. The text is recorded before the wait, so `WaitEntered` sees calls
  // that are still held. The wait gives up the mutex, which lets other workers enter and `Release`
  // run. A reply stays in `replies_`, so a second call with the same text returns at once, and
  // after `ReleaseAll` its reply wins over single ones.
  std::string Call(const std::string& text) {
    std::unique_lock lock(mu_);
    entered_.push_back(text);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_ || replies_.contains(text); });
    return all_ ? all_reply_ : replies_[text];
  }
  void Release(const std::string& text, std::string reply) {
    std::lock_guard lock(mu_);
    replies_[text] = std::move(reply);
    changed_.notify_all();
  }
  void ReleaseAll(std::string reply) {
    std::lock_guard lock(mu_);
    all_ = true;
    all_reply_ = std::move(reply);
    changed_.notify_all();
  }
  // Counts calls since the start, finished ones included, because `entered_` never shrinks. False
  // means that 10 seconds passed first.
  bool WaitEntered(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_.size() >= n; });
  }
  std::vector<std::string> entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> entered_;
  std::map<std::string, std::string> replies_;
  bool all_ = false;
  std::string all_reply_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { window_ = posted_.OpenWindow(); }
  // Workers are detached and cannot be joined, so those still held in the gate are let go before
  // the bridge is destroyed. The violations are read last, to take in what the bridge does while
  // it closes. The `[0]` is evaluated only when the expectation fails, so an empty list is not
  // indexed.
  ~BridgeTest() override {
    if (bridge_) {
      gated_->ReleaseAll("");
      bridge_.reset();
    }
    EXPECT_TRUE(screens_.Violations().empty()) << screens_.Violations()[0];
  }

  void Make(ServiceCall call, ThreadStarter start = StartDetachedThread) {
    bridge_ = std::make_unique<WindowsServiceBridge>(
        screens_, window_, WindowsServiceBridge::Options{.poster = &posted_, .call = std::move(call), .start_thread = std::move(start)});
  }
  void MakeGated() {
    // The worker's call shares ownership of the gate, as a detached thread may still be inside
    // `Call` when the fixture is gone.
    Make([gated = gated_](const std::string& text) { return gated->Call(text); });
  }

  int Request(const EncodableValue& arg) { return screens_.Call(kServiceChannel, "request", arg); }

  // The main loop: waits for posted messages and delivers until `call` is answered.
  void PumpUntilAnswered(int call) {
    // The bound of 100 rounds with a 100 ms wait turns a lost reply into a failure after about 10
    // seconds instead of a hang. An existing answer skips the loop altogether.
    for (int i = 0; i < 100 && !screens_.AnswerOf(call); ++i) {
      for (const auto& m : posted_.WaitAndDrain(100ms)) {
        ASSERT_EQ(m.window, window_);
        ASSERT_EQ(m.message, kServiceResponseMessage);
        ASSERT_EQ(m.wparam, 0u);
        ASSERT_EQ(m.lparam, 0);
        // One delivery may answer several calls, and a later message may then find nothing, so the
        // loop watches for the answer and does not count messages.
        bridge_->DeliverResponses();
      }
    }
    ASSERT_TRUE(screens_.AnswerOf(call)) << "call " << call << " never answered";
  }

  // The presence check comes first because the lines after it dereference the optional.
  static void ExpectError(const std::optional<MethodAnswer>& a, const char* code, const char* message) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, MethodAnswer::Kind::kError);
    EXPECT_EQ(a->code, code);
    EXPECT_EQ(a->message, message);
    EXPECT_TRUE(a->details.IsNull());
  }

  FakeScreens screens_;
  PostedMessages posted_;
  platform::window::WindowHandle window_ = 0;
  std::shared_ptr<GatedCalls> gated_ = std::make_shared<GatedCalls>();
  std::unique_ptr<WindowsServiceBridge> bridge_;
};

TEST_F(BridgeTest, ChecksTheArgumentOnly) {
  // Shared with the workers, which append on their own threads; hence the mutex and the shared
  // ownership.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Make([seen, mu](const std::string& text) {
    std::lock_guard lock(*mu);
    seen->push_back(text);
    return "reply:" + std::to_string(text.size());
  });
  // The explicit length keeps the bytes after the NUL. Built from the pointer alone, the string
  // would end at "a\rb", three bytes instead of five.
  const std::string raw("a\rb\0c", 5);
  // The size cases sit on both sides of the limit: 1,048,575 bytes pass and one more is refused. A
  // line feed is refused while CR and NUL go through unchanged.
  struct Case {
    const char* name;
    EncodableValue arg;
    bool accepted;
  } cases[] = {
      {.name = "empty", .arg = "", .accepted = false},
      {.name = "1,048,575 bytes", .arg = std::string(1'048'575, 'a'), .accepted = true},
      {.name = "1,048,576 bytes", .arg = std::string(1'048'576, 'a'), .accepted = false},
      {.name = "line feed", .arg = "{}\n", .accepted = false},
      {.name = "not a string", .arg = std::int32_t{7}, .accepted = false},
      {.name = "null", .arg = EncodableValue(), .accepted = false},
      {.name = "CR and NUL", .arg = raw, .accepted = true},
  };
  for (const Case& c : cases) {
    const int call = Request(c.arg);
    if (!c.accepted) {
      ExpectError(screens_.AnswerOf(call), kCodeInvalidRequest, kTextInvalidRequest);
      continue;
    }
    // Holds however quickly the worker finishes, since a finished reply waits for
    // `DeliverResponses`, which runs only in the pump below.
    EXPECT_FALSE(screens_.AnswerOf(call)) << c.name << ": answered before its worker";
    PumpUntilAnswered(call);
    auto a = screens_.AnswerOf(call);
    EXPECT_EQ(a->kind, MethodAnswer::Kind::kSuccess) << c.name;
    // The reply carries the length the worker saw: "reply:1048575" for the long text and "reply:5"
    // for `raw`, so the NUL did not cut it short.
    EXPECT_EQ(a->value, EncodableValue("reply:" + std::to_string(std::get<std::string>(c.arg).size()))) << c.name;
  }
  {
    std::lock_guard lock(*mu);
    // Two of the seven cases are accepted, so a count of 2 shows that no refused argument reached
    // the call. Each accepted case is answered before the next is sent, which puts `raw` at index
    // 1.
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[1], raw);
  }
  const int other = screens_.Call(kServiceChannel, "status", "x");
  ASSERT_TRUE(screens_.AnswerOf(other));
  EXPECT_EQ(screens_.AnswerOf(other)->kind, MethodAnswer::Kind::kNotImplemented);
  // Sent as raw bytes, past the encoder. The expected answer is the one for an unknown method, not
  // the invalid request error.
  const int malformed = screens_.CallRaw(kServiceChannel, {3, 1, 0, 0, 0, 0});
  EXPECT_EQ(screens_.AnswerOf(malformed)->kind, MethodAnswer::Kind::kNotImplemented);
}

// Unlike a bad argument, this error is known only once the worker has finished, so it arrives by a
// posted message and has to be pumped.
TEST_F(BridgeTest, AnEmptyReplyIsServiceUnavailable) {
  Make([](const std::string&) { return std::string(); });
  const int call = Request("{}");
  PumpUntilAnswered(call);
  ExpectError(screens_.AnswerOf(call), kCodeServiceUnavailable, kTextServiceUnavailable);
}

// The gate keeps the first 32 requests pending, r0 to r31, so r32 is the one over the limit and is
// refused at once without a worker.
TEST_F(BridgeTest, ThirtyThirdPendingRequestIsBusy) {
  MakeGated();
  std::vector<int> calls;
  for (int i = 0; i < 32; ++i) calls.push_back(Request("r" + std::to_string(i)));
  ASSERT_TRUE(gated_->WaitEntered(32));
  const int busy = Request("r32");
  ExpectError(screens_.AnswerOf(busy), kCodeBusy, kTextBusy);
  // The busy answer's bytes, exactly.
  platform::codec::Bytes golden{0x01, 0x07, 0x04, 'b', 'u', 's', 'y', 0x07, 0x21};
  const std::string text = kTextBusy;
  golden.insert(golden.end(), text.begin(), text.end());
  golden.push_back(0x00);
  // Comparing the raw answer pins the encoding itself, which the decoded check above cannot do.
  EXPECT_EQ(screens_.RawAnswerOf(busy), golden);

  // Answering r5 brings the pending requests from 32 down to 31, which leaves room for exactly one
  // more, r33.
  gated_->Release("r5", "five");
  PumpUntilAnswered(calls[5]);
  EXPECT_EQ(screens_.AnswerOf(calls[5])->value, EncodableValue("five"));
  const int again = Request("r33");
  EXPECT_FALSE(screens_.AnswerOf(again));  // accepted, waiting for its worker
  // 33 is the first 32 plus r33; the refused r32 never entered the gate.
  ASSERT_TRUE(gated_->WaitEntered(33));
  for (int call : calls) {
    if (call != calls[5]) {
      EXPECT_FALSE(screens_.AnswerOf(call));
    }
  }
  gated_->ReleaseAll("done");
  PumpUntilAnswered(again);
  // `calls[5]` already has its answer, so its turn returns at once; the others may have been
  // answered while waiting for `again`.
  for (int call : calls) PumpUntilAnswered(call);
}

// Each reply is pumped through before the next is released. Released together, the workers could
// finish in any order and the expected c, a, b would not be certain.
TEST_F(BridgeTest, AnswersInTheOrderWorkersFinish) {
  MakeGated();
  const int a = Request("a");
  const int b = Request("b");
  const int c = Request("c");
  ASSERT_TRUE(gated_->WaitEntered(3));
  gated_->Release("c", "C");
  PumpUntilAnswered(c);
  gated_->Release("a", "A");
  PumpUntilAnswered(a);
  gated_->Release("b", "B");
  PumpUntilAnswered(b);
  EXPECT_EQ(screens_.AnswerOrder(), (std::vector<int>{c, a, b}));
  // Extra wake-ups find nothing to deliver.
  bridge_->DeliverResponses();
  EXPECT_EQ(screens_.AnswerOrder().size(), 3u);
}

// Covers both stages a request can be in when the bridge goes: a has its reply queued, b is still
// inside its call. Neither may be answered afterwards.
TEST_F(BridgeTest, ClosingWithRequestsInFlight) {
  MakeGated();
  const int a = Request("a");
  const int b = Request("b");
  ASSERT_TRUE(gated_->WaitEntered(2));
  gated_->Release("a", "A");
  // A's reply is queued and posted but not yet delivered when the window closes.
  ASSERT_FALSE(posted_.WaitAndDrain(10s).empty());
  // A weak pointer can watch the state's lifetime without extending it.
  std::weak_ptr<WindowsServiceBridge::State> state = bridge_->WeakState();
  bridge_.reset();
  screens_.StopEngine();  // after the bridge, as the window tears down
  EXPECT_FALSE(screens_.HasHandler(kServiceChannel));
  EXPECT_TRUE(screens_.Dropped(a));
  EXPECT_TRUE(screens_.Dropped(b));
  EXPECT_FALSE(state.expired());  // b's worker still holds it

  posted_.CloseWindow(window_);
  gated_->ReleaseAll("late");
  // Polls for up to 1000 × 5 ms, about 5 seconds, since b's detached worker cannot be joined. The
  // state expires when that worker lets go of it.
  for (int i = 0; i < 1000 && !state.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(state.expired());
  EXPECT_TRUE(posted_.Drain().empty());
  EXPECT_EQ(posted_.refused(), 0);  // a closed bridge does not even try
  EXPECT_FALSE(screens_.AnswerOf(a));
  EXPECT_FALSE(screens_.AnswerOf(b));
}

// The 32 failed starts equal the pending limit. If each kept its place, "y" would be answered as
// busy instead of running.
TEST_F(BridgeTest, AWorkerThatCannotStartFreesItsPlace) {
  auto failures = std::make_shared<std::atomic<int>>(32);
  Make([](const std::string& text) { return "got " + text; },
       [failures](std::function<void()> body) {
         // `fetch_sub` returns the value before the subtraction: 32 down to 1 for the first 32
         // starts, which fail, then 0 for the next, which gets a real thread.
         if (failures->fetch_sub(1) > 0) return false;
         return StartDetachedThread(std::move(body));
       });
  for (int i = 0; i < 32; ++i) {
    const int call = Request("x");
    ExpectError(screens_.AnswerOf(call), kCodeServiceUnavailable, kTextServiceUnavailable);
  }
  const int call = Request("y");
  PumpUntilAnswered(call);
  EXPECT_EQ(screens_.AnswerOf(call)->value, EncodableValue("got y"));
}

}  // namespace
}  // namespace norvale::ui
