/*
 * Drives the referral delivery step on a worker whose store, clock, identity and back end are
 * doubles, then compares the requests sent, the documents stored, the published state and the
 * retry timer. Each case builds a new Bench, so nothing carries over between cases. Routes,
 * evidence and store failures have to be set up before the run, because the whole exchange takes
 * place inside that one call. Most tests call the installed step directly; one goes through
 * worker_step to check the timer.
 */
#include "mivo/core/runtime/referrals/referral_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mivo/core/identity/documents.h"
#include "mivo/core/paid/store/paid_store.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/referrals/testing/referral_worker_ground.h"
#include "mivo/core/referral/workflow.h"
#include "mivo/testing/backend/activation_route.h"
#include "mivo/testing/backend/referral_routes.h"
#include "mivo/testing/config_states.h"
#include "mivo/testing/host_doubles.h"
#include "mivo/testing/referral_documents.h"

namespace mivo {
namespace {

using testing::ActivationRoute;
using testing::ReferralRoutes;
using testing::ScriptedBackend;

using namespace testing::referral_worker;

// Shared tail of the paid network and campaign ids below, so one value can be expected in several
// places.
const std::string kHex = "0123456789abcdef0123456789abcdef";
// Owner of the codes and parent in the claims. It must differ from kInstallationId, or the back
// end would refuse the code as the installation's own.
const std::string kParent = "ins_fedcba9876543210fedcba9876543210";
// The parentheses matter: with braces this would be a string of the two characters '+' and 'T'.
const std::string kToken(43, 'T');

// A fresh configuration checked at kStart with the given modules on.
ConfigState config_with(const std::vector<std::string>& on, std::uint64_t wall_expiry = kWall + kConfigLifeMs) {
  ConfigState config =
      testing::test_config_with(on, {.wall_ms = kWall, .monotonic_ms = kStart, .expires_in_ms = kConfigLifeMs});
  // Only the wall-clock expiry is replaced. A caller can push it far out and move the wall clock
  // without the configuration expiring by it.
  config.held->expires_at_wall_ms = wall_expiry;
  return config;
}

// Serves the stored workflow until `from_read` reads of it, then `bytes`.
class SwitchingStore final : public DocumentStore {
 public:
  explicit SwitchingStore(std::shared_ptr<testing::MemoryDocumentStore> inner) : inner_(std::move(inner)) {}
  Checked<std::optional<Bytes>, StoreError> read(std::string_view name, std::uint64_t max) const override {
    // The count rises only for the workflow document and only once a replacement is set, so reads
    // made during set-up do not matter. With from_read 3, two reads reach the inner store and the
    // third and later ones get the replacement.
    if (name == kWorkflowDocumentName && replacement && ++reads_ >= from_read) {
      return std::optional<Bytes>(Bytes(replacement->begin(), replacement->end()));
    }
    return inner_->read(name, max);
  }
  Checked<void, StoreError> write(std::string_view name, ByteView bytes) const override {
    // Writes go to the inner store even while reads are replaced, so a test can inspect memory for
    // what was really written.
    return inner_->write(name, bytes);
  }
  Checked<void, StoreError> remove(std::string_view name) const override { return inner_->remove(name); }
  std::optional<std::string> replacement;
  int from_read = 0;

 private:
  std::shared_ptr<testing::MemoryDocumentStore> inner_;
  // Mutable because the interface makes read const while the count has to change.
  mutable int reads_ = 0;
};

// A bootstrapped, unactivated installation whose requests go to a scripted
// back end on "https://backend.test" with the referral and activation routes.
struct Bench : WorkerGround {
  // Wraps the same memory store the tests hold, so failures injected and documents placed in
  // memory are what the worker meets.
  std::shared_ptr<SwitchingStore> store = std::make_shared<SwitchingStore>(memory);
  std::shared_ptr<ActivationRoute> activation = ActivationRoute::install(backend, kVariant);
  std::shared_ptr<ReferralRoutes> referral = ReferralRoutes::install(backend, kVariant);
  std::shared_ptr<ReferralCommandState> st;
  // Counts calls of the paid hook, in place of real paid work.
  int paid_scheduled = 0;

  // The default personal link shares the back end's origin, so links on that host are accepted
  // unless a test passes another one.
  explicit Bench(std::string personal_link = "https://backend.test/r/ABCDEFGH",
                 const std::vector<std::string>& modules = {"sdk", "referrals"}) {
    prepare(store, std::move(personal_link));
    c.config.state = config_with(modules);
    st = install_referral_command_steps(c.seams);
    // Captures this, so a Bench must stay where it was built and not be copied or moved.
    c.seams.paid_schedule_now = [this](WorkerContext&) { ++paid_scheduled; };
    worker_publish_identity(c);
    worker_refresh_config_state(c);
    // Has to come last: it drops bits left by the set-up calls, so later checks see only what the
    // run itself changed.
    c.pending_change_bits = 0;
  }

  // Replaces the whole pending evidence. Without a token no handoff is set at all, which differs
  // from one with an empty token.
  void evidence(std::optional<std::string> link, std::optional<std::string> code,
                std::optional<std::string> token = std::nullopt) {
    StartupEvidence e;
    e.referral.incoming_link = std::move(link);
    e.referral.referral_code = std::move(code);
    if (token) e.referral.installer_handoff = InstallerHandoff{.token = *token};
    c.pending_evidence = std::move(e);
  }
  void run() {
    // A failed ASSERT leaves only this helper, not the calling test, whose later checks still run.
    ASSERT_TRUE(c.seams.referral_workflow_run);
    c.seams.referral_workflow_run(c);
  }
  std::size_t sent(std::string_view method, std::string_view path) const { return backend.count(method, path); }
  std::size_t activations() const { return sent("POST", "/v1/installations/activate"); }
  std::optional<std::string> failure_code() {
    std::lock_guard lock(c.shared->state_lock);
    return c.shared->state.referral_commands.last_failure_code;
  }
  template <class Read>
  auto shared(Read read) {
    // The lock is held while the callback runs, so the callback should touch only the state it is
    // given. The plain auto return gives back a copy, not a reference into the state.
    std::lock_guard lock(c.shared->state_lock);
    return read(c.shared->state);
  }
  std::optional<TouchKind> published_kind() {
    return shared([](const RuntimeState& s) { return s.attribution_touch ? s.attribution_touch->touch_kind : std::nullopt; });
  }
  // Changes the published state and writes no document. That is enough for the take-over rule,
  // which looks at the published kind.
  void set_published_kind(std::optional<TouchKind> kind) {
    shared([&](RuntimeState& s) {
      s.attribution_touch = PublishedTouch{.touch_kind = kind};
      return 0;
    });
  }
  // Asks memory directly, so it neither adds to the counted reads nor sees a replacement.
  bool has(std::string_view name) const { return memory->document(name).has_value(); }
};

// The argument is pasted in without escaping, so it must not contain quotes or backslashes.
std::string claim_candidate(std::string_view kind) {
  return R"({"kind":")" + std::string(kind) + R"(","parent_installation_id":")" + kParent +
         R"(","occurred_at":"2024-01-01T00:00:00Z","receipt_sequence":1,"valid":true})";
}
const std::string kAcquisition = R"({"source":"s","medium":"m","campaign":null,"campaign_id":null})";
// Built from kHex, so it has to stay below it: globals in one file are initialised in order of
// definition.
const std::string kPaid = R"({"paid_network_id":"pnw_)" + kHex + R"(","paid_campaign_id":"pcm_)" + kHex +
                          R"(","payable_event_names":["purchase"],"conversion_window_expires_at":"2030-01-01T00:00:00Z"})";

// Candidate filled and paid null; paid_claim is the mirror image. The kind and the filled part
// have to match.
std::string referral_claim() {
  return R"({"schema_version":4,"touch_kind":"referral","candidate":)" + claim_candidate("link") +
         R"(,"safe_route":null,"paid":null,"acquisition":)" + kAcquisition + "}";
}
std::string paid_claim() {
  // The acquisition's campaign_id is the same id as paid_campaign_id in kPaid, so both name one
  // campaign.
  return R"({"schema_version":4,"touch_kind":"paid","candidate":null,"safe_route":null,"paid":)" + kPaid +
         R"(,"acquisition":{"source":"s","medium":"m","campaign":"spring","campaign_id":"pcm_)" + kHex + R"("}})";
}

// A start-up code is redeemed, then the one activation names the installation;
// the delivery ends with the identity activated and nothing left pending.
TEST(ReferralRun, CodeThenActivation) {
  Bench b;
  b.referral->add_code("ABCD2345", kParent);
  // Spaces and lower case are deliberate: the back end knows the code as "ABCD2345", so the single
  // redeemed key shows it was normalised first.
  b.evidence(std::nullopt, " abcd2345 ");
  b.run();
  EXPECT_EQ(b.sent("POST", testing::kRedeemRoute), 1u);
  ASSERT_EQ(b.referral->redeemed_keys().size(), 1u);
  EXPECT_TRUE(b.referral->redeemed_keys()[0].starts_with("redeem-"));
  EXPECT_EQ(b.activations(), 1u);
  EXPECT_EQ(b.identity->recorded.size(), 1u);
  EXPECT_TRUE(b.c.installation->activated_at);
  EXPECT_FALSE(b.c.pending_evidence);
  EXPECT_FALSE(b.failure_code());
  // The first activation applies the configuration again, which asks for one
  // more pass; that pass finds nothing to send and arms nothing.
  ASSERT_TRUE(b.c.referral_commands_timer);
  b.run();
  // Still the one redeem and one activation of the first pass, so the second sent nothing.
  EXPECT_EQ(b.backend.requests().size(), 2u);
  EXPECT_FALSE(b.c.referral_commands_timer);
  // Holds for every request because no link is resolved here; a link request would be unsigned.
  for (const testing::BackendRequest& r : b.backend.requests()) EXPECT_TRUE(r.verified()) << r.path;
}

// The incoming link must come from the personal link's origin; its GET goes to
// the server origin whatever the link's host, unsigned, with the variant header.
TEST(ReferralRun, IncomingLinkOrigin) {
  struct Case {
    const char* name;
    std::string link;
    bool resolved;
  };
  const Case cases[] = {
      {"personal link origin", "https://ref.test/r/JKLMNPQR", true},
      {"same origin, other case and default port", "HTTPS://REF.test:443/r/JKLMNPQR", true},
      {"server origin", "https://backend.test/r/JKLMNPQR", false},
      {"plain scheme", "http://ref.test/r/JKLMNPQR", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The personal link and the back end are on different hosts, so accepting the server's own
    // origin by mistake would show up.
    Bench b("https://ref.test/r/ABCDEFGH");
    // Registered for the rejected links too, so a count of zero means the request was not made,
    // not that the route was missing.
    b.referral->add_link("/r/JKLMNPQR", kToken);
    b.referral->add_claim(kToken, referral_claim());
    b.evidence(k.link, std::nullopt);
    b.run();
    EXPECT_EQ(b.sent("GET", "/r/JKLMNPQR"), k.resolved ? 1u : 0u);
    EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.referral_commands.incoming_link_rejected; }), !k.resolved);
    EXPECT_EQ(b.activations(), 1u);  // the run goes on without the link
    if (k.resolved) {
      const std::vector<testing::BackendRequest> seen = b.backend.requests();
      const auto get = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "GET"; });
      // Stops before get is dereferenced if no GET was seen.
      ASSERT_NE(get, seen.end());
      EXPECT_EQ(get->signature, testing::SignatureNote::unsigned_request);
      EXPECT_EQ(get->header("x-referral-app-variant-id"), kVariant);
      // The token from the redirect is claimed in the same run, and its answer is what publishes
      // the referral touch.
      EXPECT_EQ(b.sent("POST", testing::kClaimRoute), 1u);
      EXPECT_EQ(b.published_kind(), TouchKind::referral);
    }
  }
}

// The worker runs the step when the referral commands timer is due, and not
// before.
TEST(ReferralRun, WorkerStepRunsItWhenDue) {
  Bench b;
  // Due 500 ms from now: the first step comes too early, and after advancing by exactly 500 the
  // timer counts as due, so the limit is inclusive.
  b.c.referral_commands_timer = b.clock->now().monotonic_ms + 500;
  worker_step(b.c);
  EXPECT_EQ(b.activations(), 0u);
  b.clock->advance(500);
  worker_step(b.c);
  EXPECT_EQ(b.activations(), 1u);
  EXPECT_EQ(b.identity->recorded.size(), 1u);
}

// A personal link answered without a token leaves only an explicit code:
// nothing is activated and the start-up block says so.
TEST(ReferralRun, LinkWithoutTokenNeedsExplicitCode) {
  Bench b;
  // The link is known to the back end but its answer has no token, so there is nothing to claim
  // afterwards.
  b.referral->add_link("/r/JKLMNPQR", std::nullopt);
  b.evidence("https://backend.test/r/JKLMNPQR", std::nullopt);
  b.run();
  EXPECT_EQ(b.sent("GET", "/r/JKLMNPQR"), 1u);
  EXPECT_EQ(b.sent("POST", testing::kClaimRoute), 0u);
  EXPECT_EQ(b.activations(), 0u);
  EXPECT_TRUE(b.identity->recorded.empty());
  EXPECT_EQ(b.shared([](const RuntimeState& s) { return s.startup_block_reason; }),
            std::optional<std::string>(kExplicitCodeBlockWord));
  EXPECT_FALSE(b.failure_code());
  // Needing a code is a finished delivery and not a failure, so no retry is armed.
  EXPECT_FALSE(b.c.referral_commands_timer);
}

// A link given by a call is checked against the personal link's origin
// before it is queued.
TEST(ReferralRun, IncomingLinkCallOrigin) {
  struct Case {
    std::string link;
    std::string want;
  };
  const Case cases[] = {
      {"https://ref.test/r/JKLMNPQR", ""},
      {"https://backend.test/r/JKLMNPQR", "incoming referral link origin is not trusted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.link);
    Bench b("https://ref.test/r/ABCDEFGH");
    // No run is needed: the call itself checks the link and reports the error to its caller.
    const Checked<void, SdkError> answer = runtime_handle_incoming_link(*b.c.shared, k.link, std::nullopt);
    // Success is mapped to an empty string, so one comparison covers both the accepted and the
    // refused link.
    EXPECT_EQ(answer ? std::string() : std::string(answer.failure().text()), k.want);
  }
}

// Whatever interrupts the run between the redeem and the activation, the
// activation is never sent and no retry is scheduled.
TEST(ReferralRun, InterruptedBetweenRequests) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> interrupt;
    bool answer_used;  // a stop lets the answer in hand be recorded
  };
  const Case cases[] = {
      {"configuration expires", [](Bench& b) { b.clock->advance(kConfigLifeMs + 1); }, false},
      {"referrals switched off", [](Bench& b) { b.c.config.state = config_with({"sdk"}); }, false},
      {"runtime stopping", [](Bench& b) { b.shared([](RuntimeState& s) { return s.stopping = true; }); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    b.referral->add_code("ABCD2345", kParent);
    Bench* bench = &b;
    // Replaces the redeem route set up by Bench. The interruption happens while the request is
    // being served, and a valid answer still follows, so it is in force by the time the step looks
    // at the answer.
    b.backend.route("POST", testing::kRedeemRoute, [bench, &k](const testing::BackendRequest& r) {
      k.interrupt(*bench);
      return bench->referral->redeem(r);
    });
    b.evidence(std::nullopt, "ABCD2345");
    b.run();
    EXPECT_EQ(b.sent("POST", testing::kRedeemRoute), 1u);
    EXPECT_EQ(b.activations(), 0u);
    EXPECT_FALSE(b.c.referral_commands_timer);
    // No attempt counted and no failure code: an interruption is not treated as a failed run.
    EXPECT_EQ(b.st->attempt, 0u);
    EXPECT_FALSE(b.failure_code());
    EXPECT_TRUE(b.identity->recorded.empty());
    const WorkflowResult<WorkflowSummary> summary = workflow_load_or_create(*b.memory, *referral_current_binding(b.c));
    ASSERT_TRUE(summary);
    // The code stays in the stored workflow in all three cases, so it is not lost with the
    // interrupted run.
    EXPECT_TRUE(summary->pending_code);
    // With modules off or expired the answer is dropped before it is recorded, giving false. A
    // stop is noticed only at the next turn of the loop, after recording, giving true.
    EXPECT_EQ(summary->code_processed, k.answer_used);
  }
}

// With `referrals` off: exactly one activation, no referral request even with
// evidence, and only this installation's decision is taken.
TEST(ReferralRun, ActivationWithoutReferrals) {
  testing::ReferralDocumentGenerator gen(3);
  // Made by the generator with an installation id of its own, so it does not belong to the Bench's
  // installation.
  AttributionDecision foreign = gen.decision(0);
  struct Case {
    const char* name;
    std::optional<std::string> decision_body;
    bool activated_before;
    std::size_t want_activations;
    bool want_recorded;
    std::optional<std::string> want_code;
  };
  const Case cases[] = {
      {"own decision", std::nullopt, false, 1, true, std::nullopt},
      {"foreign decision", testing::decision_json(foreign).dump(), false, 1, false, "command_failure"},
      {"already activated", std::nullopt, true, 0, false, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b("https://backend.test/r/ABCDEFGH", {"sdk"});
    // Set on the installation record, which is where the step looks before it decides to send
    // anything.
    if (k.activated_before) b.c.installation->activated_at = "2026-01-01T00:00:00Z";
    if (k.decision_body) b.activation->set_script({.status = 200, .body = k.decision_body});
    b.referral->add_code("ABCD2345", kParent);
    // Gives a link, a code and a token together, so each kind of referral request would have
    // something to send.
    b.evidence("https://backend.test/r/JKLMNPQR", "ABCD2345", kToken);
    b.run();
    EXPECT_EQ(b.activations(), k.want_activations);
    // The counts are unsigned, so a sum of zero means that each of the three is zero.
    EXPECT_EQ(b.sent("POST", testing::kRedeemRoute) + b.sent("POST", testing::kClaimRoute) +
                  b.sent("GET", "/r/JKLMNPQR"),
              0u);
    EXPECT_EQ(b.identity->recorded.size(), k.want_recorded ? 1u : 0u);
    EXPECT_EQ(b.failure_code(), k.want_code);
    // Only the foreign decision is a failure, so the timer is armed exactly when a failure code is
    // expected.
    EXPECT_EQ(b.c.referral_commands_timer.has_value(), k.want_code.has_value());
  }
}

// The installation key missing at the activation reloads the identity once
// for `key_lost` and schedules no retry.
TEST(ReferralRun, MissingKeyReloadsIdentity) {
  // The two settings reach the activation by different code: true through the workflow run, false
  // through the plain activation.
  for (const bool referrals : {true, false}) {
    SCOPED_TRACE(referrals);
    Bench b("https://backend.test/r/ABCDEFGH",
            referrals ? std::vector<std::string>{"sdk", "referrals"} : std::vector<std::string>{"sdk"});
    // Removed after the Bench is built, so its set-up still had a key. With no evidence given, the
    // activation is the first signed request.
    b.identity->key = nullptr;
    b.run();
    // Comparing the whole list also proves that the reload happened once and for no other reason.
    EXPECT_EQ(b.resets->reasons, std::vector<RootResetReason>{RootResetReason::key_lost});
    EXPECT_EQ(b.activations(), 0u);
    EXPECT_EQ(b.st->attempt, 0u);
    EXPECT_FALSE(b.failure_code());
  }
}

// A run that cannot start puts the taken evidence back, except after a stored
// workflow of a newer schema or an unreadable one; a rejected link stays out.
TEST(ReferralRun, EvidencePutBack) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    bool with_evidence;
    bool want_kept;
    std::string want_code;
  };
  const Case cases[] = {
      {"store write fails",
       [](Bench& b) {
         // The workflow document already exists when the run begins, so the earlier load only has
         // to read it and the failing write falls in the start of the run.
         b.memory->fail(testing::StoreOp::write, std::string(kWorkflowDocumentName), 0,
                        StoreError{StoreErrorKind::io, 5});
       },
       true, true, "command_failure"},
      {"year 10000",
       [](Bench& b) {
         // The expiry is set to the largest value so that the configuration outlives the clock
         // change; otherwise the run would end at the module check and never reach the time check.
         b.c.config.state = config_with({"sdk", "referrals"}, std::numeric_limits<std::uint64_t>::max());
         // Exactly the first refused millisecond, which tests the edge of the limit.
         b.clock->set_wall(kYear10000WallMs);
       },
       true, true, "command_failure"},
      {"newer schema", [](Bench& b) { b.store->replacement = R"({"schema_version":2})"; }, true, false,
       "workflow_newer_schema"},
      {"unreadable", [](Bench& b) { b.store->replacement = "{"; }, true, false, "workflow_unreadable"},
      {"no evidence", [](Bench& b) { b.store->replacement = "{"; }, false, false, "workflow_unreadable"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    // Reads by this step before the start: the binding check and the safe
    // routes published; the run's own read is the third.
    ASSERT_TRUE(workflow_load_or_create(*b.memory, *referral_current_binding(b.c)));
    // Set in every case but only matters where a replacement is given. Earlier, the bad document
    // would fail the load that comes before the evidence is taken.
    b.store->from_read = 3;
    k.arrange(b);
    // The link's host is not the personal link's, so it is dropped, while the code and the token
    // remain to be put back.
    if (k.with_evidence) b.evidence("https://other.test/r/JKLMNPQR", "ABCD2345", kToken);
    b.run();
    EXPECT_EQ(b.failure_code(), k.want_code);
    EXPECT_EQ(b.activations() + b.sent("POST", testing::kRedeemRoute), 0u);
    // An ASSERT because the evidence is dereferenced just below when it is expected.
    ASSERT_EQ(b.c.pending_evidence.has_value(), k.want_kept);
    if (k.want_kept) {
      // Has no incoming link, which shows the failure came after the link check and that the
      // rejected link was not restored.
      const StartupReferralEvidence want{.referral_code = "ABCD2345",
                                         .installer_handoff = InstallerHandoff{.token = kToken}};
      EXPECT_EQ(b.c.pending_evidence->referral, want);
    }
  }
}

// Touch bookkeeping: a claim's touch is taken over when none is stored or when
// a paid touch follows a referral one; otherwise the stored touch stays.
TEST(ReferralRun, TouchTakeOver) {
  struct Case {
    const char* name;
    std::optional<TouchKind> stored;
    bool paid_answer;
    std::optional<TouchKind> want;
    bool written;
    // Defaults to false so that only the one row about a newer document has to name it.
    bool newer_document = false;
  };
  const Case cases[] = {
      {"newer touch document left alone", std::nullopt, true, std::nullopt, false, true},
      {"none to referral", std::nullopt, false, TouchKind::referral, true},
      {"none to paid", std::nullopt, true, TouchKind::paid, true},
      {"referral to paid", TouchKind::referral, true, TouchKind::paid, true},
      {"paid kept", TouchKind::paid, false, TouchKind::paid, false},
      {"paid not replaced by paid", TouchKind::paid, true, TouchKind::paid, false},
      {"referral kept", TouchKind::referral, false, TouchKind::referral, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    if (k.stored) b.set_published_kind(k.stored);
    const std::string newer = R"({"schema_version":2})";
    if (k.newer_document) {
      // Placed directly in memory before the run. The take-over reads it and must leave it and the
      // other touch documents alone.
      ASSERT_TRUE(b.memory->write(kAttributionTouchDocumentName, as_bytes(newer)));
    }
    b.referral->add_claim(kToken, k.paid_answer ? paid_claim() : referral_claim());
    b.evidence(std::nullopt, std::nullopt, kToken);
    b.run();
    // The claim goes out in every case, since the take-over rule is applied only to its answer.
    EXPECT_EQ(b.sent("POST", testing::kClaimRoute), 1u);
    EXPECT_EQ(b.published_kind(), k.want);
    // In the newer case the document is there because the test put it there, not because the run
    // wrote it.
    EXPECT_EQ(b.has(kAttributionTouchDocumentName), k.written || k.newer_document);
    // Also covers the newer case: the step leaves before the acquisition is recorded.
    EXPECT_EQ(b.has(kAcquisitionDocumentName), k.written);
    // Masked to the one bit, because the activation in the same run may set others.
    EXPECT_EQ((b.c.pending_change_bits & kChangeAttributionTouch) != 0, k.written);
    EXPECT_EQ(b.has(kPaidDocumentName), k.written && k.paid_answer);
    // The conditional applies to the whole conjunction: 1 for a paid touch that was taken over, 0
    // for everything else.
    EXPECT_EQ(b.paid_scheduled, k.written && k.paid_answer ? 1 : 0);
    if (k.written) {
      const DocumentRead<AttributionTouchDocument> doc = attribution_touch_read(*b.memory);
      ASSERT_EQ(doc.outcome, DocumentReadOutcome::present);
      EXPECT_EQ(doc.document->touch_kind, *k.want);
      // Paid ids are present for a paid touch and absent for a referral one.
      EXPECT_EQ(doc.document->paid_campaign_id.has_value(), k.paid_answer);
      const std::optional<Acquisition> acquisition =
          b.shared([](const RuntimeState& s) { return s.attribution_touch->acquisition; });
      ASSERT_TRUE(acquisition);
      EXPECT_EQ(acquisition->source, "s");
    }
    // A touch that is not taken over is no failure, so the run still reaches its activation.
    EXPECT_EQ(b.activations(), 1u);
  }
}

// A store failing at any of the four stores of a take-over ends the run with
// a retry; the retry claims again and completes.
TEST(ReferralRun, TouchStoreFailureRetried) {
  struct Case {
    const char* name;
    testing::StoreOp op;
    std::string_view document;
  };
  const Case cases[] = {
      {"touch read", testing::StoreOp::read, kAttributionTouchDocumentName},
      {"paid touch", testing::StoreOp::write, kPaidDocumentName},
      {"acquisition", testing::StoreOp::write, kAcquisitionDocumentName},
      {"touch write", testing::StoreOp::write, kAttributionTouchDocumentName},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    // A referral is already published, so the paid claim passes the take-over rule and goes
    // through all four stores.
    b.set_published_kind(TouchKind::referral);
    b.referral->add_claim(kToken, paid_claim());
    b.evidence(std::nullopt, std::nullopt, kToken);
    b.memory->fail(k.op, std::string(k.document), 1, StoreError{StoreErrorKind::io, 5});
    b.run();
    EXPECT_EQ(b.sent("POST", testing::kClaimRoute), 1u);
    EXPECT_EQ(b.activations(), 0u);
    // The published touch is changed last, so it still shows the old kind wherever the failure
    // fell.
    EXPECT_EQ(b.published_kind(), TouchKind::referral);
    EXPECT_EQ(b.paid_scheduled, 0);
    EXPECT_EQ(b.failure_code(), "command_failure");
    EXPECT_EQ(b.st->attempt, 1u);
    ASSERT_TRUE(b.c.referral_commands_timer);

    // Advances exactly to the armed time. The values are unsigned, so this relies on the timer not
    // lying in the past.
    b.clock->advance(*b.c.referral_commands_timer - b.clock->now().monotonic_ms);
    b.run();
    // The failed take-over came before the run accepted the claim, so the claim was still open and
    // is sent once more.
    EXPECT_EQ(b.sent("POST", testing::kClaimRoute), 2u);
    EXPECT_EQ(b.published_kind(), TouchKind::paid);
    // One in total: the failed run ended before the paid hook was reached.
    EXPECT_EQ(b.paid_scheduled, 1);
    EXPECT_EQ(b.activations(), 1u);
    EXPECT_FALSE(b.failure_code());
  }
}

// The back end's activation names the parent the installation was attributed
// to by its redemption; its own code is refused and names none.
TEST(ReferralRun, ActivationNamesAttributedParent) {
  struct Case {
    const char* name;
    std::string owner;  // of the redeemed code; empty: no such code
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"code of another installation", kParent, kParent},
      {"own code", kInstallationId, std::nullopt},
      {"unknown code", "", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b;
    // The lookup keeps its own shared pointer to the routes, so it does not depend on b being
    // reachable from the lambda.
    std::shared_ptr<ReferralRoutes> routes = b.referral;
    b.activation->set_parent_lookup([routes](const std::string& id) { return routes->parent_of(id); });
    // With no owner the code is never registered, so the redeem is sent and refused as unknown.
    if (!k.owner.empty()) b.referral->add_code("ABCD2345", k.owner);
    b.evidence(std::nullopt, "ABCD2345");
    b.run();
    // Sent in all three cases, and the activation below still follows: a refused code does not
    // stop the run.
    EXPECT_EQ(b.sent("POST", testing::kRedeemRoute), 1u);
    ASSERT_EQ(b.activation->decisions().size(), 1u);
    EXPECT_EQ(b.activation->decisions()[0].parent_installation_id, k.parent);
    // Asks the routes themselves, so a decision that agrees only by chance with the expected
    // parent would still be noticed.
    EXPECT_EQ(b.referral->parent_of(kInstallationId), k.parent);
  }
}

}  // namespace
}  // namespace mivo
