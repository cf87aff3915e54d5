// The paid step against the paid back end's routes: bodies checked member by
// member, digests recomputed with the independent canonical writer, and the
// attestation checked by its status.
#include <gtest/gtest.h>

#include <functional>

#include "mivo/core/paid/store/paid_store.h"
#include "mivo/core/runtime/paid/paid_round.h"
#include "mivo/core/runtime/paid/paid_step.h"
#include "mivo/core/runtime/paid/paid_test_bench.h"
#include "mivo/testing/backend/paid_backend.h"

namespace mivo {
namespace {

using paid_testing::kInstallationId;
using paid_testing::PaidBench;
using testing::PaidBackend;
using testing::PaidFault;

const std::string kConversionId = "01234567-89ab-4def-8123-456789abcdef";
const std::string kPayable = "first_open_ip_purchase";

// Joins the worker bench to the scripted paid back end. The member order matters: paid is built
// from b.backend, so b must be declared first, and it is then also destroyed last. The clock
// callback holds this, so an instance has to stay where it was built.
struct EndToEnd {
  explicit EndToEnd(std::optional<PaidOverrides> overrides = std::nullopt) : b(std::move(overrides)) {
    paid.set_installation_point(kInstallationId, b.c.installation->public_point);
    // The back end reads the bench's clock, so one advance() moves both sides together.
    paid.set_clock([this] { return static_cast<std::int64_t>(b.clock->now().wall_ms); });
    b.touch_paid();
    b.turn_on();
  }
  // Reads what the step has stored, not its in-memory state. EXPECT does not stop the test, so
  // value_or gives an empty document instead of dereferencing a missing one.
  PaidEvidenceDocument document() {
    PaidLoad load = paid_evidence_read(*b.store);
    EXPECT_EQ(load.kind, PaidLoadKind::document);
    return load.document.value_or(PaidEvidenceDocument{});
  }
  // Runs the step at most once, and only if a timer is set and has been reached. It never moves
  // the clock, so surplus calls do nothing and a test can make more calls than there are steps
  // due.
  void run_due() {
    if (b.c.paid_evidence_timer && *b.c.paid_evidence_timer <= b.now()) b.run();
  }
  PaidBench b;
  PaidBackend paid{b.backend};
};

TEST(PaidEndToEnd, InstallSubjectIsVerifiedAndDecided) {
  EndToEnd e;
  e.run_due();  // the document and the first fetch
  EXPECT_EQ(e.b.posts(kPaidPendingConversionsPath), 1u);
  const std::string first_key = e.document().subjects[0].attempt_key;
  // Scripted before the round runs, since it applies to the next decision; the later round gets
  // the back end's default answer.
  e.paid.decide_next({.state = "pending"});
  e.run_due();  // the install round
  ASSERT_EQ(e.paid.evidence().size(), 1u);
  EXPECT_EQ(e.paid.evidence()[0].problem, "");
  EXPECT_EQ(e.paid.evidence()[0].attestation_status, "unsupported");
  // The streamed front() is evaluated only when the expectation fails, and then the list is not
  // empty.
  EXPECT_TRUE(e.paid.problems().empty()) << e.paid.problems().front();
  EXPECT_NE(e.document().subjects[0].attempt_key, first_key);  // "pending" draws a new one
  EXPECT_EQ(e.b.status()->subjects[0].decision_state, "pending");

  e.run_due();  // nothing due for 60 s
  EXPECT_EQ(e.b.c.paid_evidence_timer, e.b.now() + 60'000);
  // Advancing by exactly the delay makes the timer equal to now, which run_due counts as due.
  e.b.clock->advance(60'000);
  e.run_due();  // the next round, under the new attempt key: a new challenge
  // One challenge for each round: the new attempt key did not get the first challenge back.
  EXPECT_EQ(e.paid.challenges_made(), 2u);
  EXPECT_EQ(e.document().subjects[0].phase, SubjectPhase::decided);
  e.run_due();
  // With its only subject decided, the worker has nothing left to schedule.
  EXPECT_FALSE(e.b.c.paid_evidence_timer);
  for (const testing::BackendRequest& r : e.b.backend.requests()) EXPECT_TRUE(r.verified()) << r.path;
}

TEST(PaidEndToEnd, LocalTestFormOverVpnSkipsTheLookup) {
  EndToEnd e(PaidOverrides{.route_gate = RouteGate::vpn, .tpm_attestation = LocalTestTpm::local_test_trusted});
  // A provider is on offer, so the empty look-up list below comes from the VPN route and not from
  // a lack of providers.
  e.paid.set_providers(nlohmann::json::array(
      {nlohmann::json{{"provider", "ip_api_free_v1"}, {"endpoint", "https://lookup-one.test/json"}, {"api_key", nullptr}}}));
  e.run_due();
  e.run_due();
  ASSERT_EQ(e.paid.evidence().size(), 1u);
  EXPECT_EQ(e.paid.evidence()[0].problem, "");
  EXPECT_EQ(e.paid.evidence()[0].attestation_status, "local_test");
  EXPECT_EQ(e.paid.evidence()[0].evidence["ip_lookup"]["status"], "skipped_route_vpn");
  EXPECT_TRUE(e.b.lookup->requests().empty());
  EXPECT_EQ(e.b.status()->debug_overrides, "active");
}

TEST(PaidEndToEnd, ConversionSubjectGetsItsOwnRound) {
  EndToEnd e;
  // Set before the first step, because that step does the fetch.
  e.paid.set_pending_conversions({{kConversionId, kPayable}});
  e.run_due();  // fetch: a conversion subject joins the install subject
  ASSERT_EQ(e.document().subjects.size(), 2u);
  EXPECT_EQ(e.document().subjects[1].purpose, SubjectPurpose::conversion);
  // Two subjects need a round each; the calls beyond those find no due timer and change nothing.
  for (int i = 0; i < 4; ++i) e.run_due();
  EXPECT_EQ(e.paid.evidence().size(), 2u);
  for (const Subject& s : e.document().subjects) EXPECT_EQ(s.phase, SubjectPhase::decided);
  const std::vector<testing::PaidEvidenceRecord> records = e.paid.evidence();
  // The install round went first, so the conversion is record 1, and its subject_id is the
  // conversion's id instead of the installation's.
  EXPECT_EQ(records[1].evidence["purpose"], "conversion");
  EXPECT_EQ(records[1].evidence["subject_id"], kConversionId);
}

TEST(PaidEndToEnd, ScriptedAnswersReachTheSubject) {
  struct Row {
    const char* name;
    std::string_view route;
    PaidFault fault;
    SubjectPhase phase;
    std::optional<std::string> failure_code;
  };
  // Malformed challenge answers fail the subject for good with "invalid_response". A conflict on
  // the evidence route leaves it active with a code noted, and an already decided subject ends
  // without any code.
  const std::vector<Row> rows = {
      {"subject decided", testing::kPaidChallengeRoute, PaidFault::subject_decided, SubjectPhase::decided, std::nullopt},
      {"extra member", testing::kPaidChallengeRoute, PaidFault::extra_member, SubjectPhase::failed, "invalid_response"},
      {"missing activation", testing::kPaidChallengeRoute, PaidFault::missing_activation, SubjectPhase::failed,
       "invalid_response"},
      {"bad nonce", testing::kPaidChallengeRoute, PaidFault::bad_nonce, SubjectPhase::failed, "invalid_response"},
      {"evidence 409", testing::kPaidEvidenceRoute, PaidFault::conflict, SubjectPhase::active, "challenge_consumed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh bench for each row keeps one row's fault and stored subject out of the next.
    EndToEnd e;
    e.run_due();  // fetch
    // Placed between the fetch and the round, so the fault meets the first request the round sends
    // to that route.
    e.paid.fault_next(row.route, row.fault);
    e.run_due();
    const Subject s = e.document().subjects[0];
    EXPECT_EQ(s.phase, row.phase);
    EXPECT_EQ(s.failure_code, row.failure_code);
  }
}

TEST(PaidEndToEnd, DisabledFetchEndsTheGeneration) {
  EndToEnd e;
  e.paid.fault_next(testing::kPendingConversionsRoute, PaidFault::disabled);
  e.run_due();
  // The fetch counts as done for this generation although it was answered "disabled", and the
  // feature itself stays on.
  EXPECT_EQ(e.b.state().fetched_generation, e.b.state().wanted_generation);
  EXPECT_TRUE(e.b.state().on);
}

// The back end checks what it verifies: a changed digest, a changed evidence
// member or a certified claim without TPM parts is refused; the same body sent
// again is answered as a replay.
TEST(PaidBackendRoutes, EvidenceChecks) {
  EndToEnd e;
  e.paid.decide_next({.state = "pending"});
  e.run_due();
  e.run_due();
  testing::BackendRequest sent;
  // Keeps the last evidence request, exactly as the worker sent it, as the base for the replay and
  // for every changed copy.
  for (const testing::BackendRequest& r : e.b.backend.requests())
    if (r.path == testing::kPaidEvidenceRoute) sent = r;
  ASSERT_FALSE(sent.body.empty());

  // Handed straight to the back end's handler, with no worker step in between.
  const testing::BackendReply again = e.paid.answer_evidence(sent);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(again.body)["replayed"], true);

  const std::vector<std::pair<const char*, std::function<void(nlohmann::ordered_json&)>>> tampered = {
      {"digest", [](nlohmann::ordered_json& j) {
         std::string d = j["evidence_digest"];
         // Swapping the first character for a different one always changes the digest and keeps
         // its length: "Abc" becomes "Bbc", "xbc" becomes "Abc".
         d[0] = d[0] == 'A' ? 'B' : 'A';
         j["evidence_digest"] = d;
       }},
      {"evidence member", [](nlohmann::ordered_json& j) { j["evidence"]["platform"] = "linux"; }},
      {"certified without parts", [](nlohmann::ordered_json& j) { j["tpm_attestation"]["status"] = "certified"; }},
      {"status with a local form", [](nlohmann::ordered_json& j) { j["tpm_attestation"]["local_test"] = "x"; }},
  };
  for (const auto& [name, change] : tampered) {
    SCOPED_TRACE(name);
    // ordered_json keeps the members in the order they were sent, where plain nlohmann::json would
    // sort them, so the row's change is the only difference in content.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(sent.body);
    change(body);
    testing::BackendRequest changed = sent;
    changed.body = body.dump();
    // The rows share one back end and its problem list keeps growing, so each row compares with
    // the count just before it.
    const std::size_t problems = e.paid.problems().size();
    EXPECT_EQ(e.paid.answer_evidence(changed).status, 400u);
    EXPECT_EQ(e.paid.problems().size(), problems + 1);
  }
}

// Replays: a challenge per idempotency key, and a resent evidence body.
TEST(PaidBackendRoutes, Idempotent) {
  // Uses the bare bench because the handlers are called directly and no worker step runs.
  PaidBench b;
  PaidBackend paid{b.backend};
  testing::BackendRequest request;
  request.method = "POST";
  request.path = std::string(testing::kPaidChallengeRoute);
  request.headers = {{"x-referral-installation-id", kInstallationId}};
  request.body = R"({"installation_id":")" + kInstallationId + R"(","idempotency_key":"k-1","purpose":"install",)" +
                 R"("subject_id":")" + kInstallationId + R"("})";
  const testing::BackendReply first = paid.answer_challenge(request);
  b.clock->advance(5'000);
  const testing::BackendReply second = paid.answer_challenge(request);
  // ASSERT, because the members compared below exist only if the challenge was created.
  ASSERT_EQ(first.status, 201u);
  const nlohmann::json a = nlohmann::json::parse(first.body);
  const nlohmann::json r = nlohmann::json::parse(second.body);
  EXPECT_EQ(a["replayed"], false);
  EXPECT_EQ(r["replayed"], true);
  // The same id and expiry show that the second answer repeats the first challenge instead of
  // issuing a new one.
  EXPECT_EQ(a["challenge_id"], r["challenge_id"]);
  EXPECT_EQ(a["expires_at"], r["expires_at"]);
  EXPECT_EQ(a["nonce"].get<std::string>().size(), 43u);

  // Members out of order are refused.
  request.body = R"({"idempotency_key":"k-2","installation_id":")" + kInstallationId +
                 R"(","purpose":"install","subject_id":")" + kInstallationId + R"("})";
  // The new key "k-2" keeps this from counting as a replay of "k-1"; the body differs otherwise
  // only in that idempotency_key comes before installation_id.
  EXPECT_EQ(paid.answer_challenge(request).status, 400u);
}

}  // namespace
}  // namespace mivo
