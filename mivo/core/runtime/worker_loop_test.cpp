// The worker loop on a fake clock: what keeps it awake, what lets it sleep and
// how it tells the host what changed. Every wait runs on the fake clock; a test
// advances time and waits until the worker is parked again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/worker.h"
#include "mivo/core/wire/event/intake.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

using testing::FakeTimeHostClock;

// Records every change kind the worker reports.
class KindRecorder final : public ChangeNotifier {
 public:
  struct Log {
    std::mutex lock;
    std::vector<ChangeKind> kinds;
  };
  explicit KindRecorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void notify(ChangeKind kind) override {
    std::lock_guard lock(log_->lock);
    log_->kinds.push_back(kind);
  }

 private:
  std::shared_ptr<Log> log_;
};

constexpr std::string_view kInstallationId = "ins_0123456789abcdef0123456789abcdef";

// A worker without an installation state (every identity load fails) whose
// event side is a counting stub: each pass's drain is recorded with what it
// took from the inbox, at most 64 events while the stub queue is open.
struct LoopBench {
  norvale::FakeClock fake;
  std::shared_ptr<FakeTimeHostClock> clock = std::make_shared<FakeTimeHostClock>(fake);
  std::shared_ptr<testing::FixedRandomCrypto> crypto = std::make_shared<testing::FixedRandomCrypto>(0);
  std::shared_ptr<KindRecorder::Log> kinds = std::make_shared<KindRecorder::Log>();
  WorkerContext context;
  std::atomic<bool> queue_open{true};
  std::mutex record_lock;
  std::vector<std::size_t> drained;        // events taken, one entry per pass
  std::vector<std::uint64_t> pass_times;   // monotonic ms of each pass
  std::function<void(WorkerContext&, std::size_t pass)> during_pass;
  std::atomic<int> documents_written{0};
  std::thread worker;

  LoopBench() {
    context.shared = std::make_shared<RuntimeShared>(clock, crypto, std::make_unique<KindRecorder>(kinds));
    context.shared->wait_clock = &fake;
    context.host.clock = clock;
    context.host.crypto = crypto;
    context.host.identity =
        std::make_unique<testing::FixedIdentity>(IdentityFailure{IdentityFailureKind::storage, Failure{"unreadable"}});
    WorkerSeams& s = context.seams;
    s.event_queue_open = [this](const WorkerContext&) { return queue_open.load(); };
    s.event_drain = [this](WorkerContext& c, bool unlimited) {
      std::size_t taken = 0;
      {
        std::lock_guard lock(c.shared->state_lock);
        RuntimeState& state = c.shared->state;
        while (queue_open && state.inbox && (unlimited || taken < 64) && state.inbox->take_front()) ++taken;
      }
      std::size_t pass = 0;
      {
        std::lock_guard lock(record_lock);
        drained.push_back(taken);
        pass_times.push_back(c.host.clock->now().monotonic_ms);
        pass = drained.size();
      }
      if (during_pass) during_pass(c, pass);
    };
    s.write_customer_user = [this](const std::optional<std::string>&, const InstallationState*) {
      ++documents_written;
      return Checked<void, SdkError>{};
    };
  }

  ~LoopBench() { stop(); }

  std::uint64_t now() const { return clock->now().monotonic_ms; }

  // Fills the inbox with `n` custom events.
  void fill_inbox(std::size_t n) {
    std::lock_guard lock(context.shared->state_lock);
    RuntimeState& s = context.shared->state;
    Checked<EventIntake> intake = event_intake_new(std::string(kInstallationId), 0);
    ASSERT_TRUE(intake.ok());
    s.inbox = std::move(*intake);
    const EventContext events{.clock = *clock, .crypto = *crypto, .versions = s.event_versions};
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(event_build_envelope(*s.inbox, events, EventKind::custom, "purchase", {}, std::nullopt).kind,
                EventOutcomeKind::accepted);
    }
    ASSERT_EQ(s.inbox->pending_count(), n);
  }

  // Starts the worker and waits until its first park.
  void start() {
    worker = std::thread([this] { run_worker(context); });
    ASSERT_TRUE(fake.WaitForTimers(1));
  }

  // Advances the fake clock and waits for the pass it starts and the next park.
  void advance_one_pass(std::chrono::milliseconds by) {
    const std::size_t before = passes();
    fake.Advance(by);
    park_after(before);
  }

  // Waits for a pass after the first `before` ones and for the park after it.
  void park_after(std::size_t before) {
    // A safety bound for a broken worker only; the wait itself is on the fake clock.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (passes() == before && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_GT(passes(), before);
    ASSERT_TRUE(fake.WaitForTimers(1));
  }

  std::size_t passes() {
    std::lock_guard lock(record_lock);
    return drained.size();
  }
  std::vector<std::size_t> drains() {
    std::lock_guard lock(record_lock);
    return drained;
  }
  std::vector<std::uint64_t> times() {
    std::lock_guard lock(record_lock);
    return pass_times;
  }
  std::vector<ChangeKind> reported() {
    std::lock_guard lock(kinds->lock);
    return std::exchange(kinds->kinds, {});
  }

  void stop() {
    if (!worker.joinable()) return;
    {
      std::unique_lock lock(context.shared->state_lock);
      context.shared->state.stopping = true;
      context.shared->wake_worker(lock);
    }
    worker.join();
  }
};

TEST(WorkerLoopFakeClock, WithoutAStateOnlyTheIdentityRetryCounts) {
  LoopBench b;
  const std::uint64_t start = b.now();
  // Timers left from an earlier installation are due, yet nothing runs them
  // without a state: the worker sleeps until the identity retry.
  b.context.config_fetch_timer = 0;
  b.context.event_delivery_timer = start;
  b.context.paid_evidence_timer = start + 1'000;
  b.start();
  EXPECT_EQ(b.passes(), 1u);
  b.fake.Advance(4'999ms);
  EXPECT_EQ(b.fake.PendingTimers(), 1u);
  b.advance_one_pass(1ms);
  EXPECT_EQ(b.times(), (std::vector<std::uint64_t>{start, start + 5'000}));
  b.stop();
  std::lock_guard lock(b.context.shared->state_lock);
  EXPECT_EQ(b.context.shared->state.last_error_code, "identity_storage_failure");
}

TEST(WorkerLoopFakeClock, InboxDrainAndSleep) {
  struct Case {
    std::string name;
    std::size_t events;
    bool queue_open;
    std::vector<std::size_t> want_drains;  // per pass before the first park
    std::size_t want_left;
  };
  const Case cases[] = {
      {"65 events are taken as 64, then 1", 65, true, {64, 1}, 0},
      {"64 events in one pass", 64, true, {64}, 0},
      {"129 events in three passes", 129, true, {64, 64, 1}, 0},
      {"a closed queue still sleeps", 65, false, {0}, 65},
      {"an empty inbox", 0, true, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopBench b;
    b.queue_open = c.queue_open;
    b.fill_inbox(c.events);
    const std::uint64_t start = b.now();
    b.start();
    EXPECT_EQ(b.drains(), c.want_drains);
    // Every pass before the park ran at once, without the clock moving.
    for (const std::uint64_t t : b.times()) EXPECT_EQ(t, start);
    {
      std::lock_guard lock(b.context.shared->state_lock);
      EXPECT_EQ(b.context.shared->state.inbox->pending_count(), c.want_left);
    }
    // Parked until the identity retry, 5 s later.
    b.advance_one_pass(5'000ms);
    EXPECT_EQ(b.passes(), c.want_drains.size() + 1);
    EXPECT_EQ(b.times().back(), start + 5'000);
  }
}

TEST(WorkerLoopFakeClock, DueTimersRunAtOnceThenIdleEverySixtySeconds) {
  LoopBench b;
  InstallationState bootstrapped = testing::test_installation_state();
  bootstrapped.installation = InstallationRecord{.installation_id = std::string(kInstallationId)};
  bootstrapped.privacy_code_registered = false;
  b.context.installation = bootstrapped;
  std::mutex steps_lock;
  std::vector<std::pair<std::string, std::uint64_t>> steps;
  const auto record = [&](std::string name, WorkerContext& c) {
    std::lock_guard lock(steps_lock);
    steps.emplace_back(std::move(name), c.host.clock->now().monotonic_ms);
  };
  // The fetch arms the referral step at now: it too runs without a wait.
  b.context.seams.config_fetch = [&](WorkerContext& c) {
    record("fetch", c);
    c.referral_commands_timer = c.host.clock->now().monotonic_ms;
  };
  b.context.seams.referral_workflow_run = [&](WorkerContext& c) { record("referral", c); };
  b.context.seams.register_privacy_code = [&](WorkerContext& c) { record("privacy", c); };
  const std::uint64_t start = b.now();
  b.start();
  {
    std::lock_guard lock(steps_lock);
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"fetch", start}, {"referral", start}, {"privacy", start}}));
  }
  EXPECT_EQ(b.passes(), 3u);
  b.fake.Advance(59'999ms);
  EXPECT_EQ(b.fake.PendingTimers(), 1u);
  b.advance_one_pass(1ms);
  EXPECT_EQ(b.times().back(), start + 60'000);
  b.stop();  // the seams refer to this test's locals
  std::lock_guard lock(steps_lock);
  EXPECT_EQ(steps.size(), 3u);  // the idle pass ran no step
}

TEST(WorkerLoopFakeClock, FailedCustomerUserDocumentIsRetriedEveryPass) {
  LoopBench b;
  InstallationState bootstrapped = testing::test_installation_state();
  bootstrapped.installation = InstallationRecord{.installation_id = std::string(kInstallationId)};
  bootstrapped.privacy_code_registered = true;
  b.context.installation = bootstrapped;
  b.context.seams.config_fetch = [](WorkerContext&) {};
  std::mutex writes_lock;
  std::vector<std::uint64_t> writes;
  b.context.seams.write_customer_user = [&](const std::optional<std::string>& id,
                                            const InstallationState*) -> Checked<void, SdkError> {
    std::lock_guard lock(writes_lock);
    EXPECT_EQ(id, "customer");
    writes.push_back(b.now());
    if (writes.size() <= 3) return SdkError::of(SdkErrorKind::storage);
    return {};
  };
  const auto written = [&] {
    std::lock_guard lock(writes_lock);
    return writes;
  };
  const std::uint64_t start = b.now();
  b.start();
  const std::size_t before = b.passes();
  ASSERT_TRUE(runtime_set_customer_user_id(*b.context.shared, "customer").ok());
  b.park_after(before);
  // Written by the command and retried at the pass's document step, then
  // once in every later pass until it holds.
  EXPECT_EQ(written(), (std::vector<std::uint64_t>{start, start}));
  b.advance_one_pass(60'000ms);
  EXPECT_EQ(written(), (std::vector<std::uint64_t>{start, start, start + 60'000}));
  b.advance_one_pass(60'000ms);
  b.advance_one_pass(60'000ms);
  EXPECT_EQ(written(), (std::vector<std::uint64_t>{start, start, start + 60'000, start + 120'000}));
  b.stop();  // the seams refer to this test's locals
}

TEST(WorkerLoopFakeClock, KindsAscendingOncePerPass) {
  LoopBench b;
  b.during_pass = [](WorkerContext& c, std::size_t pass) {
    const std::uint32_t descending[] = {kChangeAttributionTouch, kChangeSafeRoutes, kChangeReferralStatus,
                                        kChangeStartupState};
    if (pass == 1) {
      for (int twice = 0; twice < 2; ++twice)
        for (const std::uint32_t bit : descending) c.pending_change_bits |= bit;
    } else {
      c.pending_change_bits |= kChangeSafeRoutes;
      c.pending_change_bits |= kChangeSafeRoutes;
    }
  };
  b.start();
  EXPECT_EQ(b.reported(), (std::vector<ChangeKind>{ChangeKind::startup_state, ChangeKind::referral_status,
                                                   ChangeKind::safe_routes, ChangeKind::attribution_touch}));
  // The retried identity load publishes the startup state again.
  b.advance_one_pass(5'000ms);
  EXPECT_EQ(b.reported(), (std::vector<ChangeKind>{ChangeKind::startup_state, ChangeKind::safe_routes}));
}

TEST(WorkerLoopFakeClock, MidPassCommandIsTakenWithoutAWait) {
  LoopBench b;
  b.during_pass = [](WorkerContext& c, std::size_t pass) {
    if (pass == 1) {
      EXPECT_TRUE(runtime_set_customer_user_id(*c.shared, std::nullopt).ok());
    }
  };
  const std::uint64_t start = b.now();
  b.start();
  EXPECT_EQ(b.times(), (std::vector<std::uint64_t>{start, start}));
  EXPECT_EQ(b.documents_written.load(), 1);
}

TEST(WorkerLoopFakeClock, RefusedCommandWakesNothing) {
  struct Case {
    std::string name;
    std::function<Checked<void, SdkError>(RuntimeShared&)> call;
  };
  const Case cases[] = {
      {"empty customer ID", [](RuntimeShared& r) { return runtime_set_customer_user_id(r, ""); }},
      {"customer ID of 257 bytes", [](RuntimeShared& r) { return runtime_set_customer_user_id(r, std::string(257, 'c')); }},
      {"referral command before bootstrap", [](RuntimeShared& r) { return runtime_continue_without_referral_code(r, std::nullopt); }},
      {"track before bootstrap", [](RuntimeShared& r) { return runtime_track(r, GateKind::event_ingestion); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopBench b;
    const std::uint64_t start = b.now();
    b.start();
    EXPECT_FALSE(c.call(*b.context.shared).ok());
    {
      std::lock_guard lock(b.context.shared->state_lock);
      EXPECT_FALSE(b.context.shared->state.wake);
      EXPECT_TRUE(b.context.shared->state.commands.empty());
    }
    // The next pass is the identity retry's, not one the refusal started.
    b.advance_one_pass(5'000ms);
    EXPECT_EQ(b.times(), (std::vector<std::uint64_t>{start, start + 5'000}));
    EXPECT_EQ(b.documents_written.load(), 0);
  }
}

}  // namespace
}  // namespace mivo
