#include "mivo/core/runtime/worker.h"

#include <gtest/gtest.h>

#include <limits>

#include "mivo/core/platform/host/checked_transport.h"
#include "mivo/core/runtime/views.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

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

// A worker context over scripted doubles, stepped by hand.
struct Bench {
  std::shared_ptr<testing::FakeHostClock> clock = std::make_shared<testing::FakeHostClock>();
  std::chrono::nanoseconds transport_now{0};
  std::chrono::nanoseconds send_takes{0};
  RawResult answer = RawResponse{.status = 503};
  std::shared_ptr<testing::ScriptedRawTransport> raw = std::make_shared<testing::ScriptedRawTransport>(
      [this](const RawRequest&) {
        transport_now += send_takes;
        return answer;
      });
  WorkerContext context;

  explicit Bench(Checked<InstallationState, IdentityFailure> identity = testing::test_installation_state()) {
    auto crypto = std::make_shared<testing::FixedRandomCrypto>(0);
    context.shared = std::make_shared<RuntimeShared>(clock, crypto, nullptr);
    context.host.crypto = crypto;
    context.host.clock = clock;
    context.host.transport = std::make_unique<CheckedTransport>(raw, PlainHttpPolicy::https_only, nullptr,
                                                                [this] { return transport_now; });
    context.host.identity = std::make_unique<testing::FixedIdentity>(std::move(identity));
    context.settings = {.server_origin = "https://api.example.test", .app_key = "pk_test", .app_key_fingerprint = "",
                        .app_id = "com.norvale.app", .app_version = "1.0.0",
                        .environment = SdkEnvironment::staging};
  }

  std::optional<std::string> last_error() {
    std::lock_guard lock(context.shared->state_lock);
    return context.shared->state.last_error_code;
  }
};

struct BootstrapCase {
  std::string name;
  RawResult answer;
  std::chrono::nanoseconds takes{0};
  std::string want;
  bool retried;
};

TEST(WorkerBootstrap, PublishedWords) {
  const BootstrapCase cases[] = {
      {.name = "host failure", .answer = TransportFault{TransportFaultKind::failure, 0}, .want = "network_error", .retried = true},
      {.name = "host timeout", .answer = TransportFault{TransportFaultKind::timeout, 0}, .want = "network_timeout", .retried = true},
      {.name = "answer after 120 s", .answer = RawResponse{.status = 201}, .takes = 120s + 1ms, .want = "network_timeout", .retried = true},
      {.name = "503", .answer = RawResponse{.status = 503}, .want = "bootstrap_retrying", .retried = true},
      {.name = "503 naming a code", .answer = RawResponse{.status = 503, .body = bytes_of(R"({"error":"maintenance"})")}, .want = "bootstrap_retrying", .retried = true},
      {.name = "401 clock skew", .answer = RawResponse{.status = 401, .body = bytes_of(R"({"error":"clock_skew"})")}, .want = "bootstrap_retrying", .retried = true},
      {.name = "401 other word", .answer = RawResponse{.status = 401, .body = bytes_of(R"({"error":"unauthorized"})")}, .want = "bootstrap_rejected", .retried = false},
      {.name = "too large 413", .answer = TransportFault{TransportFaultKind::too_large, 413}, .want = "bootstrap_rejected", .retried = false},
      {.name = "400", .answer = RawResponse{.status = 400}, .want = "bootstrap_rejected", .retried = false},
      {.name = "200", .answer = RawResponse{.status = 200}, .want = "bootstrap_invalid_response", .retried = false},
      {.name = "201", .answer = RawResponse{.status = 201}, .want = "bootstrap_invalid_response", .retried = false},
  };
  for (const BootstrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.answer = c.answer;
    b.send_takes = c.takes;
    b.context.installation = testing::test_installation_state();
    b.context.bootstrap_timer = b.clock->monotonic_ms();
    worker_step(b.context);
    EXPECT_EQ(b.last_error(), c.want);
    EXPECT_EQ(b.context.bootstrap_timer.has_value(), c.retried);
    EXPECT_EQ(b.context.pending_change_bits, kChangeStartupState);
    if (c.retried) {
      EXPECT_EQ(*b.context.bootstrap_timer, b.clock->monotonic_ms() + 500);  // random bytes all zero
      EXPECT_EQ(b.context.bootstrap_attempts, 1u);
    }
    const std::vector<testing::RecordedRequest> sent = b.raw->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, "https://api.example.test/v1/installations/bootstrap");
    EXPECT_EQ(sent[0].header_block, "Content-Type: application/json\r\n");
    EXPECT_TRUE(sent[0].body.starts_with(R"({"app_key":"pk_test","environment":"staging","platform":"windows","public_key_jwk":{"kty":"EC","crv":"P-256","x":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"))
        << sent[0].body;
    EXPECT_TRUE(sent[0].body.ends_with(R"("idempotency_key":"3b8f2c1e-5d4a-4f6b-9c7d-0e1f2a3b4c5d","privacy_support_code":"ABCDEFGHJK"})"))
        << sent[0].body;
  }
}

TEST(WorkerBootstrap, RefusedRequestIsRetriedWithoutSending) {
  struct Case {
    std::string name;
    std::string app_key;
    std::string idempotency_key;
  };
  const Case cases[] = {
      {.name = "blank idempotency key", .app_key = "pk_test", .idempotency_key = " \t "},
      {.name = "empty idempotency key", .app_key = "pk_test", .idempotency_key = ""},
      {.name = "129-byte idempotency key", .app_key = "pk_test", .idempotency_key = std::string(129, 'k')},
      {.name = "app key with a control byte", .app_key = "pk\x01test", .idempotency_key = "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.context.settings.app_key = c.app_key;
    b.context.installation = testing::test_installation_state();
    b.context.installation->bootstrap_generation = c.idempotency_key;
    b.context.bootstrap_timer = b.clock->monotonic_ms();
    worker_step(b.context);
    EXPECT_TRUE(b.raw->requests().empty());
    EXPECT_EQ(b.last_error(), "bootstrap_retrying");
    EXPECT_EQ(b.context.bootstrap_timer, b.clock->monotonic_ms() + 500);
    EXPECT_EQ(b.context.bootstrap_attempts, 1u);
  }
}

TEST(WorkerBootstrap, NoPrivacyCodeLeavesTheMemberOut) {
  Bench b;
  b.answer = RawResponse{.status = 201};
  b.context.installation = testing::test_installation_state();
  b.context.installation->privacy_support_code.clear();
  b.context.bootstrap_timer = b.clock->monotonic_ms();
  worker_step(b.context);
  const std::vector<testing::RecordedRequest> sent = b.raw->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].body.ends_with(R"("idempotency_key":"3b8f2c1e-5d4a-4f6b-9c7d-0e1f2a3b4c5d"})")) << sent[0].body;
}

TEST(WorkerBootstrap, RetriesOnlyWhenDue) {
  Bench b;
  b.context.installation = testing::test_installation_state();
  b.context.bootstrap_timer = b.clock->monotonic_ms() + 1;
  worker_step(b.context);
  EXPECT_TRUE(b.raw->requests().empty());
  b.clock->advance(1);
  worker_step(b.context);
  EXPECT_EQ(b.raw->requests().size(), 1u);
}

TEST(WorkerIdentity, FailedLoadIsRetriedAfterFiveSeconds) {
  Bench b(IdentityFailure{IdentityFailureKind::secret_unavailable, Failure{"x"}});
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
  s.startup_block_reason = "explicit_code_fallback_required";
  EXPECT_EQ(startup_state_word(s), "awaiting_referral_evidence");
  s.config_last_error_code = "config_invalid";
  s.identity.root_reset_reason = RootResetReason::key_lost;
  s.change_counter = 7;
  EXPECT_EQ(snapshot_startup_state(s),
            R"({"schema_version":1,"change_sequence":7,"state":"awaiting_referral_evidence","block_reason":"explicit_code_fallback_required","installation_id":"ins_0123456789abcdef0123456789abcdef","activated_at":"2024-01-02T03:04:05Z","root_reset_reason":"key_lost","last_error_code":"config_invalid"})");
}

}  // namespace
}  // namespace mivo
