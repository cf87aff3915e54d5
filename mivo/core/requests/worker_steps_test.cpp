/*
 * Drives the bootstrap, registration and configuration fetch steps by hand against a scripted back
 * end and checks the timers, error words, requests and root resets they leave. Bench joins
 * in-memory doubles to a real WorkerContext; its helpers call a step directly, so nothing waits
 * for a timer except in the test that goes through worker_step. The usual order is bootstrap, one
 * fetch that takes in the cache, then a fetch that reaches the network. Failures come from
 * scripted replies, from the fields of StepIdentity or by deleting the key. Tests that need a
 * fresh step state in each round build a Bench inside their loop.
 */
#include "mivo/core/requests/worker_steps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mivo/core/config/cache.h"
#include "mivo/core/identity/bootstrap_response.h"
#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/testing/backend/scripted_backend.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::BackendReply;
using testing::BootstrapBreak;
using testing::RouteScript;
using testing::ScriptedBackend;

constexpr std::string_view kAppId = "com.norvale.app";

// A fresh root over the in-memory key: its point, a thumbprint and a privacy code.
InstallationState new_root(const OpenedInstallationKey& key, const HostCrypto& crypto, std::string generation) {
  InstallationState s;
  // Sent as the idempotency key of the bootstrap, so a test can recognise the root in the request
  // body.
  s.bootstrap_generation = std::move(generation);
  s.public_point = *key.key->public_key();
  // Part of the text by which the fetch step tells roots apart, so a new key makes it install the
  // cache again.
  s.key_thumbprint = jwk_thumbprint(public_jwk_from_point(s.public_point), crypto);
  std::array<std::uint8_t, 16> random{};
  crypto.fill_random(random);
  s.privacy_support_code = generate_privacy_support_code(random, crypto);
  // A root made by a reset carries this reason too; the tests read the real one from
  // CountingResets.
  s.root_reset_reason = RootResetReason::first_install;
  return s;
}

// The identity operations over the in-memory key, with injected failures.
class StepIdentity final : public LocalIdentity {
 public:
  explicit StepIdentity(testing::MemoryKeyProvider& keys) : keys_(keys) {}
  // Fails on each call, so the installations in these tests come from new_root, directly or
  // through a reset.
  Checked<InstallationState, IdentityFailure> load_local_state() override {
    return IdentityFailure{IdentityFailureKind::storage, Failure{"not loaded here"}};
  }
  Checked<void, IdentityFailure> apply_bootstrap(InstallationState& state, const BootstrapResponse& r) override {
    // Counted before the injected failure is looked at, so a failed call counts as well. A count
    // of 0 proves that the answer was turned away before it reached the identity.
    ++applied;
    if (apply_failure) return IdentityFailure{*apply_failure, Failure{"apply failed"}};
    state.installation = InstallationRecord{r.installation_id, r.product_family_id, r.app_variant_id,
                                            r.personal_link,   r.referral_code,     r.policy_version,
                                            r.state_version};
    return {};
  }
  Checked<void, IdentityFailure> mark_privacy_code_registered(InstallationState& state) override {
    ++marked;
    // A failure returns before the state is touched, so the installation stays unregistered and a
    // later attempt sends the request again.
    if (mark_failure) return IdentityFailure{*mark_failure, Failure{"mark failed"}};
    state.privacy_code_registered = true;
    return {};
  }
  std::shared_ptr<const InstallationKey> installation_key() const override {
    // The key is opened on each call, so a key deleted in the middle of a test is missed by the
    // next request. A failed open gives null.
    Checked<OpenedInstallationKey, KeyError> opened = keys_.open_key();
    return opened ? opened->key : nullptr;
  }

  // An injected failure applies to each call until the test clears it.
  std::optional<IdentityFailureKind> apply_failure;
  std::optional<IdentityFailureKind> mark_failure;
  int applied = 0;
  int marked = 0;

 private:
  testing::MemoryKeyProvider& keys_;
};

// Root resets that make a new key and generation, counted by reason.
class CountingResets final : public IdentityResets {
 public:
  CountingResets(testing::MemoryKeyProvider& keys, const HostCrypto& crypto) : keys_(keys), crypto_(crypto) {}
  Checked<void, IdentityFailure> begin_reset(RootResetReason) override { return {}; }
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason reason) override {
    reasons.push_back(reason);
    // The old key is replaced, so the new root gets its own public point and thumbprint.
    const OpenedInstallationKey key = *keys_.create_key();
    // The reason is already in the list, so the first reset makes "generation-2", next to the
    // bench's own "generation-1".
    return new_root(key, crypto_, "generation-" + std::to_string(reasons.size() + 1));
  }
  std::vector<RootResetReason> reasons;

 private:
  testing::MemoryKeyProvider& keys_;
  const HostCrypto& crypto_;
};

// A worker context over the scripted back end, stepped by hand.
struct Bench {
  Bench() {
    const OpenedInstallationKey key = *keys_.create_key();
    auto identity = std::make_unique<StepIdentity>(keys_);
    // Taken before ownership moves into the context. The object itself stays where it is, so the
    // pointer remains good for injecting failures.
    identity_ = identity.get();
    resets_ = std::make_shared<CountingResets>(keys_, *crypto_);
    c_.shared = std::make_shared<RuntimeShared>(clock_, crypto_, nullptr);
    c_.host.crypto = crypto_;
    c_.host.clock = clock_;
    c_.host.transport = backend_.checked_transport();
    c_.host.identity = std::move(identity);
    c_.resets = resets_;
    c_.settings = {.server_origin = backend_.origin(),
                   .app_key = std::string(testing::kTestAppKey),
                   .app_key_fingerprint = testing::openssl_app_key_fingerprint(testing::kTestAppKey),
                   .app_id = std::string(kAppId),
                   .app_version = "1.0.0",
                   .environment = SdkEnvironment::production};
    // Built from the same key that StepIdentity opens later, so signatures match the public point
    // sent in the bootstrap.
    c_.installation = new_root(key, *crypto_, "generation-1");
    parts_.store = store_;
    // Reads the flag when the step asks, so a test can change it after setup. The closure holds
    // this bench's address, so a Bench must not be copied or moved.
    parts_.referral_discard_owed = [this](const WorkerContext&) { return discard_owed_; };
  }

  std::uint64_t now() const { return clock_->now().monotonic_ms; }

  std::optional<std::string> last_error() {
    std::lock_guard lock(c_.shared->state_lock);
    return c_.shared->state.last_error_code;
  }
  std::optional<std::string> registration_error() {
    std::lock_guard lock(c_.shared->state_lock);
    return c_.shared->state.privacy_code.last_registration_error_code;
  }
  std::size_t bootstraps() const { return backend_.count("POST", testing::kBootstrapRoute); }
  std::size_t fetches() const { return backend_.count("GET", testing::kSdkConfigRoute); }
  std::size_t registrations() const { return backend_.count("POST", testing::kPrivacyCodeRoute); }

  void bootstrap() {
    // Armed first so that the step has something to clear: a timer found afterwards was set by the
    // step itself.
    c_.bootstrap_timer = now();
    run_bootstrap(c_, steps_);
  }
  void bootstrapped() {
    bootstrap();
    // A fatal assertion leaves only this helper. The calling test is marked as failed but goes on
    // running.
    ASSERT_TRUE(c_.installation->installation) << last_error().value_or("");
  }
  void fetch() { run_config_fetch(c_, steps_, parts_); }
  void fetch_installed() {
    bootstrapped();
    fetch();  // installs the cache
  }
  void register_code() { register_privacy_support_code(c_, steps_); }

  // The armed timer's delay from now.
  static std::uint64_t delay_of(const std::optional<std::uint64_t>& timer, std::uint64_t now) {
    // An unset timer reads as 0, which fails a lower bound of 500 but would pass an upper bound
    // alone. Tests that check just the upper bound also check that the timer is set.
    return timer ? *timer - now : 0;
  }

  // Several tests compare a timer with now() exactly, so time must stand still between calls to
  // advance.
  std::shared_ptr<testing::ScriptedHostClock> clock_ = std::make_shared<testing::ScriptedHostClock>();
  // The backoff takes its random part from here, so delays are checked against ranges and not
  // exact values.
  std::shared_ptr<testing::SeededCrypto> crypto_ = std::make_shared<testing::SeededCrypto>(33);
  std::shared_ptr<testing::MemoryDocumentStore> store_ = std::make_shared<testing::MemoryDocumentStore>();
  ScriptedBackend backend_{std::string(kAppId)};
  // Declared before the resets and the context, whose objects refer to it, so it is destroyed
  // after them.
  testing::MemoryKeyProvider keys_;
  StepIdentity* identity_ = nullptr;
  std::shared_ptr<CountingResets> resets_;
  WorkerContext c_;
  RequestStepState steps_;
  RequestStepParts parts_;
  bool discard_owed_ = false;
};

// Each test gets a new Bench, but the rounds of a loop inside one test share the step state,
// including the flag for a handled revocation.
class StepBench : public ::testing::Test, protected Bench {};

// The code goes into the JSON without escaping, so it has to be a plain word.
BackendReply error(std::uint32_t status, std::string_view code) {
  return BackendReply{.status = status,
                      .headers = {{"content-type", "application/json"}},
                      .body = R"({"error":")" + std::string(code) + R"("})"};
}

// --- bootstrap ---------------------------------------------------------------

TEST_F(StepBench, BootstrapAcceptsBothSuccessStatuses) {
  for (const std::uint32_t status : {200u, 201u}) {
    SCOPED_TRACE(status);
    // Without this the record from the first round would satisfy the check in the second.
    c_.installation->installation.reset();
    backend_.set_bootstrap_status(status);
    bootstrap();
    ASSERT_TRUE(c_.installation->installation);
    EXPECT_EQ(c_.installation->installation->installation_id, backend_.installations().back());
    EXPECT_EQ(last_error(), std::nullopt);
    EXPECT_EQ(c_.bootstrap_attempts, 0u);
    EXPECT_FALSE(c_.bootstrap_timer);
    // A successful bootstrap makes the configuration fetch due at once.
    EXPECT_EQ(c_.config_fetch_timer, now());
  }
  // The request carried the installation's privacy support code, unsigned.
  const testing::BackendRequest sent = backend_.requests().back();
  EXPECT_NE(sent.body.find(R"("privacy_support_code":")" + c_.installation->privacy_support_code + '"'),
            std::string::npos);
  EXPECT_EQ(sent.signature, testing::SignatureNote::unsigned_request);
  // One application for each of the two statuses.
  EXPECT_EQ(identity_->applied, 2);
}

TEST_F(StepBench, BootstrapAnswersThatFailAWorkerCheckAreNotRetried) {
  const std::vector<std::pair<std::string, BootstrapBreak>> cases = {
      {"Y off by one byte", BootstrapBreak::y_off_by_one},
      {"campaign link", BootstrapBreak::campaign_link},
      {"code mismatch", BootstrapBreak::code_mismatch},
      {"environment mismatch", BootstrapBreak::environment},
      {"null JWK", BootstrapBreak::null_jwk},
  };
  for (const auto& [name, broken] : cases) {
    SCOPED_TRACE(name);
    backend_.script("POST", testing::kBootstrapRoute, RouteScript{.bootstrap_break = broken});
    bootstrap();
    EXPECT_EQ(last_error(), "bootstrap_invalid_response");
    EXPECT_FALSE(c_.bootstrap_timer);
    EXPECT_FALSE(c_.installation->installation);
  }
  EXPECT_EQ(identity_->applied, 0);
  // One request per case: an answer that fails a check is not asked for again.
  EXPECT_EQ(bootstraps(), cases.size());
}

TEST_F(StepBench, BootstrapFailuresByKind) {
  struct Case {
    std::string name;
    BackendReply reply;
    std::string word;
    bool retried;
  };
  // Status alone does not decide: a 401 is retried with "clock_skew" but not with "unauthorized",
  // and a 410 with "gone" is a plain rejection. Of the transport results, a timeout and a failed
  // send are retried and an answer that is too large is not.
  const std::vector<Case> cases = {
      {"503", error(503, "unavailable"), "bootstrap_retrying", true},
      {"timeout", BackendReply{.send_result = MIVO_SEND_TIMED_OUT}, "network_timeout", true},
      {"send failed", BackendReply{.send_result = MIVO_SEND_FAILED}, "network_error", true},
      {"400", error(400, "invalid_request"), "bootstrap_rejected", false},
      {"410 with another code", error(410, "gone"), "bootstrap_rejected", false},
      {"200 that does not read", BackendReply{.status = 200, .body = "{}"}, "bootstrap_invalid_response", false},
      {"401 clock skew", error(401, "clock_skew"), "bootstrap_retrying", true},
      {"401 with another code", error(401, "unauthorized"), "bootstrap_rejected", false},
      {"answer too large", BackendReply{.send_result = MIVO_SEND_TOO_LARGE}, "bootstrap_rejected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case at the first delay, from 500 to 1499 ms. Counts carried over from earlier
    // cases would move the range.
    c_.bootstrap_attempts = 0;
    backend_.script("POST", testing::kBootstrapRoute, RouteScript{.reply = c.reply});
    const std::uint64_t start = now();
    bootstrap();
    EXPECT_EQ(last_error(), c.word);
    EXPECT_EQ(c_.bootstrap_timer.has_value(), c.retried);
    if (c.retried) {
      EXPECT_GE(delay_of(c_.bootstrap_timer, start), 500u);
      EXPECT_LT(delay_of(c_.bootstrap_timer, start), 1500u);
      EXPECT_EQ(c_.bootstrap_attempts, 1u);
    }
  }
  // No case resets the root, not even the 410, because its code is not "credential_revoked".
  EXPECT_TRUE(resets_->reasons.empty());
}

// A request the worker refuses to build is not sent and is retried later.
TEST_F(StepBench, BootstrapRequestRefusedBeforeSending) {
  struct Case {
    std::string name;
    std::string app_key;
    std::string generation;
  };
  const std::string key(testing::kTestAppKey);
  // Each case spoils one input and keeps the other valid. In the last one the hex escape ends at
  // the letter t, so the app key holds a single control byte between "pk" and "test".
  const Case cases[] = {
      {.name = "blank idempotency key", .app_key = key, .generation = " \t "},
      {.name = "empty idempotency key", .app_key = key, .generation = ""},
      {.name = "129-byte idempotency key", .app_key = key, .generation = std::string(129, 'k')},
      {.name = "app key with a control byte", .app_key = "pk\x01test", .generation = "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c_.settings.app_key = c.app_key;
    c_.installation->bootstrap_generation = c.generation;
    c_.bootstrap_attempts = 0;
    const std::uint64_t start = now();
    bootstrap();
    // Stays 0 through the whole loop, since no case gets as far as the back end.
    EXPECT_EQ(bootstraps(), 0u);
    // The step never replaces its initial "client_error" failure, which counts as retryable, so
    // the general retry word appears.
    EXPECT_EQ(last_error(), "bootstrap_retrying");
    EXPECT_GE(delay_of(c_.bootstrap_timer, start), 500u);
    EXPECT_EQ(c_.bootstrap_attempts, 1u);
  }
}

TEST_F(StepBench, BootstrapWithoutPrivacyCodeLeavesTheMemberOut) {
  c_.installation->privacy_support_code.clear();
  bootstrapped();
  const testing::BackendRequest sent = backend_.requests().back();
  // The member has to be missing altogether; one sent with an empty value would fail here.
  EXPECT_EQ(sent.body.find("privacy_support_code"), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find(R"("idempotency_key":"generation-1")"), std::string::npos) << sent.body;
}

// The worker runs the installed bootstrap step once its timer is due, and
// only then.
TEST_F(StepBench, WorkerRunsTheBootstrapWhenDue) {
  // The installed steps get a state of their own, so steps_ plays no part in this test.
  install_request_steps(c_.seams, parts_);
  // One millisecond ahead: the first pass must leave the timer alone, and after the clock moves by
  // 1 the due time equals now, which already counts as due.
  c_.bootstrap_timer = now() + 1;
  worker_step(c_);
  EXPECT_EQ(bootstraps(), 0u);
  clock_->advance(1);
  worker_step(c_);
  EXPECT_EQ(bootstraps(), 1u);
  EXPECT_TRUE(c_.installation->installation);
  EXPECT_FALSE(c_.bootstrap_timer);
}

TEST_F(StepBench, BootstrapRetryDelaysDoubleUpToTheCap) {
  std::uint64_t low = 500;
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE(attempt);
    backend_.script("POST", testing::kBootstrapRoute, RouteScript{.reply = error(503, "unavailable")});
    const std::uint64_t start = now();
    run_bootstrap(c_, steps_);
    const std::uint64_t delay = delay_of(c_.bootstrap_timer, start);
    // The lower bound doubles from 500 and stops at 30000. Attempt 5 has low 16000 and allows
    // 16000 to 47999; attempt 6 has low 32000 and allows 30000 to 90000.
    EXPECT_GE(delay, std::min<std::uint64_t>(low, 30'000));
    // The upper bound excludes low * 3, but once that passes 90000 the added 1 lets the cap itself
    // through.
    EXPECT_LT(delay, std::min<std::uint64_t>(low * 3, 90'000) + (low * 3 > 90'000 ? 1 : 0));
    EXPECT_LE(delay, 90'000u);
    low *= 2;
    // Moves exactly to the due time, so the next delay is measured from there.
    clock_->advance(delay);
  }
  EXPECT_EQ(bootstraps(), 12u);
}

TEST_F(StepBench, OnlyTheFirstRevocationResetsTheRoot) {
  // A copy, because the reset replaces the whole installation.
  const std::string first_generation = c_.installation->bootstrap_generation;
  backend_.script("POST", testing::kBootstrapRoute, RouteScript{.reply = error(410, "credential_revoked")});
  bootstrap();
  EXPECT_EQ(resets_->reasons, std::vector<RootResetReason>{RootResetReason::privacy_deletion});
  ASSERT_TRUE(c_.installation);
  EXPECT_NE(c_.installation->bootstrap_generation, first_generation);
  EXPECT_EQ(c_.bootstrap_timer, now());  // the new root bootstraps next

  backend_.script("POST", testing::kBootstrapRoute, RouteScript{.reply = error(410, "credential_revoked")});
  bootstrap();
  // The flag from the first revocation outlives the new root, so the second one is treated as a
  // rejection and no timer is armed.
  EXPECT_EQ(resets_->reasons.size(), 1u);
  EXPECT_EQ(last_error(), "bootstrap_rejected");
  EXPECT_FALSE(c_.bootstrap_timer);
}

// The reset drops customer user IDs set up to the sequence read before the
// exchange, but only after a failed attempt; a first attempt hands on 0.
TEST(BootstrapStep, RevocationHandsOnTheCustomerUserFloor) {
  for (const bool after_failure : {false, true}) {
    SCOPED_TRACE(after_failure);
    // A new bench for each round, since a revocation is acted on just once per step state.
    Bench b;
    {
      std::lock_guard lock(b.c_.shared->state_lock);
      b.c_.shared->state.customer_user_sequence = 7;
    }
    if (after_failure) {
      // A failed attempt raises the attempt count to 1, which is what makes the next run read the
      // sequence, 7 here. In the round without it the count is 0 and the floor stays 0.
      b.backend_.script("POST", testing::kBootstrapRoute, RouteScript{.reply = error(503, "unavailable")});
      b.bootstrap();
    }
    b.backend_.script("POST", testing::kBootstrapRoute, RouteScript{.reply = error(410, "credential_revoked")});
    b.bootstrap();
    EXPECT_EQ(b.resets_->reasons, std::vector<RootResetReason>{RootResetReason::privacy_deletion});
    EXPECT_EQ(b.c_.customer_user_floor, after_failure ? 7u : 0u);
  }
}

TEST_F(StepBench, ApplyingTheAnswerCanFail) {
  identity_->apply_failure = IdentityFailureKind::storage;
  const std::uint64_t start = now();
  bootstrap();
  EXPECT_EQ(last_error(), "identity_storage_failure");
  EXPECT_GE(delay_of(c_.bootstrap_timer, start), 500u);
  EXPECT_EQ(c_.bootstrap_attempts, 1u);
  // Without a stored record there is nothing to fetch for, so the fetch is not armed.
  EXPECT_FALSE(c_.config_fetch_timer);

  // A missing key is not a storage failure: no retry is armed and the count stays at 1 until the
  // success below clears it.
  identity_->apply_failure = IdentityFailureKind::key_unavailable;
  bootstrap();
  EXPECT_EQ(last_error(), "installation_key_unavailable");
  EXPECT_FALSE(c_.bootstrap_timer);

  identity_->apply_failure.reset();
  bootstrap();
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(c_.bootstrap_attempts, 0u);
}

// --- privacy support code registration ----------------------------------------

TEST_F(StepBench, RegistrationTable) {
  struct Case {
    std::string name;
    // Served in order; a second reply is used only when the first is a revocation and the step
    // asks again.
    std::vector<BackendReply> replies;  // none: the built-in 204
    bool registered;
    std::optional<std::string> error;
    bool retried;
    std::size_t resets = 0;
  };
  const BackendReply revoked = error(410, "credential_revoked");
  // The 200 ends as "http_error" because the step accepts 204 alone. After a first 410 the root is
  // lost only in the last row; the other second answers keep it, whether or not they register the
  // code.
  const std::vector<Case> cases = {
      {"204 empty", {}, true, std::nullopt, false},
      {"204 with a body", {BackendReply{.status = 204, .body = "{}"}}, false, "invalid_response", false},
      {"200", {BackendReply{.status = 200}}, false, "http_error", false},
      {"403", {error(403, "forbidden")}, false, "forbidden", false},
      {"503", {error(503, "unavailable")}, false, "unavailable", true},
      {"410 then 204", {revoked, BackendReply{.status = 204}}, true, std::nullopt, false},
      {"410 then 204 with a body", {revoked, BackendReply{.status = 204, .body = "x"}}, false, "credential_revoked",
       false},
      {"410 then 503", {revoked, error(503, "unavailable")}, false, "credential_revoked", false},
      {"410 twice", {revoked, revoked}, false, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resets_->reasons.clear();
    bootstrapped();
    // The bench is shared by all rows, so a code marked as registered in an earlier one would make
    // the step return without sending.
    c_.installation->privacy_code_registered = false;
    for (const BackendReply& reply : c.replies) backend_.script("POST", testing::kPrivacyCodeRoute, {.reply = reply});
    const std::size_t before = registrations();
    const std::uint64_t start = now();
    c_.privacy_code_timer = start;
    register_code();
    // The row without scripted replies still sends one request, to the built-in answer. The rows
    // that start with a 410 send two.
    EXPECT_EQ(registrations() - before, std::max<std::size_t>(c.replies.size(), 1));
    EXPECT_EQ(resets_->reasons.size(), c.resets);
    // After a reset the installation is a new root, so these values would no longer describe the
    // one under test.
    if (c.resets == 0) {
      EXPECT_EQ(c_.installation->privacy_code_registered, c.registered);
      EXPECT_EQ(registration_error(), c.error);
    }
    EXPECT_EQ(c_.privacy_code_timer.has_value(), c.retried);
    if (c.retried) {
      EXPECT_LT(delay_of(c_.privacy_code_timer, start), 1500u);
    }
    // Every attempt was signed afresh and verified.
    for (const testing::BackendRequest& r : backend_.requests()) {
      if (r.path == testing::kPrivacyCodeRoute) {
        EXPECT_TRUE(r.verified());
      }
    }
    {
      std::lock_guard lock(c_.shared->state_lock);
      // Clears the error and the registered flag, so that a value left by this row cannot pass for
      // a result of the next.
      c_.shared->state.privacy_code = {};
    }
  }
}

TEST_F(StepBench, RegisteredInstallationsSendNothing) {
  bootstrapped();
  c_.installation->privacy_code_registered = true;
  c_.privacy_code_timer = now();
  register_code();
  EXPECT_EQ(registrations(), 0u);
  // The timer is cleared before the early return, so a step with nothing to do is not due again at
  // once.
  EXPECT_FALSE(c_.privacy_code_timer);
}

TEST_F(StepBench, RegistrationWriteFailureBacksOff) {
  bootstrapped();
  c_.installation->privacy_code_registered = false;
  // The back end accepts the code each time and only the local write fails, so the request is
  // repeated.
  identity_->mark_failure = IdentityFailureKind::storage;
  std::uint64_t low = 500;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t start = now();
    register_code();
    EXPECT_EQ(registration_error(), "identity_storage_failure");
    // The three rounds allow 500 to 1499, 1000 to 2999 and 2000 to 5999 ms, because the count
    // grows by one with each failed write.
    EXPECT_GE(delay_of(c_.privacy_code_timer, start), low);
    EXPECT_LT(delay_of(c_.privacy_code_timer, start), low * 3);
    low *= 2;
    clock_->advance(delay_of(c_.privacy_code_timer, start));
  }
  identity_->mark_failure.reset();
  register_code();
  EXPECT_TRUE(c_.installation->privacy_code_registered);
  EXPECT_EQ(registration_error(), std::nullopt);
  EXPECT_EQ(steps_.registration_attempts, 0u);
}

TEST_F(StepBench, RegistrationWithoutTheKeyReloads) {
  bootstrapped();
  c_.installation->privacy_code_registered = false;
  ASSERT_TRUE(keys_.delete_key());
  register_code();
  // A missing key is noticed before anything is sent, so the reset comes without an answer from
  // the back end.
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(resets_->reasons, std::vector<RootResetReason>{RootResetReason::key_lost});
}

// --- configuration fetch ---------------------------------------------------------

TEST_F(StepBench, FirstFetchStepOnlyInstallsTheCache) {
  bootstrapped();
  fetch();
  // The step changed the worker's state without a request and made itself due again for the real
  // fetch.
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(c_.config_fetch_timer, now());
  ASSERT_TRUE(c_.config.state);
  EXPECT_FALSE(c_.config.state->held);

  // Then the fetch: no tag yet, so no If-None-Match; the 200 is stored.
  fetch();
  ASSERT_EQ(fetches(), 1u);
  testing::BackendRequest sent = backend_.requests().back();
  EXPECT_TRUE(sent.verified());
  EXPECT_EQ(sent.query, "installation_id=" + c_.installation->installation->installation_id);
  EXPECT_FALSE(sent.header("x-referral-signature-version"));
  EXPECT_FALSE(sent.header("if-none-match"));
  ASSERT_TRUE(store_->document(kConfigCacheDocument));
  ASSERT_TRUE(c_.config.state && c_.config.state->held);
  EXPECT_EQ(c_.config.state->freshness(), ConfigFreshness::fresh);
  EXPECT_EQ(c_.config_outcome_code, std::nullopt);
  // Copied now, because the next fetch replaces the state that holds it.
  const std::string etag = c_.config.state->held->record.etag;

  // The stored tag goes back exactly; the 304 revalidates.
  clock_->advance(60'000);
  fetch();
  ASSERT_EQ(fetches(), 2u);
  sent = backend_.requests().back();
  EXPECT_EQ(sent.header("if-none-match"), etag);
  EXPECT_EQ(c_.config_outcome_code, std::nullopt);
  // A minute has passed since the store, so an age of 0 shows that the 304 renewed the cached
  // entry.
  EXPECT_EQ(c_.config.state->held->age_ms, 0u);
}

TEST(ConfigFetchStep, OutcomeWords) {
  struct Case {
    std::string name;
    // Runs once a configuration is stored, so it shapes just the fetch under test.
    std::function<void(Bench&)> arrange;
    std::string word;
    bool retry_soon;
  };
  // The inner closure keeps a copy of the reply, since it runs long after the temporary given here
  // is gone.
  const auto reply = [](BackendReply r) {
    return [r](Bench& b) { b.backend_.script("GET", testing::kSdkConfigRoute, {.reply = r}); };
  };
  const auto serve_version = [](std::int64_t version) {
    return [version](testing::ConfigSpec& s) { s.config_version = version; };
  };
  const std::vector<Case> cases = {
      {"503", reply(error(503, "unavailable")), "api_retryable", true},
      {"timeout", reply(BackendReply{.send_result = MIVO_SEND_TIMED_OUT}), "api_retryable", true},
      {"400", reply(error(400, "bad_request")), "api_rejected", false},
      {"200 without its headers", reply(BackendReply{.status = 200, .body = "{}"}), "invalid_response", false},
      {"rollback", [&](Bench& b) { b.backend_.set_config_edit(serve_version(1)); }, "config_rollback", false},
      {"equivocation",
       [&](Bench& b) {
         b.backend_.set_config_edit([](testing::ConfigSpec& s) {
           // The same version as the stored configuration but a different refresh time: two
           // contents under one version. The rollback case serves version 1, which is older than
           // the stored 2.
           s.config_version = 2;
           s.refresh_after_seconds = 301;
         });
       },
       "config_equivocation", false},
      {"referral discard owed",
       [&](Bench& b) {
         b.discard_owed_ = true;
         // Version 3 is newer than the stored one and would otherwise be taken, so the discard is
         // what holds it back.
         b.backend_.set_config_edit(serve_version(3));
       },
       "referral_discard_owed", true},
      {"cache unreadable", [](Bench& b) { b.store_->fail(testing::StoreOp::read, "sdk_config_cache", 0, {}); },
       "cache_storage_failure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // A stored configuration of version 2 to start from.
    b.backend_.set_config_edit(serve_version(2));
    b.fetch_installed();
    // The call before this one only took in an empty cache; this one fetches and stores version 2.
    b.fetch();
    ASSERT_EQ(b.c_.config_outcome_code, std::nullopt);
    ASSERT_TRUE(b.c_.config.state && b.c_.config.state->held);
    c.arrange(b);
    b.clock_->advance(1'000);
    const std::uint64_t start = b.now();
    b.fetch();
    EXPECT_EQ(b.c_.config_outcome_code, c.word);
    ASSERT_TRUE(b.c_.config_fetch_timer);
    const std::uint64_t delay = Bench::delay_of(b.c_.config_fetch_timer, start);
    // Failures that may pass soon come back within the first backoff range, the others wait at
    // least a minute.
    if (c.retry_soon) {
      EXPECT_LT(delay, 1500u);
    } else {
      EXPECT_GE(delay, 60'000u);
    }
    // The stored configuration stays in use.
    ASSERT_TRUE(b.c_.config.state && b.c_.config.state->held);
    // Still version 2, also when the cache cannot be read: the load fails before the step replaces
    // the state in the worker.
    EXPECT_EQ(b.c_.config.state->held->record.config.config_version, 2);
  }
}

TEST_F(StepBench, DiscardOwedTakesAConfigurationThatKeepsReferralsOff) {
  fetch_installed();
  discard_owed_ = true;
  // Both values are changed so that referrals end up off. The discard check then lets the
  // configuration through and it is stored.
  backend_.set_config_edit([](testing::ConfigSpec& s) {
    for (testing::ModuleSpec& m : s.modules) {
      if (m.name == "referrals") {
        m.rule_enabled = false;
        m.basis_points = 0;
      }
    }
  });
  fetch();
  EXPECT_EQ(c_.config_outcome_code, std::nullopt);
  ASSERT_TRUE(c_.config.state && c_.config.state->held);
  EXPECT_FALSE(config_module_enabled(c_.config.state->held->record.config).enabled(SdkModule::referrals));
}

TEST_F(StepBench, NoRequestAfterANewerCacheSchema) {
  fetch_installed();
  const std::string newer = R"({"schema_version":2})";
  // Written past the cache code, as if a newer schema had been stored there.
  ASSERT_TRUE(store_->write(kConfigCacheDocument, ByteView(reinterpret_cast<const std::uint8_t*>(newer.data()),
                                                           newer.size())));
  // The load leaves a newer cache alone; keeping the answer finds it.
  fetch();
  EXPECT_EQ(c_.config_outcome_code, "cache_newer_schema");
  // Terminal, so no timer is left and later steps return before they load or send anything.
  EXPECT_TRUE(c_.config_terminal);
  EXPECT_FALSE(c_.config_fetch_timer);
  const std::size_t sent = fetches();
  // Armed by hand to show that a due timer does not bring the fetch back; the request count must
  // stay the same over both calls.
  c_.config_fetch_timer = now();
  fetch();
  fetch();
  EXPECT_EQ(fetches(), sent);
}

TEST_F(StepBench, FetchWithoutTheKeyReloads) {
  // The cache has to be taken in first, or the next step would stop there and never ask for the
  // key.
  fetch_installed();
  ASSERT_TRUE(keys_.delete_key());
  fetch();
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(resets_->reasons, std::vector<RootResetReason>{RootResetReason::key_lost});
}

}  // namespace
}  // namespace mivo
