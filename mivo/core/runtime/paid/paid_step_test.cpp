/*
 * Drives the paid step run by run against a scripted back end and checks what each run leaves
 * behind: the stored document, the step's state, the worker's timer, the published status and the
 * requests sent. A test usually stores a document, writes the paid touch, turns the step on,
 * queues answers and then runs. A run has one exchange to spend and an owed fetch takes it first,
 * so tests that want a round set fetched_generation equal to wanted_generation beforehand. Answers
 * are used up in order and a paid route without one gives 503, so a forgotten answer shows as a
 * failed exchange.
 */
#include "mivo/core/runtime/paid/paid_step.h"
#include "mivo/core/runtime/paid/tpm_test_answers.h"

#include <gtest/gtest.h>

#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/schedule/attempt_key.h"
#include "mivo/core/paid/store/paid_document.h"
#include "mivo/core/paid/store/paid_store.h"
#include "mivo/core/runtime/paid/paid_round.h"
#include "mivo/core/runtime/paid/paid_test_bench.h"

namespace mivo {
namespace {

using paid_testing::kInstallationId;
using paid_testing::PaidBench;
using paid_testing::read_public_ok;

// Serves both as the subject_id in the scripted answer and as the subject of a conversion placed
// in the document by hand.
const std::string kConversionId = "01234567-89ab-4def-8123-456789abcdef";
const std::string kPayable = "first_open_ip_purchase";

// The expiry lies years after the bench's wall clock of 2023, so the challenge stays valid when a
// test moves the clock on. With no look-up providers and no TPM activation, a round needs nothing
// beyond the challenge and evidence posts.
std::string challenge_json() {
  return JsonValue{{"challenge_id", "pch_0123456789abcdef0123456789abcdef"},
                   {"nonce", std::string(43, 'N')},
                   {"observed_ip", "192.0.2.7"},
                   {"ip_lookup_providers", JsonValue::array({})},
                   {"expires_at", "2030-01-02T03:04:05Z"},
                   {"replayed", false},
                   {"tpm_activation", nullptr}}
      .dump();
}

// recollect_after stays null, so the back end names no time for the next round and the wait after
// "pending" is the step's own.
std::string receipt_json(std::string state) {
  return JsonValue{{"evidence_id", "pev_0123456789abcdef0123456789abcdef"},
                   {"decision_state", std::move(state)},
                   {"recollect_after", nullptr},
                   {"replayed", false}}
      .dump();
}

// With false the fetch succeeds and settles its generation without adding a subject, which is a
// different outcome from a failed fetch.
std::string conversions_json(bool one) {
  JsonValue list = JsonValue::array({});
  if (one) list = JsonValue::array({JsonValue{{"subject_id", kConversionId}, {"event_name", kPayable}}});
  return JsonValue{{"conversions", std::move(list)}}.dump();
}

// A document of the bench's installation with its install subject created now.
PaidEvidenceDocument bound_document(PaidBench& b) {
  PaidEvidenceDocument d;
  // The identity fields are copied from the live installation because the thumbprint depends on
  // the key the bench has just made.
  d.bootstrap_generation = b.c.installation->bootstrap_generation;
  d.key_thumbprint = b.c.installation->key_thumbprint;
  d.installation_id = kInstallationId;
  // Created at kWall, the clock's starting reading, so the subject is due on the first run unless
  // a test sets not_before or another phase.
  d.subjects.push_back(*paid_new_subject(SubjectPurpose::install, kInstallationId, std::nullopt,
                                         static_cast<std::int64_t>(paid_testing::kWall),
                                         paid_new_attempt_key(*b.crypto, SubjectPurpose::install)));
  return d;
}

// Call it on a document from bound_document: the conversion then lands at index 1, behind the
// install subject, and the tests address it by that index. The event name goes into the document's
// own list as well as into the subject.
void add_conversion(PaidBench& b, PaidEvidenceDocument& d) {
  d.conversion_event_names.push_back(kPayable);
  d.subjects.push_back(*paid_new_subject(SubjectPurpose::conversion, kConversionId, kPayable,
                                         static_cast<std::int64_t>(paid_testing::kWall),
                                         paid_new_attempt_key(*b.crypto, SubjectPurpose::conversion)));
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but carries
// on.
void store(PaidBench& b, const PaidEvidenceDocument& d) { ASSERT_TRUE(paid_evidence_write(*b.store, d).ok()); }

// Reads the store and not the step's in-memory copy, so a check through it also proves that the
// run saved its change. If no document loads, the test fails and an empty one is returned.
PaidEvidenceDocument stored_evidence(PaidBench& b) {
  PaidLoad load = paid_evidence_read(*b.store);
  EXPECT_EQ(load.kind, PaidLoadKind::document);
  return load.document.value_or(PaidEvidenceDocument{});
}

TEST(PaidStep, FetchBackoff) {
  // Traced: n = 1 gives 30 s, n = 4 gives 30 s shifted by 3 = 240 s, n = 5 gives 480 s, cut to 300
  // s. From n = 6 on the shift stays at 4, so a long run of failures cannot overflow it.
  const std::uint64_t want[] = {30'000, 60'000, 120'000, 240'000, 300'000, 300'000, 300'000};
  for (std::uint32_t n = 1; n <= 7; ++n) EXPECT_EQ(paid_fetch_backoff_ms(n), want[n - 1]) << n;
}

// The install subject from start to decision: the first run makes the
// document and fetches, the next runs the round; "pending" waits 60 s under a
// new attempt key, "decided" ends the subject.
TEST(PaidStep, InstallSubjectFromStartToDecision) {
  PaidBench b;
  b.touch_paid();
  b.turn_on();
  // No document is stored yet and generation 1 has not been fetched, so this run both creates the
  // document and owes a fetch.
  b.reply(kPaidPendingConversionsPath, 200, conversions_json(false));
  b.run();
  EXPECT_EQ(b.posts(kPaidPendingConversionsPath), 1u);
  // The new install subject is already due, but the fetch has used the run's one exchange. The
  // timer is therefore left at the present moment, and the round follows in the next run.
  EXPECT_EQ(b.posts(kPaidChallengePath), 0u);
  ASSERT_EQ(stored_evidence(b).subjects.size(), 1u);
  EXPECT_EQ(b.c.paid_evidence_timer, b.now());
  ASSERT_TRUE(b.status());
  EXPECT_TRUE(b.status()->active);
  ASSERT_EQ(b.status()->subjects.size(), 1u);
  EXPECT_EQ(b.status()->subjects[0].decision_state, std::nullopt);

  // Read before the round, because a "pending" receipt replaces the attempt key in the stored
  // document.
  const std::string first_key = stored_evidence(b).subjects[0].attempt_key;
  // This challenge is answered with 201 and the later one with 200; the step has to accept both.
  b.reply(kPaidChallengePath, 201, challenge_json());
  b.reply(kPaidEvidencePath, 200, receipt_json("pending"));
  b.run();
  EXPECT_EQ(b.posts(kPaidChallengePath), 1u);
  EXPECT_EQ(b.posts(kPaidEvidencePath), 1u);
  // The recorded requests span both runs, so this covers the fetch as well as the round's two
  // posts.
  for (const testing::BackendRequest& r : b.backend.requests()) EXPECT_TRUE(r.verified()) << r.path;
  EXPECT_NE(stored_evidence(b).subjects[0].attempt_key, first_key);
  EXPECT_EQ(b.status()->subjects[0].decision_state, "pending");

  b.run();  // nothing due: wait for the subject's next round
  EXPECT_EQ(b.c.paid_evidence_timer, b.now() + 60'000);
  EXPECT_EQ(b.posts(kPaidChallengePath), 1u);

  // Lands exactly on the due moment: a subject whose wait ends now is due, not one tick later.
  b.clock->advance(60'000);
  b.reply(kPaidChallengePath, 200, challenge_json());
  b.reply(kPaidEvidencePath, 200, receipt_json("decided"));
  b.run();
  EXPECT_EQ(stored_evidence(b).subjects[0].phase, SubjectPhase::decided);
  // The timer is worked out by a further run, which finds no active subject and no fetch owed and
  // so clears it.
  b.run();
  EXPECT_FALSE(b.c.paid_evidence_timer);
  EXPECT_EQ(b.posts(kPaidChallengePath), 2u);
}

TEST(PaidStep, ModuleOffRunPublishesNothing) {
  PaidBench b;
  b.touch_paid();
  b.turn_on();
  const std::optional<PaidEvidenceStatus> before = b.status();
  // Only the configuration loses the paid module. The step was turned on and never told otherwise,
  // so the run has to notice this from the configuration.
  b.configure({"sdk"});
  b.run();
  EXPECT_FALSE(b.c.paid_evidence_timer);
  // The status published when the step was turned on stays as it was; the run clears the timer but
  // neither publishes nor creates a document.
  EXPECT_EQ(b.status(), before);
  EXPECT_TRUE(b.backend.requests().empty());
  EXPECT_EQ(b.store->document("paid_evidence"), std::nullopt);
}

// With nothing due, failed fetches wait 30 s, 60 s, 120 s, 240 s, then 300 s.
TEST(PaidStep, FetchFailuresBackOff) {
  PaidBench b;
  PaidEvidenceDocument d = bound_document(b);
  // A decided subject is never due for a round, so the fetch alone decides what each run does and
  // where the timer goes.
  d.subjects[0].phase = SubjectPhase::decided;
  store(b, d);
  b.touch_paid();
  b.turn_on();
  // The failure count carries over from pass to pass, which is why one bench serves the whole
  // list: the fifth failure reaches the 300 s limit and the sixth stays there.
  for (const std::uint64_t wait : {30'000u, 60'000u, 120'000u, 240'000u, 300'000u, 300'000u}) {
    SCOPED_TRACE(wait);
    const std::size_t before = b.posts(kPaidPendingConversionsPath);
    b.run();  // the fetch fails with 503
    EXPECT_EQ(b.posts(kPaidPendingConversionsPath), before + 1);
    EXPECT_EQ(b.state().fetch_retry_at, b.now() + wait);
    b.run();  // nothing due: the timer is the retry
    EXPECT_EQ(b.c.paid_evidence_timer, b.now() + wait);
    // Moves to the retry moment itself. The next pass expects one more post, so the retry has to
    // count as due at equality.
    b.clock->advance(wait);
  }
}

TEST(PaidStep, FetchOutcomes) {
  // want_fetched is 1 when the answer settles the first generation and 0 when the fetch is still
  // owed. want_subjects includes the install subject that the same run creates, so 1 means no
  // conversion was added.
  struct Row {
    const char* name;
    std::uint32_t status;
    std::string body;
    std::uint64_t want_fetched;
    std::uint32_t want_failures;
    std::size_t want_subjects;
  };
  // A 403 counts as an answer only with the error paid_attribution_disabled: the generation is
  // settled and nothing is retried. Another 403, or a 200 whose body has an unknown member, counts
  // as a failure and leaves the fetch owed.
  const std::vector<Row> rows = {
      {"one conversion", 200, conversions_json(true), 1, 0, 2},
      {"403 paid_attribution_disabled", 403, R"({"error":"paid_attribution_disabled"})", 1, 0, 1},
      {"403 other", 403, R"({"error":"forbidden"})", 0, 1, 1},
      {"answer does not read", 200, R"({"conversions":[],"extra":1})", 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PaidBench b;
    b.touch_paid();
    b.turn_on();
    b.reply(kPaidPendingConversionsPath, row.status, row.body);
    b.run();
    EXPECT_EQ(b.state().fetched_generation, row.want_fetched);
    EXPECT_EQ(b.state().fetch_failures, row.want_failures);
    EXPECT_EQ(stored_evidence(b).subjects.size(), row.want_subjects);
    // No fetch outcome turns the step off or sets a failure code; that is kept for storage
    // failures, so a bad answer only delays the next fetch.
    EXPECT_TRUE(b.state().on);
    EXPECT_FALSE(b.state().failure_code);
  }
}

TEST(PaidStep, ClosedConversionWindowFetchesNothing) {
  PaidBench b;
  PaidEvidenceDocument d = bound_document(b);
  d.subjects[0].phase = SubjectPhase::decided;
  // The expiry equals kWall to the second, which tests the boundary: the window is closed at the
  // moment of expiry, not only after it.
  d.paid_touch = PaidTouchRecord{.payable_event_names = {kPayable},
                                 .conversion_window_expires_at = "2023-11-14T22:13:20Z"};  // exactly now
  store(b, d);
  b.touch_paid();
  b.turn_on();
  b.run();
  // Generation 1 is still unfetched here, yet a closed window keeps the fetch from being sent and
  // from holding the timer.
  EXPECT_TRUE(b.backend.requests().empty());
  EXPECT_FALSE(b.c.paid_evidence_timer);
}

TEST(PaidStep, SubjectWithStoredSubmissionGoesFirst) {
  PaidBench b;
  PaidEvidenceDocument d = bound_document(b);
  add_conversion(b, d);
  store(b, d);
  b.touch_paid();
  b.turn_on();
  b.state().fetched_generation = b.state().wanted_generation;  // no fetch owed
  // Both subjects are due and the install subject stands first in the list. The submission belongs
  // to the conversion through its attempt key, and that moves the conversion ahead.
  b.state().submissions.push_back(PendingSubmission{.attempt_key = d.subjects[1].attempt_key,
                                                    .body = R"({"stored":true})",
                                                    .route_gate = RouteGate::direct,
                                                    .lookup_status = LookupStatus::ok});
  b.reply(kPaidEvidencePath, 200, receipt_json("decided"));
  b.run();
  // A stored body is sent again byte for byte without a new challenge, so the evidence post is the
  // round's only request.
  EXPECT_EQ(b.posts(kPaidChallengePath), 0u);
  ASSERT_EQ(b.posts(kPaidEvidencePath), 1u);
  EXPECT_EQ(b.backend.requests().back().body, R"({"stored":true})");
  EXPECT_EQ(stored_evidence(b).subjects[1].phase, SubjectPhase::decided);
  EXPECT_EQ(stored_evidence(b).subjects[0].phase, SubjectPhase::active);
  // The receipt settles the submission, so it is dropped and cannot be sent a second time.
  EXPECT_TRUE(b.state().submissions.empty());
}

TEST(PaidStep, TimerForTheNextDueSubject) {
  PaidBench b;
  PaidEvidenceDocument d = bound_document(b);
  // not_before is wall time while the timer is monotonic. 22:14:20 is 60 s after kWall, so the
  // timer has to be the present monotonic reading plus 60,000.
  d.subjects[0].not_before = "2023-11-14T22:14:20Z";  // one minute ahead
  store(b, d);
  b.touch_paid();
  b.turn_on();
  b.state().fetched_generation = b.state().wanted_generation;
  b.run();
  EXPECT_EQ(b.c.paid_evidence_timer, b.now() + 60'000);
  // A fetch owed whose retry comes first wins.
  b.state().wanted_generation = 2;
  // Generation 2 is owed against 1 fetched, and only this retry moment keeps the fetch from going
  // out in the run. The timer takes the earlier of 30 s for the fetch and 60 s for the subject.
  b.state().fetch_retry_at = b.now() + 30'000;
  b.run();
  EXPECT_EQ(b.c.paid_evidence_timer, b.now() + 30'000);
  EXPECT_TRUE(b.backend.requests().empty());
}

// A cancelled re-send changes no subject and keeps the body for later.
TEST(PaidStep, CancelledRoundKeepsTheSubmission) {
  PaidBench b;
  PaidEvidenceDocument d = bound_document(b);
  store(b, d);
  b.touch_paid();
  b.turn_on();
  b.state().fetched_generation = b.state().wanted_generation;
  const PendingSubmission kept{.attempt_key = d.subjects[0].attempt_key, .body = R"({"kept":1})"};
  b.state().submissions.push_back(kept);
  {
    // The command queue is shared state and needs this lock. The inner scope releases it before
    // the run, which takes the same lock itself when it publishes.
    std::lock_guard lock(b.c.shared->state_lock);
    // A waiting command is what cancels the round, before the stored body is sent.
    b.c.shared->state.commands.push_back(QueuedCommand{.kind = CommandKind::redeem_referral_code});
  }
  b.run();
  EXPECT_TRUE(b.backend.requests().empty());
  EXPECT_EQ(b.state().submissions, std::vector<PendingSubmission>{kept});
  // The whole document is compared, so the attempt key must be unchanged too; the kept submission
  // is matched to its subject by that key.
  EXPECT_EQ(stored_evidence(b), d);
  {
    std::lock_guard lock(b.c.shared->state_lock);
    // The bench runs only the paid step and nothing takes commands off the queue, so the test has
    // to empty it before the round can go through.
    b.c.shared->state.commands.clear();
  }
  b.reply(kPaidEvidencePath, 200, receipt_json("pending"));
  b.run();
  ASSERT_EQ(b.posts(kPaidEvidencePath), 1u);
  EXPECT_EQ(b.backend.requests().back().body, kept.body);
}

// A storage failure becomes the standing failure code: nothing runs until the
// next configuration turns the step on again.
TEST(PaidStep, StorageFailuresStopTheStep) {
  struct Row {
    const char* name;
    std::function<void(PaidBench&)> inject;
    std::string code;
  };
  // A document with a higher schema version and one that does not parse get codes of their own; a
  // failed store read and an unusable wall clock share the general one.
  const std::vector<Row> rows = {
      {"newer schema", [](PaidBench& b) { ASSERT_TRUE(b.store->write("paid_evidence", as_bytes(R"({"schema_version":2})")).ok()); },
       "paid_evidence_newer_schema"},
      {"unreadable", [](PaidBench& b) { ASSERT_TRUE(b.store->write("paid_evidence", as_bytes("{]")).ok()); },
       "paid_evidence_unreadable"},
      {"store read fails",
       [](PaidBench& b) { b.store->fail(testing::StoreOp::read, "paid_evidence", 0, StoreError{StoreErrorKind::io, 5}); },
       "paid_evidence_failed"},
      {"wall clock in the year 10000", [](PaidBench& b) { b.clock->set_wall(253'402'300'800'000); },
       "paid_evidence_failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PaidBench b;
    b.touch_paid();
    // Injected after the paid touch is written and before the step is turned on, so the fault
    // meets the step's first run and not the setup.
    row.inject(b);
    b.turn_on();
    // The bench's configuration has deadlines an hour after kWall. With the wall clock moved to
    // the year 10000 they would have passed and the module would count as off, so the
    // configuration is made again from the new readings.
    if (std::string(row.name) == "wall clock in the year 10000") b.configure({"sdk", "paid_attribution"});
    b.run();
    EXPECT_EQ(b.state().failure_code, row.code);
    EXPECT_FALSE(b.c.paid_evidence_timer);
    ASSERT_TRUE(b.status());
    EXPECT_FALSE(b.status()->active);
    EXPECT_EQ(b.status()->last_failure_code, row.code);
    // A standing failure code makes this call do nothing, although the step was turned on.
    paid_schedule_now(b.c, *b.step);
    EXPECT_FALSE(b.c.paid_evidence_timer);
    // Sets the timer by hand to show that even a run that does take place sends nothing while the
    // code stands.
    b.c.paid_evidence_timer = b.now();
    b.run();
    EXPECT_TRUE(b.backend.requests().empty());
    // The next configuration application clears the code.
    b.turn_on();
    EXPECT_FALSE(b.state().failure_code);
    EXPECT_TRUE(b.status()->active);
  }
}

TEST(PaidStep, TpmFailureGoesToTheHealthEvent) {
  // The new script is assigned into the existing attestor object. The platform shares that object,
  // so it sees the change; putting another pointer in the bench would not reach it.
  PaidBench b;
  *b.attestor = testing::ScriptedAttestor(
      testing::AttestorScript{.version = TpmPresence::tpm20,
                              .privileged = true,
                              .key_in_tpm = true,
                              .ek_public = Bytes{1, 2, 3},
                              .attestation_key_exists = false,
                              .created_attestation_key = Bytes{9, 9},
                              .platform_key = [] {
                                // The platform key's scripted answers are used in order: reading
                                // the public part succeeds, then certifying fails with status 0.
                                // That status is the source of the zero code in the health text.
                                return Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus>(
                                    std::make_unique<testing::ScriptedPlatformKey>(
                                        TpmKeyReference{{}, 0x81000001}, TpmKeyReference{{}, 0x81000002},
                                        std::vector<Checked<Bytes, TpmStatus>>{read_public_ok(), TpmStatus{0}}));
                              }},
      b.log);
  store(b, bound_document(b));
  b.touch_paid();
  b.turn_on();
  b.state().fetched_generation = b.state().wanted_generation;
  b.reply(kPaidChallengePath, 200, challenge_json());
  b.reply(kPaidEvidencePath, 200, receipt_json("pending"));
  b.run();
  // One failed round gives one health event. The round does not stop there: evidence is still
  // posted, with the TPM error as its status.
  EXPECT_EQ(b.health, std::vector<std::string>{"certify:0x00000000"});
  EXPECT_NE(b.backend.requests().back().body.find(R"("status":"tpm_error")"), std::string::npos);
  // The attestation key made in the round is bound in the document.
  EXPECT_EQ(paid_attestation_key_binding_bytes(stored_evidence(b)), (Bytes{9, 9}));
}

TEST(PaidStep, DeliveredPayableEventsRaiseTheGeneration) {
  PaidBench b;
  PaidEvidenceDocument d = bound_document(b);
  // The touch names one payable event and its window is open until 2030, so whether a fetch is
  // owed depends on the names delivered.
  d.paid_touch = PaidTouchRecord{.payable_event_names = {kPayable}, .conversion_window_expires_at = "2030-01-01T00:00:00Z"};
  d.subjects[0].phase = SubjectPhase::decided;
  store(b, d);
  b.touch_paid();
  b.turn_on();
  b.reply(kPaidPendingConversionsPath, 200, conversions_json(false));
  b.run();  // the first generation's fetch
  // With generation 1 fetched and the subject decided nothing is left to do, so this run clears
  // the timer. A later timer can then come only from the delivered events.
  b.run();
  EXPECT_FALSE(b.c.paid_evidence_timer);

  b.c.seams.paid_events_delivered(b.c, {"app_open"});
  EXPECT_EQ(b.state().wanted_generation, 1u);
  EXPECT_FALSE(b.c.paid_evidence_timer);
  // One payable name in the batch is enough, and the whole batch raises the generation by one,
  // from 1 to 2.
  b.c.seams.paid_events_delivered(b.c, {"app_open", kPayable});
  EXPECT_EQ(b.state().wanted_generation, 2u);
  EXPECT_EQ(b.c.paid_evidence_timer, b.now());
  b.reply(kPaidPendingConversionsPath, 200, conversions_json(true));
  b.run();
  EXPECT_EQ(b.posts(kPaidPendingConversionsPath), 2u);
  EXPECT_EQ(stored_evidence(b).subjects.size(), 2u);
}

TEST(PaidStep, PublicationRows) {
  const PaidOverrides overrides{.route_gate = RouteGate::vpn};
  struct Row {
    const char* name;
    std::optional<PaidOverrides> overrides;
    SdkEnvironment environment;
    bool on;
    std::optional<PaidEvidenceStatus> want;
  };
  // When the step is off, a status is published only if overrides were given, to show whether they
  // are in force. Development keeps them and production ignores them; without overrides the status
  // is absent.
  const std::vector<Row> rows = {
      {"off, no overrides", std::nullopt, SdkEnvironment::development, false, std::nullopt},
      {"off, overrides in force", overrides, SdkEnvironment::development, false,
       PaidEvidenceStatus{.active = false, .debug_overrides = "active"}},
      {"off, overrides ignored", overrides, SdkEnvironment::production, false,
       PaidEvidenceStatus{.active = false, .debug_overrides = "ignored"}},
      {"on, no document", std::nullopt, SdkEnvironment::production, true, PaidEvidenceStatus{.active = true}},
      {"on, overrides in force", overrides, SdkEnvironment::development, true,
       PaidEvidenceStatus{.active = true, .debug_overrides = "active"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PaidBench b(row.overrides, row.environment);
    // Calls the seam directly, with no timer and no run, so the status seen is the one published
    // by the turn itself.
    b.c.seams.paid_reset(b.c, row.on);
    EXPECT_EQ(b.status(), row.want);
  }
}

// An unusable installation key reloads the identity once; the new root has no
// installation ID, so nothing paid is sent again at the same instant.
TEST(PaidStep, KeyLostReloadsOnce) {
  // The lost key is met once by the fetch and once by the evidence round, since either can be the
  // first to need it.
  for (const bool in_round : {false, true}) {
    SCOPED_TRACE(in_round ? "round" : "fetch");
    PaidBench b;
    store(b, bound_document(b));
    b.touch_paid();
    b.turn_on();
    if (in_round) b.state().fetched_generation = b.state().wanted_generation;
    // The bench's identity opens the key again at each request, so the deletion takes effect in
    // the very next run.
    ASSERT_TRUE(b.keys.delete_key().ok());
    b.run();
    EXPECT_EQ(b.resets->reasons, std::vector<RootResetReason>{RootResetReason::key_lost});
    EXPECT_TRUE(b.state().on);  // the reload resets the step's state, not whether it runs
    EXPECT_FALSE(b.state().document);
    EXPECT_TRUE(b.state().submissions.empty());
    EXPECT_EQ(b.state().wanted_generation, 1u);
    ASSERT_TRUE(b.c.installation);
    EXPECT_FALSE(b.c.installation->installation);
    // Follows the timer as the worker would, for as long as it is due at this instant. The limit
    // of three passes ends the loop even if the step keeps making itself due.
    for (int i = 0; i < 3; ++i) {
      if (b.c.paid_evidence_timer && *b.c.paid_evidence_timer <= b.now()) b.run();
    }
    // Forces one more run whatever the timer says. The reset count must stay at one, or a lost key
    // would make the identity reload again and again.
    b.c.paid_evidence_timer = b.now();
    b.run();
    EXPECT_TRUE(b.backend.requests().empty());
    EXPECT_EQ(b.resets->reasons.size(), 1u);
  }
}

// The worker's identity reload resets the paid state through its seam: the
// step stays on, its failure code stays, everything tied to the old
// installation goes.
TEST(PaidStep, IdentityReloadKeepsOnFlagAndFailureCode) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "with a failure code" : "running");
    PaidBench b;
    store(b, bound_document(b));
    b.touch_paid();
    b.turn_on();
    // No run has loaded the document yet, so the in-memory copy is set by hand. The fields below
    // are likewise moved off their starting values, so that each reset can be seen.
    b.state().document = bound_document(b);
    b.state().submissions.push_back(PendingSubmission{.attempt_key = "k"});
    b.state().wanted_generation = 3;
    b.state().fetched_generation = 2;
    b.state().fetch_failures = 1;
    b.state().fetch_retry_at = b.now() + 30'000;
    if (failed) b.state().failure_code = "paid_evidence_failed";
    b.c.paid_evidence_timer = b.now();
    // Goes through the worker and not through paid_state_reset, which also proves that the seam is
    // connected.
    ASSERT_TRUE(worker_reload_identity(b.c, RootResetReason::key_lost, std::nullopt));
    EXPECT_TRUE(b.state().on);
    EXPECT_EQ(b.state().failure_code, failed ? std::optional<std::string>("paid_evidence_failed") : std::nullopt);
    EXPECT_FALSE(b.c.paid_evidence_timer);
    EXPECT_FALSE(b.state().document);
    EXPECT_TRUE(b.state().submissions.empty());
    // Wanted 1 against fetched 0 means that a fetch is owed again, now for the new installation.
    EXPECT_EQ(b.state().wanted_generation, 1u);
    EXPECT_EQ(b.state().fetched_generation, 0u);
    EXPECT_EQ(b.state().fetch_failures, 0u);
    EXPECT_EQ(b.state().fetch_retry_at, 0u);
  }
}

TEST(PaidStep, ScheduleNowAndReset) {
  PaidBench b;
  paid_schedule_now(b.c, *b.step);
  EXPECT_FALSE(b.c.paid_evidence_timer);  // off
  b.turn_on();
  // Turning the step on in the bench has already set the timer; it is cleared so that the next
  // value can come only from paid_schedule_now.
  b.c.paid_evidence_timer.reset();
  paid_schedule_now(b.c, *b.step);
  EXPECT_EQ(b.c.paid_evidence_timer, b.now());

  b.state().failure_code = "paid_evidence_failed";
  b.state().wanted_generation = 4;
  b.state().fetched_generation = 3;
  b.state().fetch_failures = 2;
  b.state().fetch_retry_at = 99;
  b.state().document = PaidEvidenceDocument{};
  b.state().submissions.push_back(PendingSubmission{.attempt_key = "k"});
  // The timer still holds the value from the scheduling above, so the next check shows that the
  // reset clears it and does not arm it again.
  paid_state_reset(b.c, *b.step);
  EXPECT_FALSE(b.c.paid_evidence_timer);
  EXPECT_TRUE(b.state().on);
  EXPECT_EQ(b.state().failure_code, "paid_evidence_failed");
  EXPECT_EQ(b.state().wanted_generation, 1u);
  EXPECT_EQ(b.state().fetched_generation, 0u);
  EXPECT_EQ(b.state().fetch_failures, 0u);
  EXPECT_EQ(b.state().fetch_retry_at, 0u);
  EXPECT_FALSE(b.state().document);
  EXPECT_TRUE(b.state().submissions.empty());
}

}  // namespace
}  // namespace mivo
