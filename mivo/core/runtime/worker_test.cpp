/*
 * Checks the retry delay arithmetic, a failed identity load and the startup state text, all on the
 * test's own thread. The identity test makes the retry timer due, runs a single worker step by
 * hand, then reads the error from the shared state and the new timer from the context. The view
 * test builds up one runtime state field by field, so each expectation depends on the assignments
 * before it.
 */
#include "mivo/core/runtime/worker.h"

#include <gtest/gtest.h>

#include <limits>

#include "mivo/core/runtime/views.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

struct BackoffCase {
  std::string name;
  std::uint32_t attempts;
  std::uint64_t random;
  std::uint64_t want;
};

// The highest jitter, 0.5 + (2^53 - 1) x 2^-53, rounds to 1.5 in a double, so
// the longest delay is the capped base times 1.5 (90,000 ms at most).
TEST(WorkerBackoff, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each result is a base of 1000 ms doubled per attempt, capped at 60,000 and multiplied by the
  // jitter: attempt 2 with the highest random gives 4000 x 1.5 = 6000. A random of 2^63 gives a
  // jitter of exactly 1.0. The count of 100 matters because shifting a 64-bit value that far is
  // undefined in C++.
  const BackoffCase cases[] = {
      {.name = "first, lowest jitter", .attempts = 0, .random = 0, .want = 500},
      {.name = "first, highest jitter", .attempts = 0, .random = kMax, .want = 1500},
      {.name = "second", .attempts = 1, .random = 0, .want = 1000},
      {.name = "third, highest", .attempts = 2, .random = kMax, .want = 6000},
      {.name = "capped", .attempts = 6, .random = 0, .want = 30000},
      {.name = "capped, highest", .attempts = 40, .random = kMax, .want = 90000},
      {.name = "beyond 64", .attempts = 100, .random = 1ull << 63, .want = 60000},
  };
  for (const BackoffCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_backoff_ms(c.attempts, c.random), c.want);
  }
}

// A worker context over host doubles, stepped by hand.
struct Bench {
  // Shared with the context, so a test compares timers against the same clock the worker reads.
  std::shared_ptr<testing::FakeHostClock> clock = std::make_shared<testing::FakeHostClock>();
  WorkerContext context;

  explicit Bench(Checked<InstallationState, IdentityFailure> identity) {
    auto crypto = std::make_shared<testing::FixedRandomCrypto>(0);
    context.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    context.host.crypto = crypto;
    context.host.clock = clock;
    context.host.identity = std::make_unique<testing::FixedIdentity>(std::move(identity));
  }

  std::optional<std::string> last_error() {
    std::lock_guard lock(context.shared->state_lock);
    return context.shared->state.last_error_code;
  }
};

TEST(WorkerIdentity, FailedLoadIsRetriedAfterFiveSeconds) {
  Bench b(IdentityFailure{IdentityFailureKind::secret_unavailable, Failure{"x"}});
  // A timer equal to the current time already counts as due, so this one step attempts the load.
  b.context.identity_retry_timer = b.clock->monotonic_ms();
  worker_step(b.context);
  EXPECT_EQ(b.last_error(), "secret_protection_unavailable");
  EXPECT_EQ(b.context.identity_retry_timer, b.clock->monotonic_ms() + 5000);
  EXPECT_FALSE(b.context.installation);
}

TEST(StartupStateView, Words) {
  RuntimeState s;
  EXPECT_EQ(snapshot_startup_state(s),
            R"({"schema_version":1,"change_sequence":0,"state":"needs_bootstrap","block_reason":null,"installation_id":null,"activated_at":null,"root_reset_reason":null,"last_error_code":null})");
  s.identity.installation_id = "ins_0123456789abcdef0123456789abcdef";
  EXPECT_EQ(startup_state_word(s), "needs_bootstrap");
  s.identity.activated_at = "2024-01-02T03:04:05Z";
  EXPECT_EQ(startup_state_word(s), "initializing");
  s.ready = true;
  EXPECT_EQ(startup_state_word(s), "ready");
  // The ready flag is still true here: a block reason outranks it.
  s.startup_block_reason = "explicit_code_fallback_required";
  EXPECT_EQ(startup_state_word(s), "awaiting_referral_evidence");
  // With no last_error_code set in the state, the view reports this configuration error under that
  // key.
  s.config_last_error_code = "config_invalid";
  s.identity.root_reset_reason = RootResetReason::key_lost;
  s.change_counter = 7;
  EXPECT_EQ(snapshot_startup_state(s),
            R"({"schema_version":1,"change_sequence":7,"state":"awaiting_referral_evidence","block_reason":"explicit_code_fallback_required","installation_id":"ins_0123456789abcdef0123456789abcdef","activated_at":"2024-01-02T03:04:05Z","root_reset_reason":"key_lost","last_error_code":"config_invalid"})");
}

}  // namespace
}  // namespace mivo
