// The controller's loop against a driven engine and a fake clock: attempts,
// progress reports, sessions, the retry back-off, network recovery and the
// final error. The loop runs on its own thread, so these run under TSan too.
#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "internal/analytics/recording_hub.h"
#include "internal/service/controller/controller.h"
#include "internal/service/controller/controller_doubles.h"

namespace norvale::controller {
namespace {

using testing::Attempt;
using testing::Eventually;
using testing::FakeStore;
using testing::PolicyEngine;
using testing::RecoveringEngine;

// Captures the loop's log lines (without the date-and-time prefix).
class LogCapture {
 public:
  // The callback refers to this object, so it has to stay in place until the destructor puts the
  // default output back.
  LogCapture() {
    SetLogOutput(
        [this](std::string_view line) {
          // The loop logs from its own thread while the test reads, hence the lock here and in
          // Lines.
          std::lock_guard lock(mu_);
          std::string_view text = line.substr(20);
          if (text.ends_with('\n')) text.remove_suffix(1);
          lines_.emplace_back(text);
        },
        LogZone::kUtc);
  }
  ~LogCapture() { ResetLogOutput(); }
  // Returns a copy and keeps the lines, so a test can compare its whole log at the end.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Meets all three conditions of ConnectionWanted, so a controller built from it starts an attempt
// without any request.
store::Persistent Wanted(store::Intent intent = {.mode = "fastest"}) {
  store::Persistent p;
  p.setup_complete = true;
  p.desired_connected = true;
  p.intent = std::move(intent);
  p.config["a"] = true;
  return p;
}

// Differs from Wanted only in the desired flag, so a single Connect is enough to start an attempt.
store::Persistent Idle() {
  auto p = Wanted();
  p.desired_connected = false;
  return p;
}

Update Connected(std::string protocol = "masque") {
  return Update{.state = "connected", .protocol = std::move(protocol), .country_code = "NL",
                .country_name = "Netherlands", .server_name = "nl-1", .bytes_in = 10, .bytes_out = 20};
}

// The engine type decides whether network recovery takes part: the recovery tests use an engine
// whose recovery can be made to fail, the others go straight to the passes.
template <typename EngineT>
class LoopTest : public ::testing::Test {
 protected:
  // Session identifiers are a counter written as 32 hex digits, so the first attempt has 31 zeros
  // and a 1. Events are attached before the start so that the first attempt is recorded too.
  void Build(store::Persistent loaded) {
    controller_ = Controller::New(store_, engine_, std::move(loaded),
                                  {.clock = &clock_, .session_id = [this] {
                                     return fmt::format("{:032x}", ++ids_);
                                   }});
    controller_->SetEvents(hub_);
  }
  void Start() { controller_->Start(ctx_); }
  // Starts with nothing wanted and waits until the first pass has applied the
  // disconnected policy.
  void StartIdle() {
    Build(Idle());
    Start();
    // Without this wait a connect could land before or during the first pass, and the number of
    // Idle calls would vary from run to run.
    ASSERT_TRUE(Eventually([&] { return engine_->Idles() >= 1; }));
  }
  // Cancelling comes first so that Close finds a loop that is already ending. Its result is
  // dropped because a test may end with the loop's final error.
  void TearDown() override {
    if (!controller_) return;
    cancel_();
    controller_->Close(Context::Background());
  }
  // The attempt is the test's handle on a running engine: Report feeds OnUpdate and Finish makes
  // Run return.
  std::shared_ptr<Attempt> WaitAttempt(std::size_t n) {
    auto a = engine_->WaitAttempt(n);
    EXPECT_NE(a, nullptr) << "attempt " << n << " never started";
    return a;
  }
  // Waits until the loop parks on a retry timer, then lets it pass.
  void PassRetry(Duration wait) {
    // Checks the length from both sides: for 3 s the clock moves 2.999 s, the timer must still be
    // pending, and the last millisecond fires it. Waiting for the timer first keeps the advance
    // from happening before the loop has set it.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(wait - std::chrono::milliseconds(1));
    ASSERT_EQ(clock_.PendingTimers(), 1u) << "the wait ended early";
    clock_.Advance(std::chrono::milliseconds(1));
  }
  std::string State() { return controller_->Snapshot().state; }

  // Members are destroyed in reverse order, so the log and the clock outlive the controller that
  // uses them.
  LogCapture log_;
  FakeClock clock_;
  std::atomic<int> ids_{0};
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<EngineT> engine_ = std::make_shared<EngineT>();
  std::shared_ptr<analytics::RecordingHub> hub_ = std::make_shared<analytics::RecordingHub>();
  std::shared_ptr<Controller> controller_;
  // The context runs on the fake clock. The two members below are initialized from this pair and
  // so must stay after it.
  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background(clock_));
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
};

using ControllerLoopTest = LoopTest<PolicyEngine>;
using RecoveryTest = LoopTest<RecoveringEngine>;

// Follows a restored connection through one failure and then success. The state reads
// "reconnecting" from the first attempt on, because the connection was wanted when the controller
// was built.
TEST_F(ControllerLoopTest, AWantedConnectionIsRestoredAndReportedOnce) {
  Build(Wanted());
  controller_->SetRestoreTrigger("boot");
  Start();
  auto first = WaitAttempt(1);
  EXPECT_EQ(State(), "reconnecting");
  EXPECT_EQ(controller_->Snapshot().session_id, fmt::format("{:032x}", 1));
  EXPECT_EQ(engine_->Prepared().size(), 1u);

  // The failure leads to the first base delay of 3 s. The attempt after it clears the error text
  // before it calls the engine.
  first->Finish(Error::New("no route"));
  PassRetry(3s);
  auto second = WaitAttempt(2);
  EXPECT_EQ(State(), "reconnecting");
  EXPECT_EQ(controller_->Snapshot().error, "");

  second->Report(Connected("openvpn"));
  auto s = controller_->Snapshot();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.protocol, "openvpn");
  EXPECT_EQ(s.country_name, "Netherlands");
  EXPECT_EQ(s.bytes_out, 20);
  EXPECT_EQ(s.connected_at, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count());

  auto autos = hub_->AutoAttempts();
  ASSERT_EQ(autos.size(), 1u) << "a retry of the same revision is not reported again";
  EXPECT_EQ(autos[0].trigger, "boot");
  auto sessions = hub_->ConnectedSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].trigger, "auto");
  EXPECT_EQ(sessions[0].id, s.session_id);
  // The connected protocol is saved for the next fastest attempt.
  ASSERT_FALSE(store_->Saved().empty());
  // The intent named no protocol, so the reported "openvpn" differs from it and triggers the save.
  EXPECT_EQ(store_->Saved().back().intent.protocol, "openvpn");
  EXPECT_EQ(controller_->Persistent().intent.protocol, "openvpn");
}

// Attempts that fail at once show the doubling and its cap; driven attempts then show that a
// connection, even a short one, starts the delays again at 3 s.
TEST_F(ControllerLoopTest, FailedAttemptsBackOffAndAConnectionResetsTheDelay) {
  StartIdle();
  ASSERT_TRUE(Eventually([&] { return engine_->Idles() == 1; }));
  engine_->FailAtOnce(Error::New("boom"));
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  // Doubling 48 s would give 96 s, so the maximum of 60 s applies from the sixth wait on.
  const Duration waits[] = {3s, 6s, 12s, 24s, 48s, 60s, 60s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ASSERT_NE(engine_->WaitAttempt(i + 1), nullptr);
    PassRetry(waits[i]);
  }
  ASSERT_NE(engine_->WaitAttempt(8), nullptr);
  // Attempt 8 has failed as well and its 60 s wait is pending, so the engine can be switched
  // before attempt 9 starts.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(State(), "connecting");
  EXPECT_EQ(controller_->Snapshot().error, "boom");
  EXPECT_TRUE(hub_->AutoAttempts().empty()) << "a manual connect is never reported as automatic";

  // A connection starts the sequence again.
  engine_->DriveAttempts();
  clock_.Advance(60s);
  auto connected = WaitAttempt(9);
  connected->Report(Connected());
  // Lost after connecting, so the wait is 3 s and not another 60 s, and the next state is
  // "reconnecting" instead of "connecting".
  connected->Finish(Error::New("lost"));
  PassRetry(3s);
  auto after = WaitAttempt(10);
  EXPECT_EQ(State(), "reconnecting");
  after->Finish(Error::New("still lost"));
  PassRetry(6s);
  // Ending without an error still counts as a failure for the back-off: the next delay is 12 s and
  // the log line just lacks a reason.
  WaitAttempt(11)->Finish();
  ASSERT_TRUE(clock_.WaitForTimers(1));

  const auto lines = log_.Lines();
  // Eleven lines for eleven attempts: eight with "boom", then the new sequence of 3, 6 and 12 s. A
  // wait of 60 s is written as 1m0s.
  const std::vector<std::string> want = {
      "connection ended; retrying in 3s: boom",   "connection ended; retrying in 6s: boom",
      "connection ended; retrying in 12s: boom",  "connection ended; retrying in 24s: boom",
      "connection ended; retrying in 48s: boom",  "connection ended; retrying in 1m0s: boom",
      "connection ended; retrying in 1m0s: boom", "connection ended; retrying in 1m0s: boom",
      "connection ended; retrying in 3s: lost",   "connection ended; retrying in 6s: still lost",
      "connection ended; retrying in 12s",
  };
  EXPECT_EQ(lines, want);
}

// After one failure the second wait is 6 s. A new intent both cuts it off and starts the sequence
// again, so the wait after attempt 3 is 3 s and not 12 s.
TEST_F(ControllerLoopTest, AnIntentChangeResetsTheDelayAndEndsTheAttempt) {
  StartIdle();
  engine_->FailAtOnce(Error::New("boom"));
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  ASSERT_NE(engine_->WaitAttempt(1), nullptr);
  PassRetry(3s);
  ASSERT_NE(engine_->WaitAttempt(2), nullptr);
  ASSERT_TRUE(clock_.WaitForTimers(1));  // now waiting 6 s
  ASSERT_FALSE(controller_->Connect({.mode = "country", .country_code = "IT"}));
  ASSERT_NE(engine_->WaitAttempt(3), nullptr);  // at once, without the 6 s
  PassRetry(3s);
  EXPECT_EQ(engine_->WaitAttempt(3)->intent.country_code, "IT");
}

TEST_F(ControllerLoopTest, AChangeDuringAPassDoesNotCutTheNextWaitShort) {
  Build(Idle());
  engine_->FailAtOnce(Error::New("boom"));
  // The connect lands while the first pass applies the disconnected policy: the
  // pass sees the new revision and starts the attempt; its wake is answered.
  engine_->OnNextIdle([this] { ASSERT_FALSE(controller_->Connect({.mode = "fastest"})); });
  Start();
  ASSERT_NE(engine_->WaitAttempt(1), nullptr);
  // A parked timer with just one attempt counted shows that the wake from the connect was consumed
  // and did not end this wait.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(engine_->Attempts(), 1u) << "the retry wait ended at once";
  PassRetry(3s);
  ASSERT_NE(engine_->WaitAttempt(2), nullptr);
}

// Covers both guards of OnUpdate: a report from a replaced attempt and one from an attempt that a
// disconnect has cancelled. Neither may change the state or open a session.
TEST_F(ControllerLoopTest, StaleReportsAreIgnored) {
  StartIdle();
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  auto first = WaitAttempt(1);
  // A new intent: the first attempt's revision is old now.
  ASSERT_FALSE(controller_->Connect({.mode = "country", .country_code = "ES"}));
  EXPECT_TRUE(first->ctx.Done());
  first->Report(Connected());
  EXPECT_NE(State(), "connected");
  auto second = WaitAttempt(2);

  // Cancelled by a disconnect: same check through the attempt's context.
  ASSERT_FALSE(controller_->Disconnect());
  second->Report(Connected());
  EXPECT_NE(State(), "connected");
  EXPECT_TRUE(hub_->ConnectedSessions().empty());
  // The disconnected pass runs on the loop's thread, so its result has to be waited for; it also
  // clears the session identifier and the protocol.
  ASSERT_TRUE(Eventually([&] { return State() == "disconnected"; }));
  auto s = controller_->Snapshot();
  EXPECT_EQ(s.session_id, "");
  EXPECT_EQ(s.protocol, "");
}

// The drop and the reconnection happen inside one attempt, through reports alone, so it is
// OnUpdate and not Pass that closes the first session and opens the second.
TEST_F(ControllerLoopTest, ADropEndsTheSessionAndTheNextConnectionOpensANewOne) {
  StartIdle();
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  auto a = WaitAttempt(1);
  a->Report(Connected());
  const std::string first_id = controller_->Snapshot().session_id;
  // The clock moves only here, so the ended session must have lasted exactly 90 s.
  clock_.Advance(90s);
  a->Report(Update{.state = "connecting", .protocol = "masque"});
  auto s = controller_->Snapshot();
  EXPECT_EQ(s.state, "reconnecting");
  // The identifier changes at the drop already, before the next connection, and the second session
  // then carries the new one.
  EXPECT_NE(s.session_id, first_id);
  EXPECT_FALSE(s.connected_at.has_value());
  a->Report(Connected());
  auto ended = hub_->EndedSessions();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "drop");
  EXPECT_EQ(ended[0].session.id, first_id);
  EXPECT_EQ(ended[0].connected, 90s);
  auto sessions = hub_->ConnectedSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].id, controller_->Snapshot().session_id);
  EXPECT_EQ(sessions[1].trigger, "manual");
}

TEST_F(ControllerLoopTest, EndReasonsFollowTheAllowValue) {
  struct Case {
    const char* name;
    std::function<Error(Controller&)> end;
    std::string want_reason;
    std::string want_state;
  };
  // Both rows cancel a connected attempt, but only the explicit disconnect counts as the user's
  // choice; turning "a" off in the configuration ends the session as a drop.
  const Case cases[] = {
      {.name = "disconnect", .end = [](Controller& c) { return c.Disconnect(); }, .want_reason = "user",
       .want_state = "disconnecting"},
      {.name = "config off", .end = [](Controller& c) { return c.Config({{"a", false}}); }, .want_reason = "drop",
       .want_state = "disconnecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_ = std::make_shared<analytics::RecordingHub>();
    engine_ = std::make_shared<PolicyEngine>();
    // Keeps the attempt running after its cancellation, so the "disconnecting" state can be
    // observed before Finish lets the loop go on.
    engine_->IgnoreCancel();
    StartIdle();
    ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
    auto a = WaitAttempt(1);
    a->Report(Connected());
    ASSERT_FALSE(c.end(*controller_));
    EXPECT_EQ(State(), c.want_state);  // the attempt has not ended yet
    // The session ends with the request itself, not when the engine returns.
    ASSERT_EQ(hub_->EndedSessions().size(), 1u);
    EXPECT_EQ(hub_->EndedSessions()[0].reason, c.want_reason);
    a->Finish();
    ASSERT_TRUE(Eventually([&] { return State() == "disconnected"; }));
    cancel_();
    ASSERT_FALSE(controller_->Close(Context::Background()));
    // The old context stays cancelled, so the next row needs a new one or its loop would stop at
    // once.
    root_ = WithCancel(Context::Background(clock_));
    ctx_ = root_.first;
    cancel_ = root_.second;
  }
}

// Incomplete cleanup is the one engine error that is not retried: the loop ends, the session is
// closed as a drop and the error stays visible in the status.
TEST_F(ControllerLoopTest, CleanupIncompleteEndsTheLoopForGood) {
  StartIdle();
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  auto a = WaitAttempt(1);
  a->Report(Connected());
  // The known error is wrapped in a longer text, and the loop must still recognize it through Is.
  const Error fatal = Errorf("masque attempt: remove filters: {}", ErrTunnelCleanupIncomplete);
  a->Finish(fatal);
  ASSERT_TRUE(controller_->Done().Wait(Context::Background()));
  EXPECT_TRUE(Is(controller_->Err(), ErrTunnelCleanupIncomplete));
  auto s = controller_->Snapshot();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "masque attempt: remove filters: tunnel cleanup incomplete");
  ASSERT_EQ(hub_->EndedSessions().size(), 1u);
  EXPECT_EQ(hub_->EndedSessions()[0].reason, "drop");
  // Close hands back the same error, and the empty log below shows that no retry was announced.
  EXPECT_TRUE(Is(controller_->Close(Context::Background()), ErrTunnelCleanupIncomplete));
  EXPECT_EQ(engine_->Attempts(), 1u);
  EXPECT_TRUE(log_.Lines().empty());
}

// Contrasts two waits: the one after a failed disconnected policy ignores a network change, while
// the one after a failed attempt ends at once.
TEST_F(ControllerLoopTest, NetworkChangedEndsOnlyRetryWaits) {
  Build(Idle());
  engine_->FailIdle({Error::New("filters busy")});
  Start();
  ASSERT_TRUE(Eventually([&] { return State() == "error"; }));
  EXPECT_EQ(controller_->Snapshot().error, "filters busy");
  ASSERT_TRUE(clock_.WaitForTimers(1));
  controller_->NetworkChanged();  // not a retry wait: no effect
  clock_.Advance(3s - std::chrono::milliseconds(1));
  // At 2.999 s the policy has still run only once; the last millisecond brings the second run,
  // which succeeds.
  EXPECT_EQ(engine_->Idles(), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return State() == "disconnected"; }));
  EXPECT_EQ(engine_->Idles(), 2);

  engine_->FailAtOnce(Error::New("boom"));
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  ASSERT_NE(engine_->WaitAttempt(1), nullptr);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  controller_->NetworkChanged();  // ends the 3 s wait at once
  ASSERT_NE(engine_->WaitAttempt(2), nullptr);
  // The delay was doubled when the 3 s wait began, so cutting that wait short neither resets nor
  // raises it: the next one is 6 s.
  PassRetry(6s);  // and the next delay is unchanged
  ASSERT_NE(engine_->WaitAttempt(3), nullptr);
}

// With no connection wanted, a kill switch change makes the policy run a second time although no
// attempt follows.
TEST_F(ControllerLoopTest, KillSwitchAloneWakesTheLoopToIdleAgain) {
  StartIdle();
  ASSERT_TRUE(Eventually([&] { return engine_->Idles() == 1; }));
  ASSERT_FALSE(controller_->Settings({{"killSwitch", true}}));
  ASSERT_TRUE(Eventually([&] { return engine_->Idles() == 2; }));
  ASSERT_FALSE(controller_->Settings({{"autoConnect", false}}));
  // Pass calls Prepare only for a wanted connection, so this one call does not come from a pass.
  EXPECT_EQ(engine_->Prepared().size(), 1u);
  EXPECT_EQ(engine_->Attempts(), 0u);
}

// Prepare fails before the engine is run, so no attempt is counted, yet the usual 3 s delay
// follows. The second Prepare succeeds and the first real attempt starts.
TEST_F(ControllerLoopTest, APreparedFailureCountsAsAFailedAttempt) {
  Build(Wanted());
  engine_->FailPrepare({Error::New("filters busy")});
  Start();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(engine_->Attempts(), 0u);
  EXPECT_EQ(controller_->Snapshot().error, "filters busy");
  clock_.Advance(3s);
  ASSERT_NE(engine_->WaitAttempt(1), nullptr);
  EXPECT_EQ(engine_->Prepared().size(), 2u);
}

TEST_F(ControllerLoopTest, AFailedProtocolSaveIsShownUntilASaveWorks) {
  StartIdle();
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  auto a = WaitAttempt(1);
  // Queued after the connect, so the failure meets the save that the connected report causes.
  store_->FailNext({Error::New("disk full")});
  a->Report(Connected("masque"));
  const std::string text =
      "persist connected protocol (will retry; check disk space and service data permissions): disk full";
  EXPECT_EQ(controller_->Snapshot().error, text);
  // The protocol is kept in memory although it could not be written, which is what a later save
  // then stores.
  EXPECT_EQ(controller_->Persistent().intent.protocol, "masque");
  // Nothing else changed, yet a mutate saves again and clears the text.
  ASSERT_FALSE(controller_->Settings({}));
  EXPECT_EQ(controller_->Snapshot().error, "");
  EXPECT_EQ(store_->Saved().back().intent.protocol, "masque");
  EXPECT_EQ(State(), "connected") << "a mere save is no intent change";
}

// Walks the "connected" mode through attempt, connection, drop, reconnection and battery power,
// and expects a signal at each change of the decision.
TEST_F(ControllerLoopTest, KeepAwakeFollowsTheConnection) {
  auto loaded = Idle();
  loaded.config["wi"] = {{"ka", "connected"}};
  Build(loaded);
  Start();
  ASSERT_FALSE(controller_->Connect({.mode = "fastest"}));
  auto a = WaitAttempt(1);
  EXPECT_FALSE(controller_->KeepAwake().held);
  // Drops a signal that may be left from the start, so the next one can only come from the report.
  controller_->KeepAwakeChanged().TryConsume();
  a->Report(Connected());
  EXPECT_TRUE(controller_->KeepAwakeChanged().TryConsume());
  EXPECT_EQ(controller_->KeepAwake(), (KeepAwakeDecision{"connected", true}));
  a->Report(Update{.state = "connecting"});
  EXPECT_TRUE(controller_->KeepAwakeChanged().TryConsume());
  EXPECT_FALSE(controller_->KeepAwake().held);
  a->Report(Connected());
  EXPECT_TRUE(controller_->KeepAwakeChanged().TryConsume());
  // No "kab" is set, so battery power releases the hold although the connection is up.
  controller_->SetOnBattery(true);
  EXPECT_TRUE(controller_->KeepAwakeChanged().TryConsume());
  EXPECT_FALSE(controller_->KeepAwake().held);
}

// Built without the counting identifiers of the fixture, so the controller's own generator is
// used.
TEST_F(ControllerLoopTest, SessionIdentifiersAreRandomHex) {
  controller_ = Controller::New(store_, engine_, Wanted(), {.clock = &clock_});
  Start();
  WaitAttempt(1);
  const std::string id = controller_->Snapshot().session_id;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
}

TEST_F(RecoveryTest, RecoveryRetriesWithoutEndAndKeepsTheIdleError) {
  Build(Idle());
  // Three failures are queued, so the fourth recovery succeeds. The waits between them are 3, 6
  // and 12 s.
  engine_->FailRecover({Error::New("routes stuck"), Error::New("routes stuck"), Error::New("adapter gone")});
  engine_->FailIdle({Error::New("filters busy")});
  Start();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(controller_->Snapshot().error, "network recovery incomplete; retrying: routes stuck");
  clock_.Advance(3s);
  // Idle failed after the first wait; the second failure shows both.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The policy ran between the first wait and the second recovery, so its error is added to the
  // recovery error of that round.
  EXPECT_EQ(controller_->Snapshot().error, "network recovery incomplete; retrying: routes stuck; filters busy");
  EXPECT_EQ(State(), "error");
  controller_->NetworkChanged();  // a recovery wait is a retry wait
  ASSERT_TRUE(Eventually([&] { return engine_->Recovers() == 3; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The policy succeeded after the second wait, so its earlier error is gone from the text.
  EXPECT_EQ(controller_->Snapshot().error, "network recovery incomplete; retrying: adapter gone");
  // The network change cut the 6 s wait short but left the doubling alone, so this wait lasts 12
  // s.
  clock_.Advance(12s);
  ASSERT_TRUE(Eventually([&] { return State() == "disconnected"; }));
  EXPECT_EQ(engine_->Recovers(), 4);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "network recovery attempt 1 failed in 0s; retrying in 3s: routes stuck");
  EXPECT_EQ(lines[1], "disconnected policy failed during network recovery: filters busy");
  EXPECT_EQ(lines[2], "network recovery attempt 2 failed in 0s; retrying in 6s: routes stuck");
  EXPECT_EQ(lines[3], "network recovery attempt 3 failed in 0s; retrying in 12s: adapter gone");
  EXPECT_EQ(lines[4], "network recovery attempt 4 succeeded in 0s");
}

// A connection is wanted, yet no attempt may start: cancelling during the recovery wait ends the
// loop before its first pass.
TEST_F(RecoveryTest, CancellationDuringRecoveryEndsTheLoop) {
  Build(Wanted());
  engine_->FailRecover({Error::New("routes stuck")});
  Start();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel_();
  ASSERT_FALSE(controller_->Close(Context::Background()));
  EXPECT_EQ(engine_->Attempts(), 0u);
}

// Pipe requests, the engine's reports and the loop at once: nothing here may
// race or deadlock, and the controller ends in a consistent state.
TEST_F(ControllerLoopTest, ConcurrentRequestsAndReports) {
  StartIdle();
  std::atomic<bool> stop{false};
  // Takes the attempts in order, sends each up to 20 alternating reports and then ends it, so the
  // loop can move on to the next.
  std::thread reporter([&] {
    for (std::size_t n = 1; !stop.load(); ++n) {
      auto a = engine_->WaitAttempt(n);
      if (!a) return;
      for (int i = 0; i < 20 && !a->ctx.Done(); ++i) a->Report(i % 2 ? Connected() : Update{.state = "connecting"});
      a->Finish(Error::New("lost"));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The thread number shifts the sequence, so the clients send different requests at the
        // same step. Over 100 rounds each thread makes 25 requests of each kind.
        switch ((i + t) % 4) {
          case 0: (void)controller_->Connect({.mode = "fastest"}); break;
          case 1: (void)controller_->Snapshot(); break;
          case 2: (void)controller_->Settings({{"killSwitch", i % 3 == 0}}); break;
          case 3: (void)controller_->Disconnect(); break;
        }
        controller_->NetworkChanged();
        (void)controller_->KeepAwake();
      }
    });
  }
  for (auto& c : clients) c.join();
  // Sent after all clients have finished, so it is the last intent and decides the value checked
  // at the end.
  ASSERT_FALSE(controller_->Disconnect());
  stop = true;
  cancel_();
  ASSERT_FALSE(controller_->Close(Context::Background()));
  engine_->StopWaiting();  // the reporter may wait for an attempt that never comes
  reporter.join();
  EXPECT_FALSE(controller_->Persistent().desired_connected);
}

}  // namespace
}  // namespace norvale::controller
