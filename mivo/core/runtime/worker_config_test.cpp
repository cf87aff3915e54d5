/*
 * Drives the worker's configuration handling on a fake clock and checks the timers, published
 * state and failed referral commands that result. A bench builds a worker context whose seams
 * record their calls; most tests feed it fetch outcomes through the real entry point and then read
 * the context and the shared state. Time moves only when a test advances the clock, so a timer
 * minus the current reading is exactly the delay that was chosen. The last tests run whole worker
 * steps to see which due timer is served first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/worker.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/config_states.h"

namespace mivo {
namespace {

// Wall time stamped on the test configurations; the delays checked below are all measured on the
// monotonic clock.
constexpr std::uint64_t kWall = 1'700'000'000'000;

// A fresh configuration checked at `monotonic`, with the given modules on.
ConfigState config_with(std::uint64_t monotonic, std::vector<std::string> on, std::uint64_t refresh_in_ms = 300'000,
                        std::uint64_t expires_in_ms = 3'600'000, std::int32_t version = 7) {
  // The default refresh of 300'000 ms lies well before the default expiry of 3'600'000, so the
  // expiry bound decides the fetch time only in tests that shorten the expiry.
  return testing::test_config_with(on, {.wall_ms = kWall,
                                        .monotonic_ms = monotonic,
                                        .refresh_in_ms = refresh_in_ms,
                                        .expires_in_ms = expires_in_ms,
                                        .version = version});
}

// With `activated` false the installation record exists but activated_at stays empty, the state in
// which the referral step is still needed even with referrals off.
InstallationState bootstrapped(bool activated) {
  InstallationState s = testing::test_installation_state();
  s.installation = InstallationRecord{.installation_id = "ins_0123456789abcdef0123456789abcdef",
                                      .product_family_id = "pf",
                                      .app_variant_id = "av",
                                      .personal_link = "https://r.example.test/r/ABCDEFGH",
                                      .referral_code = "ABCDEFGH"};
  if (activated) s.activated_at = "2026-01-01T00:00:00Z";
  return s;
}

// A worker context on a fake clock whose seams record what they are asked.
struct ConfigBench {
  // The same clock object goes to the shared runtime and to the host, so one advance is seen by
  // both.
  std::shared_ptr<testing::FakeHostClock> clock = std::make_shared<testing::FakeHostClock>();
  WorkerContext context;
  // Errors handed to waiting referral commands, in order. One configuration change can add two
  // entries, because worker_apply_config_change fails the waiters at two points.
  std::vector<SdkError> referral_failures;
  std::vector<std::string> calls;

  // `random_fill` is the byte the crypto double returns as randomness, which fixes the retry
  // jitter; the default 0 gives the factor 0.5. The seams capture `this`, so a bench must stay
  // where it was built. Seams not set here, such as event_queue_open and paid_active, are skipped
  // by the worker or read as false.
  explicit ConfigBench(std::uint8_t random_fill = 0) {
    auto crypto = std::make_shared<testing::FixedRandomCrypto>(random_fill);
    context.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    context.host.crypto = crypto;
    context.host.clock = clock;
    // Bootstrapped and activated, so a configuration with sdk on leads straight to ready unless a
    // test swaps the installation.
    context.installation = bootstrapped(true);
    WorkerSeams& s = context.seams;
    s.fail_held_referral_commands = [this](WorkerContext&, const SdkError& e) { referral_failures.push_back(e); };
    s.config_fetch = [this](WorkerContext&) { calls.push_back("fetch"); };
    s.referral_workflow_run = [this](WorkerContext&) { calls.push_back("referral"); };
    s.referral_status_sync = [this](WorkerContext&) { calls.push_back("sync"); };
    s.register_privacy_code = [this](WorkerContext&) { calls.push_back("privacy"); };
    s.event_queue_reopen = [this](WorkerContext&) { calls.push_back("reopen"); };
    // Makes itself due again at once, as paid_evidence does below, so the two keep competing for
    // the worker. The other recording seams leave their timers alone.
    s.event_delivery = [this](WorkerContext& c) {
      calls.push_back("events");
      c.event_delivery_timer = clock->monotonic_ms();
    };
    s.paid_evidence = [this](WorkerContext& c) {
      calls.push_back("paid");
      c.paid_evidence_timer = clock->monotonic_ms();
    };
  }

  std::uint64_t now() const { return clock->monotonic_ms(); }

  // Runs `read` with the state lock held and returns its result by value. The callback must not
  // take that lock itself.
  template <class Read>
  auto shared(Read read) {
    std::lock_guard lock(context.shared->state_lock);
    return read(context.shared->state);
  }

  void apply(FetchOutcomeKind kind, std::string code = {}, std::optional<ConfigState> state = std::nullopt) {
    worker_apply_fetch_outcome(context, FetchOutcome{.kind = kind, .code = std::move(code), .state = std::move(state)});
  }
};

// Joins kind and text so that two errors compare equal only if both match, and a mismatch prints
// readably.
std::string describe_error(const SdkError& e) { return std::to_string(static_cast<int>(e.kind())) + " " + e.text(); }

TEST(ConfigOutcome, RetryDelaysGrowToTheCapWithJitter) {
  struct Case {
    std::uint8_t fill;
    std::vector<std::uint64_t> want;
  };
  // Random bytes all 0 give the factor 0.5; all 0xff give (nearly) 1.5.
  const Case cases[] = {
      {0x00, {500, 1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000}},
      {0xff, {1'500, 3'000, 6'000, 12'000, 24'000, 48'000, 90'000, 90'000}},
  };
  // No configuration is held in this test, so no expiry shortens the delays. With fill 0 the sixth
  // failure waits 32'000 * 0.5 = 16'000 ms; the seventh reaches the cap and waits 60'000 * 0.5 =
  // 30'000, and the eighth repeats it. With 0xff the capped wait is 60'000 * 1.5 = 90'000.
  for (const Case& c : cases) {
    ConfigBench b(c.fill);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      b.apply(FetchOutcomeKind::retryable_failure, "api_retryable");
      ASSERT_TRUE(b.context.config_fetch_timer);
      EXPECT_EQ(*b.context.config_fetch_timer - b.now(), c.want[i]) << "fill " << int(c.fill) << " failure " << i + 1;
    }
    // Eight failures were applied, yet the counter stops at 7.
    EXPECT_EQ(b.context.config_attempts, 7u);
    EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.config_last_error_code; }), "api_retryable");
  }
}

TEST(ConfigOutcome, ScheduleAndExpiryBound) {
  struct Case {
    std::string name;
    std::function<void(ConfigBench&)> run;
    std::uint64_t want_delay;
    std::uint32_t want_attempts;
  };
  const Case cases[] = {
      {"new configuration: its refresh interval",
       [](ConfigBench& b) { b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk"}, 120'000)); },
       120'000, 0},
      {"refresh interval 0: 60 s",
       [](ConfigBench& b) { b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk"}, 0)); }, 60'000, 0},
      {"recorded failure without configuration: 60 s, attempts reset",
       [](ConfigBench& b) {
         // Raises the attempt count to 1, so the 0 expected afterwards proves that a recorded
         // failure resets it.
         b.apply(FetchOutcomeKind::retryable_failure, "api_retryable");
         b.apply(FetchOutcomeKind::recorded_failure, "api_rejected");
       },
       60'000, 0},
      {"refresh after expiry: 1 ms past the expiry",
       [](ConfigBench& b) {
         // The refresh interval of 600'000 ms loses to the expiry of 5'000 plus 1.
         b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk"}, 600'000, 5'000));
       },
       5'001, 0},
      {"retry after expiry: 1 ms past the expiry",
       [](ConfigBench& b) {
         // The first failure would wait 500 ms, still inside the 700 ms of validity. The second
         // would wait 1'000, so the bound cuts it to 701 while the attempt count still reaches 2.
         b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk"}, 600'000, 700));
         b.apply(FetchOutcomeKind::retryable_failure, "cache_storage_failure");
         b.apply(FetchOutcomeKind::retryable_failure, "cache_storage_failure");
       },
       701, 2},
  };
  for (const Case& c : cases) {
    ConfigBench b;
    c.run(b);
    ASSERT_TRUE(b.context.config_fetch_timer) << c.name;
    // The clock has not moved since the outcome was applied, so the difference is the whole delay.
    EXPECT_EQ(*b.context.config_fetch_timer - b.now(), c.want_delay) << c.name;
    EXPECT_EQ(b.context.config_attempts, c.want_attempts) << c.name;
  }
}

TEST(ConfigOutcome, TerminalDiscardsAndStopsFetching) {
  ConfigBench b;
  b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk", "referrals"}));
  EXPECT_TRUE(b.shared([](const RuntimeState& s) { return s.ready; }));
  // A terminal outcome does not touch the timer, so the one armed by new_state would otherwise
  // survive and fail the check below.
  b.context.config_fetch_timer.reset();  // the fetch step disarms it before it runs
  b.apply(FetchOutcomeKind::terminal, "cache_newer_schema");
  EXPECT_FALSE(b.context.config_fetch_timer);
  EXPECT_TRUE(b.context.config_terminal);
  EXPECT_FALSE(b.context.config.state);
  b.shared([](const RuntimeState& s) {
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.config_word, "unavailable");
    EXPECT_EQ(s.config_last_error_code, "cache_newer_schema");
    EXPECT_FALSE(s.config_version);
    return 0;
  });
  // Only one entry: the first configuration had both modules on and failed nobody. After the
  // terminal outcome nothing is usable, which skips the module_disabled step and leaves the
  // sdk-off exit to fail the waiters with not_ready.
  ASSERT_EQ(b.referral_failures.size(), 1u);
  EXPECT_EQ(describe_error(b.referral_failures[0]), describe_error(SdkError::not_ready(Failure{"referrals changed configuration"})));
}

// Creates a fresh root for every reset and records the reasons it was asked for.
class RecordingRoots final : public IdentityResets {
 public:
  // Records the reason and reports success, so the reset goes on to reset_local_state.
  Checked<void, IdentityFailure> begin_reset(RootResetReason reason) override {
    begun.push_back(reason);
    return {};
  }
  // Hands back a new installation state carrying the reason, which has no installation record from
  // bootstrapped().
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason reason) override {
    InstallationState fresh = testing::test_installation_state();
    fresh.root_reset_reason = reason;
    return fresh;
  }
  // Reasons in the order the resets were begun; an empty list proves that an outcome left the
  // identity alone.
  std::vector<RootResetReason> begun;
};

// Applies each kind of failure on top of a good configuration. Recorded and retryable failures
// keep it and stay ready, whereas terminal and key_missing lose it along with the published
// version.
TEST(ConfigOutcome, OutcomesOverAHeldConfiguration) {
  struct Case {
    std::string name;
    FetchOutcomeKind kind;
    std::string code;
    std::optional<std::uint64_t> want_delay;  // none: not re-armed by the outcome
    bool want_held;
    bool want_ready;
    std::optional<std::string> want_code;
    std::vector<RootResetReason> want_resets;
  };
  const Case cases[] = {
      {"api_rejected keeps the configuration", FetchOutcomeKind::recorded_failure, "api_rejected", 120'000, true, true,
       "api_rejected", {}},
      {"invalid_response keeps it", FetchOutcomeKind::recorded_failure, "invalid_response", 120'000, true, true,
       "invalid_response", {}},
      {"config_rollback keeps it", FetchOutcomeKind::recorded_failure, "config_rollback", 120'000, true, true,
       "config_rollback", {}},
      {"config_equivocation keeps it", FetchOutcomeKind::recorded_failure, "config_equivocation", 120'000, true, true,
       "config_equivocation", {}},
      {"referral_discard_owed retries", FetchOutcomeKind::retryable_failure, "referral_discard_owed", 500, true, true,
       "referral_discard_owed", {}},
      {"cache_newer_schema stops fetching", FetchOutcomeKind::terminal, "cache_newer_schema", std::nullopt, false,
       false, "cache_newer_schema", {}},
      {"unsigned request reloads with key_lost", FetchOutcomeKind::key_missing, "", std::nullopt, false, false,
       std::nullopt, {RootResetReason::key_lost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigBench b;
    auto roots = std::make_shared<RecordingRoots>();
    // Needed by the key_missing case, whose identity reload asks this object for the reset.
    b.context.resets = roots;
    b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk", "referrals"}, 120'000));
    b.context.config_fetch_timer.reset();  // the fetch step disarms it before it runs
    // Moves time on so that the delay is seen to count from the failure: a recorded failure waits
    // the full 120'000 ms again, not the 119'000 left from the first schedule.
    b.clock->advance(1'000);
    b.apply(c.kind, c.code);
    // Keeps "not armed" apart from a delay of 0, since the subtraction happens only when a timer
    // exists.
    EXPECT_EQ(b.context.config_fetch_timer ? std::optional<std::uint64_t>(*b.context.config_fetch_timer - b.now())
                                           : std::nullopt,
              c.want_delay);
    EXPECT_EQ(b.context.config.state.has_value(), c.want_held);
    EXPECT_EQ(b.context.config_terminal, c.kind == FetchOutcomeKind::terminal);
    EXPECT_EQ(roots->begun, c.want_resets);
    b.shared([&](const RuntimeState& s) {
      EXPECT_EQ(s.ready, c.want_ready);
      EXPECT_EQ(s.config_last_error_code, c.want_code);
      // The version is published only with a held configuration, so it must vanish together with
      // it.
      EXPECT_EQ(s.config_version.has_value(), c.want_held);
      return 0;
    });
  }
}

// Follows an expiry through its three stages: commands are refused by the clock at once, the
// worker then notices and asks for a fetch, and the refresh after that fetch publishes the change.
TEST(ConfigOutcome, ExpiryByTheClockAlone) {
  ConfigBench b;
  worker_publish_identity(b.context);
  b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk", "referrals"}, 600'000, 10'000));
  b.context.config_fetch_timer.reset();
  b.shared([](const RuntimeState& s) {
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.config_word, "fresh");
    EXPECT_EQ(s.config_version, 7);
    return 0;
  });
  EXPECT_TRUE(b.referral_failures.empty());

  // Exactly the validity given above; reaching the deadline already counts as expired.
  b.clock->advance(10'000);
  {
    // Nothing in the worker has run since the advance, so the refusal comes from the published
    // state read against the clock. command_gate takes the state itself, hence the lock held here.
    std::lock_guard lock(b.context.shared->state_lock);
    EXPECT_EQ(describe_error(command_gate(b.context.shared->state, *b.clock, GateKind::referrals).failure()),
              describe_error(SdkError::not_ready(Failure{"SDK configuration is unavailable or expired"})));
  }
  worker_recompute_status(b.context);
  EXPECT_EQ(b.context.config_fetch_timer, b.now());  // fetch at once
  // Cleared so that the next refresh counts as a change even though the held configuration is the
  // same.
  EXPECT_FALSE(b.context.applied_modules);

  // The next fetch fails; the refresh applies the change.
  b.apply(FetchOutcomeKind::retryable_failure, "api_retryable");
  // The failed fetch kept the configuration, and its stored freshness still passes. The word is
  // "expired" because it is no longer usable by the clock.
  b.shared([](const RuntimeState& s) {
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.config_word, "expired");
    EXPECT_EQ(s.modules.sdk, SdkSwitch::no_configuration);
    return 0;
  });
  ASSERT_EQ(b.referral_failures.size(), 1u);
  EXPECT_EQ(describe_error(b.referral_failures[0]), describe_error(SdkError::not_ready(Failure{"referrals changed configuration"})));
}

// Covers which installations still get the referral step when a module is off. A disabled module
// shows up twice in the failures: once from the early step shared by both modules, once from the
// step for that module.
TEST(ConfigChange, ReferralTimerAndWaitersByModulesAndInstallation) {
  struct Case {
    std::string name;
    std::optional<InstallationState> installation;
    std::vector<std::string> modules;
    bool want_timer;
    std::vector<std::string> want_failures;
    bool want_ready;
  };
  const std::string disabled_referrals = describe_error(SdkError::module_disabled(Failure{"referrals"}));
  const std::string disabled_sdk = describe_error(SdkError::module_disabled(Failure{"sdk"}));
  const Case cases[] = {
      {"referrals on", bootstrapped(true), {"sdk", "referrals"}, true, {}, true},
      {"referrals off, activated", bootstrapped(true), {"sdk"}, false, {disabled_referrals, disabled_referrals}, true},
      {"referrals off, not activated", bootstrapped(false), {"sdk"}, true, {disabled_referrals, disabled_referrals},
       true},
      {"referrals off, not bootstrapped", testing::test_installation_state(), {"sdk"}, true,
       {disabled_referrals, disabled_referrals}, false},
      {"sdk off", bootstrapped(true), {"referrals"}, false, {disabled_sdk, disabled_sdk}, false},
  };
  for (const Case& c : cases) {
    ConfigBench b;
    // Replaces the activated installation set by the bench before anything is applied.
    b.context.installation = c.installation;
    b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), c.modules));
    // With referrals off, the timer stays unset only for an installation that is both bootstrapped
    // and activated.
    EXPECT_EQ(b.context.referral_commands_timer.has_value(), c.want_timer) << c.name;
    std::vector<std::string> failures;
    for (const SdkError& e : b.referral_failures) failures.push_back(describe_error(e));
    EXPECT_EQ(failures, c.want_failures) << c.name;
    EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.ready; }), c.want_ready) << c.name;
  }
}

// What was applied is keyed on the configuration's binding and version: the
// same configuration under a new ETag runs no change again (no paid reset, no
// status synchronisation, no referral timer); another version or another
// binding does.
TEST(ConfigChange, KeyedOnBindingAndVersionNotTheETag) {
  struct Case {
    std::string name;
    std::function<void(HeldConfig&)> edit;
    bool want_change;
  };
  const Case cases[] = {
      {"same configuration", [](HeldConfig&) {}, false},
      {"new ETag", [](HeldConfig& h) { h.record.etag = "etag-revalidated"; }, false},
      {"new version", [](HeldConfig& h) { h.record.config.config_version = 8; }, true},
      {"other binding", [](HeldConfig& h) { h.record.binding.bootstrap_generation = "another-root"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigBench b;
    int paid_resets = 0;
    int syncs = 0;
    // Without this the paid branch does nothing, and neither the reset nor the timer could show a
    // change.
    b.context.seams.host_platform = true;
    b.context.seams.paid_reset = [&](WorkerContext&, bool) { ++paid_resets; };
    b.context.seams.referral_sync_on_config_change = [&](WorkerContext&) { ++syncs; };
    const std::vector<std::string> on{"sdk", "referrals", "paid_attribution"};
    ConfigState first = config_with(b.now(), on);
    // Both configurations get the same generation, so the edit under test is the only difference
    // between their bindings.
    first.held->record.binding.bootstrap_generation = "root-1";
    b.apply(FetchOutcomeKind::new_state, {}, first);
    // The first configuration always counts as a change because nothing was applied before it.
    // These checks make sure the counters start from 1.
    ASSERT_EQ(paid_resets, 1);
    ASSERT_EQ(syncs, 1);
    // Both timers were armed by the first change; clearing them means a timer found later was
    // armed by the second configuration.
    b.context.referral_commands_timer.reset();
    b.context.paid_evidence_timer.reset();

    ConfigState next = config_with(b.now(), on);
    next.held->record.binding.bootstrap_generation = "root-1";
    c.edit(*next.held);
    b.apply(FetchOutcomeKind::new_state, {}, next);
    // A second change brings each counter to 2, while an ignored one leaves it at 1.
    EXPECT_EQ(paid_resets, c.want_change ? 2 : 1);
    EXPECT_EQ(syncs, c.want_change ? 2 : 1);
    EXPECT_EQ(b.context.referral_commands_timer.has_value(), c.want_change);
    EXPECT_EQ(b.context.paid_evidence_timer.has_value(), c.want_change);
  }
}

TEST(ConfigChange, UnactivatedInstallationRunsTheReferralStepWithReferralsOff) {
  for (const bool activated : {false, true}) {
    ConfigBench b;
    b.context.installation = bootstrapped(activated);
    b.apply(FetchOutcomeKind::new_state, {}, config_with(b.now(), {"sdk"}));
    // More passes than needed, so a step that wrongly repeated would be counted. The recording
    // seam does not arm its timer again, which makes one run the expected total.
    for (int pass = 0; pass < 4; ++pass) worker_step(b.context);
    const auto referral_runs = std::count(b.calls.begin(), b.calls.end(), "referral");
    EXPECT_EQ(referral_runs, activated ? 0 : 1) << "activated " << activated;
  }
}

TEST(WorkerDispatch, PriorityOrderThenEventsAndPaidAlternate) {
  ConfigBench b;
  const std::uint64_t now = b.now();
  WorkerContext& c = b.context;
  // All seven timers are due at the same reading and are set in another order than they are
  // served, so the result shows the priority in worker_step and not the order of arming.
  c.paid_evidence_timer = now;
  c.event_delivery_timer = now;
  c.privacy_code_timer = now;
  c.referral_sync_timer = now;
  c.referral_commands_timer = now;
  c.config_fetch_timer = now;
  c.event_reopen_timer = now;
  // One step per pass: five passes use up the timers that are not armed again, and the other four
  // show events and paid taking turns.
  for (int pass = 0; pass < 9; ++pass) worker_step(c);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"fetch", "referral", "sync", "privacy", "reopen", "events", "paid",
                                               "events", "paid"}));
  // A timer due later does not run; one due now runs at once.
  b.calls.clear();
  // Both recording seams left their timers due, so events is removed and paid is moved 1 ms ahead
  // to leave nothing due in the next step.
  c.event_delivery_timer.reset();
  c.paid_evidence_timer = now + 1;
  worker_step(c);
  EXPECT_TRUE(b.calls.empty());
  b.clock->advance(1);
  worker_step(c);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"paid"}));
}

}  // namespace
}  // namespace mivo
