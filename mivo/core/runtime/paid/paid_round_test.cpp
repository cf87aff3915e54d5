/*
 * Runs submit_paid_evidence and paid_post_with_retry against a scripted environment and checks
 * results, posts, waits and call order without a network, real clock or TPM. A test queues answers
 * per path in FakeEnvironment, sets its switches, and calls the code through run. The fake takes
 * one answer from the queue for each post and logs most operations, so tests can also prove that
 * something was not called. Answers must be queued before the call, because an empty queue acts as
 * a retryable network error. The shared clock value and the challenge expiry times are chosen
 * together, so changing one breaks the boundary cases.
 */
#include "mivo/core/runtime/paid/paid_round.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "mivo/core/json/json_value.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

const std::string kInstallation = "ins_0123456789abcdef0123456789abcdef";
// The attempt key that run passes on. A PendingSubmission has to carry this same key to be picked
// up for a resend.
const std::string kKey = "paid-install-0123";
constexpr std::uint64_t kWall = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The defaults give a fresh challenge with no TPM activation, which lets a round go straight
// through. Tests override only the field they are about: replayed together with expires for the
// expiry check, activation for the TPM path.
std::string challenge_body(bool replayed = false, std::string expires = "2030-01-02T03:04:05Z",
                           JsonValue activation = nullptr) {
  return JsonValue{{"challenge_id", "pch_0123456789abcdef0123456789abcdef"},
                   {"nonce", std::string(43, 'N')},
                   {"observed_ip", "192.0.2.7"},
                   {"ip_lookup_providers",
                    JsonValue::array({JsonValue{{"provider", "ip_api_free_v1"}, {"endpoint", "http://one.test"},
                                                {"api_key", nullptr}}})},
                   {"expires_at", std::move(expires)},
                   {"replayed", replayed},
                   {"tpm_activation", std::move(activation)}}
      .dump();
}

std::string receipt_body(std::string state = "decided") {
  return JsonValue{{"evidence_id", "pev_0123456789abcdef0123456789abcdef"},
                   {"decision_state", std::move(state)},
                   {"recollect_after", nullptr},
                   {"replayed", false}}
      .dump();
}

// Status 0 stands for a request that got no HTTP answer, as the network_error and network_timeout
// rows use it. The retryable flag is what separates one post from three in the retry table.
RequestFailure http_failure(std::uint16_t status, std::string code, bool retryable = false) {
  return RequestFailure{.code = std::move(code), .status = status, .retryable = retryable};
}

// An environment that answers from scripts and logs every operation. The
// `cancel_at`-th call of `is_cancelled` (1-based) reports a cancellation.
struct FakeEnvironment final : PaidEnvironment {
  std::vector<std::string> log;
  // Queues are keyed by path, so challenge and evidence answers can be scripted in either order.
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::deque<PaidPostResult>, std::less<>> answers;
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<std::uint64_t> sleeps;
  // Zero means no cancellation: the counter is incremented before the comparison, so the first
  // call compares 1.
  int cancel_at = 0;
  int cancel_calls = 0;
  bool enabled = true;
  bool sleep_completes = true;
  std::uint64_t wall = kWall;
  RouteGate gate = RouteGate::direct;
  std::optional<LocalTestTpm> local;
  WindowsDeviceSignals signals;
  std::vector<std::string> looked_up;
  // Reports no TPM by default, so a round takes the unsupported path unless a test replaces the
  // attestor.
  testing::ScriptedAttestor attestor{testing::AttestorScript{.version = TpmPresence::none}};
  windows::OpensslHostCrypto crypto;

  void answer(std::string_view path, PaidPostResult result) { answers[std::string(path)].push_back(std::move(result)); }

  // Logs and records the post before looking for an answer, so failed attempts count in posts as
  // well. With nothing left in the queue it returns a retryable failure, which is how a test
  // without scripted answers gets the full three attempts.
  PaidPostResult post_signed_json(std::string_view path, std::string body) override {
    log.push_back("post " + std::string(path));
    posts.emplace_back(std::string(path), std::move(body));
    auto it = answers.find(path);
    if (it == answers.end() || it->second.empty()) return http_failure(0, "network_error", true);
    PaidPostResult result = std::move(it->second.front());
    it->second.pop_front();
    return result;
  }
  std::uint64_t now_ms() override {
    log.push_back("now_ms");
    return wall;
  }
  // Records the requested span and returns at once, so the backoff is checked by its numbers and
  // takes no real time. A false return plays a wait that was interrupted.
  bool sleep_ms(std::uint64_t span) override {
    log.push_back("sleep_ms");
    sleeps.push_back(span);
    return sleep_completes;
  }
  bool is_cancelled() override {
    log.push_back("is_cancelled");
    // True for exactly one call, not from that call on. Code that ignored the cancellation and
    // asked again would be told to continue, and the test would notice.
    return ++cancel_calls == cancel_at;
  }
  // Not logged, and neither are local_test_tpm and host_crypto. Assertions on the log therefore
  // say nothing about calls to these three.
  bool paid_enabled() override { return enabled; }
  RouteGate route_gate() override {
    log.push_back("route_gate");
    return gate;
  }
  // Keeps the address so a test can check that it came from the challenge. The answer is fixed at
  // unavailable, which shows that a lookup without a result does not stop a round.
  IpLookupResult ip_lookup(std::string_view address, const std::vector<LookupProvider>&) override {
    log.push_back("ip_lookup");
    looked_up.emplace_back(address);
    return IpLookupResult{.status = LookupStatus::unavailable};
  }
  WindowsDeviceSignals device_signals() override {
    log.push_back("device_signals");
    return signals;
  }
  const TpmAttestor& tpm_provider() override {
    log.push_back("tpm_provider");
    return attestor;
  }
  std::optional<LocalTestTpm> local_test_tpm() override { return local; }
  const HostCrypto& host_crypto() override { return crypto; }

  std::size_t posts_to(std::string_view path) const {
    return static_cast<std::size_t>(
        std::count_if(posts.begin(), posts.end(), [&](const auto& p) { return p.first == path; }));
  }
};

// The installation ID is passed twice, as installation and as subject, because with
// SubjectPurpose::install the subject is the installation itself. A bad ID given here therefore
// reaches both places.
PaidRoundResult run(FakeEnvironment& env, const std::vector<PendingSubmission>& pending = {},
                    std::optional<Bytes> stored = std::nullopt, std::string installation = kInstallation) {
  return submit_paid_evidence(env, installation, installation, kKey, SubjectPurpose::install, stored, pending);
}

// Pins the retry rule: at most three posts, with waits of 1000 and 2000 ms between them and none
// after the last. Three retryable failures thus give three posts but two sleeps. A failure that is
// not retryable, or an unusable key, ends it after one post. An interrupted wait still shows its
// 1000 ms span, then yields the disabled alternative instead of the failure that led to the wait.
TEST(PaidPostWithRetry, Table) {
  struct Row {
    const char* name;
    std::vector<PaidPostResult> answers;
    bool sleep_completes = true;
    std::size_t want_posts;
    std::vector<std::uint64_t> want_sleeps;
    int want_index;  // variant index: 0 body, 1 failure, 2 key, 3 disabled
  };
  const std::vector<Row> rows = {
      {"first answer", {bytes_of("{}")}, true, 1, {}, 0},
      {"three retryable failures", {http_failure(503, "http_error", true), http_failure(503, "http_error", true),
                                    http_failure(503, "http_error", true)}, true, 3, {1000, 2000}, 1},
      {"third attempt answers", {http_failure(0, "network_error", true), http_failure(0, "network_timeout", true),
                                 bytes_of("{}")}, true, 3, {1000, 2000}, 0},
      {"not retryable", {http_failure(400, "bad_request")}, true, 1, {}, 1},
      {"key unusable", {KeyUnavailable{}}, true, 1, {}, 2},
      {"interrupted wait", {http_failure(503, "http_error", true)}, false, 1, {1000}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEnvironment env;
    env.sleep_completes = row.sleep_completes;
    for (const PaidPostResult& a : row.answers) env.answer("/p", a);
    const PaidRetryResult got = paid_post_with_retry(env, "/p", "{}");
    // Compares the position of the alternative in the variant, so reordering the types in
    // PaidRetryResult would break these rows without any change in behaviour.
    EXPECT_EQ(static_cast<int>(got.index()), row.want_index);
    EXPECT_EQ(env.posts.size(), row.want_posts);
    EXPECT_EQ(env.sleeps, row.want_sleeps);
  }
  // The module switched off: nothing is sent.
  FakeEnvironment off;
  off.enabled = false;
  EXPECT_TRUE(std::holds_alternative<PaidPostDisabled>(paid_post_with_retry(off, "/p", "{}")));
  EXPECT_TRUE(off.posts.empty());
}

TEST(PaidRound, FullRoundWithoutTpmSendsUnsupportedEvidence) {
  FakeEnvironment env;
  env.answer(kPaidChallengePath, bytes_of(challenge_body()));
  env.answer(kPaidEvidencePath, bytes_of(receipt_body("decided")));
  const PaidRoundResult got = run(env);
  EXPECT_EQ(got.kind, PaidRoundKind::decision);
  EXPECT_EQ(got.outcome.decision_state, DecisionState::decided);
  EXPECT_EQ(got.outcome.route_gate, RouteGate::direct);
  EXPECT_EQ(got.outcome.lookup_status, LookupStatus::unavailable);
  EXPECT_FALSE(got.pending);
  EXPECT_FALSE(got.tpm_failure);
  EXPECT_EQ(got.binding.kind, KeyBindingChange::Kind::keep);
  // ASSERT rather than EXPECT, since the next line indexes posts[1] and must not run when there
  // are fewer. The challenge is posted first, so index 1 is the evidence.
  ASSERT_EQ(env.posts.size(), 2u);
  EXPECT_NE(env.posts[1].second.find(R"("status":"unsupported")"), std::string::npos);
  EXPECT_EQ(env.looked_up, std::vector<std::string>{"192.0.2.7"});
  // A challenge that is not replayed is never compared with the clock.
  EXPECT_EQ(std::count(env.log.begin(), env.log.end(), "now_ms"), 0);
}

// Each checkpoint, cancelled, ends the round there: nothing is called after it.
TEST(PaidRound, CancellationAtEachCheckpoint) {
  // Only the first checkpoint comes before the challenge post; the other four come between it and
  // the evidence post. That is why the challenge count is 0 for at == 1 and 1 afterwards, while
  // the evidence count stays 0.
  for (int at = 1; at <= 5; ++at) {
    SCOPED_TRACE(at);
    FakeEnvironment env;
    env.cancel_at = at;
    env.answer(kPaidChallengePath, bytes_of(challenge_body()));
    // Queued although it must not be used: if a checkpoint were skipped, the round would end as a
    // decision and the kind check would fail plainly.
    env.answer(kPaidEvidencePath, bytes_of(receipt_body()));
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, PaidRoundKind::cancelled);
    ASSERT_FALSE(env.log.empty());
    // The last log entry must be the cancelled check itself. This covers the logged operations,
    // including clock reads and device signals, not just posts.
    EXPECT_EQ(env.log.back(), "is_cancelled");
    EXPECT_EQ(env.posts_to(kPaidChallengePath), at == 1 ? 0u : 1u);
    EXPECT_EQ(env.posts_to(kPaidEvidencePath), 0u);
    EXPECT_FALSE(got.pending);
  }
}

// A stored body with the matching attempt key skips the challenge and the collection of evidence.
// The body must go out unchanged, and the outcome takes its route gate and lookup status from the
// stored record: vpn here, although the fake's own gate is direct.
TEST(PaidRound, ResendUsesTheStoredSubmissionOnly) {
  const PendingSubmission stored{.attempt_key = kKey, .body = R"({"stored":1})", .route_gate = RouteGate::vpn,
                                 .lookup_status = LookupStatus::skipped_route_vpn};
  {
    SCOPED_TRACE("answered");
    FakeEnvironment env;
    env.answer(kPaidEvidencePath, bytes_of(receipt_body("pending")));
    const PaidRoundResult got = run(env, {stored});
    EXPECT_EQ(got.kind, PaidRoundKind::decision);
    EXPECT_EQ(got.outcome.route_gate, RouteGate::vpn);
    EXPECT_EQ(got.outcome.lookup_status, LookupStatus::skipped_route_vpn);
    ASSERT_EQ(env.posts.size(), 1u);
    EXPECT_EQ(env.posts[0].second, stored.body);
    EXPECT_EQ(std::count(env.log.begin(), env.log.end(), "tpm_provider"), 0);
  }
  {
    SCOPED_TRACE("retryable failure keeps it");
    FakeEnvironment env;  // every post fails with a retryable network error
    const PaidRoundResult got = run(env, {stored});
    EXPECT_EQ(got.kind, PaidRoundKind::failure_same_attempt);
    EXPECT_EQ(got.outcome.code, "network_error");
    // The submission has to come back in the result. run_round removes its stored copy after each
    // round and keeps only what the round returns, so an empty pending would lose the body.
    EXPECT_EQ(got.pending, stored);
    EXPECT_EQ(env.posts.size(), 3u);
  }
  {
    SCOPED_TRACE("cancelled keeps it");
    FakeEnvironment env;
    env.cancel_at = 1;
    const PaidRoundResult got = run(env, {stored});
    EXPECT_EQ(got.kind, PaidRoundKind::cancelled);
    EXPECT_EQ(got.pending, stored);
    EXPECT_TRUE(env.posts.empty());
  }
}

struct FailureRow {
  const char* name;
  std::vector<PaidPostResult> challenge;
  std::vector<PaidPostResult> evidence;
  PaidRoundKind kind;
  std::string code;
  // True only where evidence was built and sent but got no final answer. The challenge 503 row
  // stays false, because at that point there is no body to resend.
  bool keeps_submission = false;
};

// The same status can mean different things at the two posts: 404 is final for the challenge but
// asks for a new attempt for the evidence. A challenge 409 depends on its code, as subject_decided
// ends the subject while another conflict starts a new attempt. In the replayed rows an expiry
// equal to the current time already counts as expired, and a time before 1970 must count as past
// instead of wrapping to a huge unsigned value.
TEST(PaidRound, ClassifiesFailures) {
  const std::vector<FailureRow> rows = {
      {"challenge 403", {http_failure(403, "paid_attribution_disabled")}, {}, PaidRoundKind::failure_same_attempt,
       "paid_attribution_disabled"},
      {"challenge 409 subject_decided", {http_failure(409, "subject_decided")}, {},
       PaidRoundKind::decided_without_evidence, ""},
      {"challenge other 409", {http_failure(409, "idempotency_conflict")}, {}, PaidRoundKind::failure_new_attempt,
       "idempotency_conflict"},
      {"challenge 404", {http_failure(404, "not_found")}, {}, PaidRoundKind::failure_final, "not_found"},
      {"challenge 503 three times", {http_failure(503, "http_error", true), http_failure(503, "http_error", true),
                                     http_failure(503, "http_error", true)}, {}, PaidRoundKind::failure_same_attempt,
       "http_error"},
      {"challenge key unusable", {KeyUnavailable{}}, {}, PaidRoundKind::identity_unusable, ""},
      {"challenge not readable", {bytes_of(R"({"challenge_id":1})")}, {}, PaidRoundKind::failure_final,
       "invalid_response"},
      {"evidence 409", {bytes_of(challenge_body())}, {http_failure(409, "challenge_consumed")},
       PaidRoundKind::failure_new_attempt, "challenge_consumed"},
      {"evidence 404", {bytes_of(challenge_body())}, {http_failure(404, "challenge_not_found")},
       PaidRoundKind::failure_new_attempt, "challenge_not_found"},
      {"evidence 400", {bytes_of(challenge_body())}, {http_failure(400, "invalid_evidence")},
       PaidRoundKind::failure_final, "invalid_evidence"},
      {"evidence 503 three times", {bytes_of(challenge_body())},
       {http_failure(503, "http_error", true), http_failure(503, "http_error", true),
        http_failure(503, "http_error", true)}, PaidRoundKind::failure_same_attempt, "http_error", true},
      {"evidence answer not readable", {bytes_of(challenge_body())}, {bytes_of("[]")}, PaidRoundKind::failure_final,
       "invalid_response"},
      {"evidence key unusable", {bytes_of(challenge_body())}, {KeyUnavailable{}}, PaidRoundKind::identity_unusable,
       ""},
      {"replayed, expiring exactly now", {bytes_of(challenge_body(true, "2023-11-14T22:13:20Z"))}, {},
       PaidRoundKind::failure_new_attempt, "challenge_expired"},
      {"replayed, before 1970", {bytes_of(challenge_body(true, "1969-12-31T23:59:59Z"))}, {},
       PaidRoundKind::failure_new_attempt, "challenge_expired"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEnvironment env;
    for (const PaidPostResult& a : row.challenge) env.answer(kPaidChallengePath, a);
    for (const PaidPostResult& a : row.evidence) env.answer(kPaidEvidencePath, a);
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.outcome.code, row.code);
    EXPECT_EQ(got.pending.has_value(), row.keeps_submission);
    // A row without evidence answers describes a round that ends at the challenge. Without this
    // check, a stray evidence post would only show up as a network error.
    if (row.evidence.empty()) {
      EXPECT_EQ(env.posts_to(kPaidEvidencePath), 0u);
    }
  }
}

// One millisecond past the fake's clock is enough, the other side of the boundary row in
// ClassifiesFailures. The clock is read exactly once, and only because the challenge is marked as
// replayed.
TEST(PaidRound, ReplayedChallengeStillValidIsUsed) {
  FakeEnvironment env;
  env.answer(kPaidChallengePath, bytes_of(challenge_body(true, "2023-11-14T22:13:20.001Z")));
  env.answer(kPaidEvidencePath, bytes_of(receipt_body()));
  EXPECT_EQ(run(env).kind, PaidRoundKind::decision);
  EXPECT_EQ(std::count(env.log.begin(), env.log.end(), "now_ms"), 1);
}

// An unavailable gate is treated like direct: not knowing the route is no reason to skip the
// lookup. Only vpn skips it, and the outcome then says skipped_route_vpn so that the skip can be
// told from a lookup that failed.
TEST(PaidRound, LookupRunsUnlessTheRouteIsVpn) {
  for (const RouteGate gate : {RouteGate::direct, RouteGate::unavailable, RouteGate::vpn}) {
    SCOPED_TRACE(static_cast<int>(gate));
    FakeEnvironment env;
    env.gate = gate;
    env.answer(kPaidChallengePath, bytes_of(challenge_body()));
    env.answer(kPaidEvidencePath, bytes_of(receipt_body()));
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, PaidRoundKind::decision);
    EXPECT_EQ(env.looked_up.size(), gate == RouteGate::vpn ? 0u : 1u);
    EXPECT_EQ(got.outcome.lookup_status,
              gate == RouteGate::vpn ? LookupStatus::skipped_route_vpn : LookupStatus::unavailable);
    EXPECT_EQ(got.outcome.route_gate, gate);
  }
}

// A body that cannot be built is final and is not sent. The code tells which of the two bodies
// failed.
TEST(PaidRound, BuildFailuresHaveFixedCodes) {
  {
    SCOPED_TRACE("bad installation ID");
    FakeEnvironment env;
    const PaidRoundResult got = run(env, {}, std::nullopt, "ins_bad");
    EXPECT_EQ(got.kind, PaidRoundKind::failure_final);
    EXPECT_EQ(got.outcome.code, "challenge_request_failed");
    EXPECT_TRUE(env.posts.empty());
  }
  {
    SCOPED_TRACE("device signals beyond safe integers");
    FakeEnvironment env;
    // 2^60 lies above 2^53 - 1, the largest integer up to which a double holds every integer
    // exactly. The challenge still goes out, since device signals matter only for the evidence.
    env.signals.schema_version = std::int64_t{1} << 60;
    env.answer(kPaidChallengePath, bytes_of(challenge_body()));
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, PaidRoundKind::failure_final);
    EXPECT_EQ(got.outcome.code, "evidence_submission_failed");
    EXPECT_EQ(env.posts_to(kPaidEvidencePath), 0u);
  }
}

// The local test mode fills the evidence by itself, with its own status and a token with a fixed
// prefix. Since tpm_provider is not asked for, a real TPM could not influence the result.
TEST(PaidRound, LocalTestTpmCallsNoAttestor) {
  FakeEnvironment env;
  env.local = LocalTestTpm::local_test_virtual;
  env.answer(kPaidChallengePath, bytes_of(challenge_body()));
  env.answer(kPaidEvidencePath, bytes_of(receipt_body()));
  const PaidRoundResult got = run(env);
  EXPECT_EQ(got.kind, PaidRoundKind::decision);
  EXPECT_EQ(std::count(env.log.begin(), env.log.end(), "tpm_provider"), 0);
  ASSERT_EQ(env.posts_to(kPaidEvidencePath), 1u);
  EXPECT_NE(env.posts.back().second.find(R"("status":"local_test")"), std::string::npos);
  EXPECT_NE(env.posts.back().second.find("local-test-tpm-attestation-v1."), std::string::npos);
}

// A prepared attestation key is recorded on every way out, so the document's
// binding always matches the key in the TPM.
TEST(PaidRound, KeyBindingChanges) {
  const Bytes created{9, 9, 9};
  // Describes a TPM 2.0 with no attestation key yet, so preparing the round creates one and
  // returns the bytes in created. The cases differ only in the activation callback; the first two
  // do not reach activation and pass nullptr.
  const auto tpm = [&](std::function<Checked<Bytes, TpmStatus>(ByteView)> activate) {
    return testing::AttestorScript{.version = TpmPresence::tpm20,
                                   .privileged = true,
                                   .key_in_tpm = true,
                                   .ek_public = Bytes{1, 2, 3},
                                   .attestation_key_exists = false,
                                   .created_attestation_key = created,
                                   .activate = std::move(activate)};
  };
  {
    SCOPED_TRACE("AK created, then cancelled");
    FakeEnvironment env;
    env.attestor = testing::ScriptedAttestor(tpm(nullptr));
    // The first checkpoint comes after the key is prepared and before any post. The key already
    // exists by then, so even a cancelled round must report the replacement.
    env.cancel_at = 1;
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, PaidRoundKind::cancelled);
    EXPECT_EQ(got.binding, (KeyBindingChange{KeyBindingChange::Kind::replace, created}));
  }
  {
    SCOPED_TRACE("AK created, challenge refused");
    FakeEnvironment env;
    env.attestor = testing::ScriptedAttestor(tpm(nullptr));
    env.answer(kPaidChallengePath, http_failure(400, "bad_request"));
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, PaidRoundKind::failure_final);
    EXPECT_EQ(got.binding, (KeyBindingChange{KeyBindingChange::Kind::replace, created}));
    ASSERT_EQ(env.posts.size(), 1u);
    // The opening brace in the pattern matters: it proves that the field holds an object and not
    // null.
    EXPECT_NE(env.posts[0].second.find(R"("tpm_activation":{)"), std::string::npos);
  }
  {
    SCOPED_TRACE("activation fails");
    FakeEnvironment env;
    // The challenge carries an activation, so the callback runs and fails. The round still reaches
    // a decision, with evidence that reports tpm_error. The binding becomes clear, not replace,
    // although a key was created in this same round: a key that failed to activate is not kept.
    env.attestor = testing::ScriptedAttestor(tpm([](ByteView) -> Checked<Bytes, TpmStatus> { return TpmStatus{0x80280400}; }));
    env.answer(kPaidChallengePath, bytes_of(challenge_body(false, "2030-01-02T03:04:05Z", {{"id_activation", "AAEC"}})));
    env.answer(kPaidEvidencePath, bytes_of(receipt_body()));
    const PaidRoundResult got = run(env);
    EXPECT_EQ(got.kind, PaidRoundKind::decision);
    EXPECT_EQ(got.binding.kind, KeyBindingChange::Kind::clear);
    ASSERT_TRUE(got.tpm_failure);
    EXPECT_EQ(display_tpm_stage(*got.tpm_failure), "activate:0x80280400");
    EXPECT_NE(env.posts.back().second.find(R"("status":"tpm_error")"), std::string::npos);
  }
}

}  // namespace
}  // namespace mivo
