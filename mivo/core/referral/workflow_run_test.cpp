/*
 * Checks the referral workflow by playing the worker's part: each request a run hands out is
 * turned into a short word, a scripted answer is fed back, and the resulting trace is compared
 * with the expected one. A start call records the evidence in the stored workflow, asking for the
 * next request leaves the run waiting, and the accept call that fits the request must follow
 * before the run can be asked again. A fixture keeps one in-memory store, so several starts on it
 * act as successive passes over the same installation. The last test replaces the scripts with
 * random answers and checks rules that hold for any order of outcomes.
 */
#include "mivo/core/referral/workflow_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mivo/core/referral/workflow_steps.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::CallLog;
using testing::MemoryDocumentStore;
using testing::StoreOp;
using K = WorkflowErrorKind;

// Workflow documents are loaded and saved under this one binding. Its installation id is also the
// default in decision(), because an activation decision is accepted only when the two ids agree.
const WorkflowBinding kBinding{"gen-1", std::string(43, 'k'), "ins_0123456789abcdef0123456789abcdef"};
const std::string kOther = "ins_fedcba9876543210fedcba9876543210";
// Passed to start as the trusted origin. Links built from it pass the origin check, while one on
// another host makes start fail.
const std::string kOrigin = "https://links.test";
const std::string kCampaign = "cmp_0123456789abcdef0123456789abcdef";
constexpr StoreError kIo{.kind = StoreErrorKind::io, .io_code = 5};

// Dereferences the result unchecked, so the seconds must be a value that UtcInstant::make accepts.
UtcInstant at(std::int64_t s) { return *UtcInstant::make(s, 0); }
const UtcInstant kNow = at(1'700'000'000);
// Repeats one character 43 times. The traces print only the first character of a token, so tests
// that compare traces give each token its own letter.
std::string token(char c) { return std::string(43, c); }
// Pads n to 64 hex digits, so distinct non-negative numbers give distinct delivery ids: route(10)
// ends in 3f zeros' worth of padding and then "a". The buffer of 65 holds exactly the digits and
// the terminator.
SafeRouteDelivery route(int n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", static_cast<unsigned>(n));
  return SafeRouteDelivery{.delivery_id = std::string("rte_") + hex, .name = "open", .parameters = {}};
}

// Answers as the worker would read them.
using Answer = std::variant<Candidate, LinkRedirectOutcome, TouchClaimResult, AttributionDecision, RequestFailure>;
// A candidate with valid set to false is still an answer: it records a refusal and the run goes
// on, unlike a RequestFailure, which may end it.
Answer valid(bool v = true) {
  Candidate c;
  c.valid = v;
  return c;
}
// The route travels with the answer whatever v is. Combining v = false with a route is what the
// test of a rejected touch relies on to provoke an error.
Answer touch_answer(bool v, std::optional<SafeRouteDelivery> r = std::nullopt) {
  Candidate c;
  c.valid = v;
  return TouchClaimResult{ReferralClaimResult{.candidate = c, .safe_route = std::move(r), .acquisition = {}}};
}
Answer paid() { return TouchClaimResult{PaidClaimResult{}}; }
// Passing another installation's id produces the mismatch error; the hash "h" is there so a test
// can recognise this decision when it comes back from Done.
Answer decision(std::string id = kBinding.installation_id) {
  AttributionDecision d;
  d.installation_id = std::move(id);
  d.decision_hash = "h";
  return d;
}
// The defaults describe a failure without an HTTP status. Status matters for invalid_request: with
// 400 a touch moves to its next form, with 422 the run fails.
Answer fail(std::string code, std::uint16_t status = 0, bool retryable = false) {
  return RequestFailure{.code = std::move(code), .status = status, .retryable = retryable};
}
Answer link_token(char c) { return LinkRedirectOutcome{LinkToken{token(c)}}; }
Answer no_token() { return LinkRedirectOutcome{LinkNoToken{}}; }
Answer unusable() { return LinkRedirectOutcome{LinkUnusableLocation{}}; }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind. The final return covers values outside the enumerators.
std::string kind_word(K k) {
  switch (k) {
    case K::invalid:
      return "invalid";
    case K::newer_schema:
      return "newer_schema";
    case K::unreadable:
      return "unreadable";
    case K::store_failed:
      return "store_failed";
    case K::missing:
      return "missing";
    case K::code_conflict:
      return "code_conflict";
    case K::touch_limit:
      return "touch_limit";
    case K::safe_route_limit:
      return "safe_route_limit";
    case K::safe_route_conflict:
      return "safe_route_conflict";
    case K::request:
      return "request";
  }
  return "?";
}
// Only two kinds carry detail into the trace: a request failure adds its code, as in "request
// network_error", and an invalid error adds its message. Changing those messages therefore changes
// the expected traces.
std::string error_word(const WorkflowError& e) {
  if (e.kind == K::request) return "request " + e.request.code;
  if (e.kind == K::invalid) return "invalid " + std::string(e.message);
  return kind_word(e.kind);
}

// Turns a request into one line that shows only what the tests compare. The final std::get assumes
// Done is what remains, so a new alternative in RunRequest needs its own branch here or it throws.
std::string describe(const RunRequest& r) {
  namespace rq = run_request;
  if (const auto* x = std::get_if<rq::RedeemCode>(&r)) return "redeem " + x->request.code;
  if (const auto* x = std::get_if<rq::ClaimLink>(&r)) return "link " + x->path;
  // The form number shows which response form the touch is asked in, so repeated claims of one
  // token can be told apart: "touch h form0" and then "touch h form1".
  if (const auto* x = std::get_if<rq::ClaimTouch>(&r)) {
    return "touch " + x->claim.token.substr(0, 1) + " form" + std::to_string(static_cast<int>(x->claim.form));
  }
  if (const auto* x = std::get_if<rq::Activate>(&r)) return "activate " + std::to_string(x->activation_time.seconds());
  const auto& d = std::get<rq::Done>(r);
  // Both flags appear in every ending: "done explicit none" means a typed code is still required
  // and no decision was made, "done plain decision" means the activation was answered.
  return std::string("done ") + (d.explicit_code_required ? "explicit" : "plain") +
         (d.decision ? " decision" : " none");
}

// One installation with its store and randomness. The log is declared before the store because
// members are initialised in declaration order and the store is built from it.
struct Fixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  MemoryDocumentStore store{log};
  testing::SeededCrypto random{7};

  // Calling this again on the same fixture is a later pass: evidence stored earlier is still
  // there, and only the new evidence, time and activated flag differ.
  WorkflowResult<ReferralWorkflowRun> start(StartupReferralEvidence evidence, bool activated = false,
                                            UtcInstant now = kNow) {
    return workflow_run_start(
        store, random, RunContext{.binding = kBinding, .trusted_origin = kOrigin, .now = now, .activated = activated},
        evidence);
  }

  // Hands out the scripted answers in order; the trace holds every request and
  // the failure that ended the run, if any.
  std::vector<std::string> drive(ReferralWorkflowRun& run, std::deque<Answer> script) {
    std::vector<std::string> trace;
    // The bound turns a run that keeps producing requests into a "no end" line in the trace
    // instead of a test that hangs.
    for (int guard = 0; guard < 100; ++guard) {
      auto next = workflow_run_next_request(run, store);
      if (!next) {
        trace.push_back("error " + error_word(next.failure()));
        return trace;
      }
      // The request is written down before it is answered, so a failing accept still shows which
      // request it belonged to. Done takes no answer and ends the trace with whatever is left in
      // the script unused.
      trace.push_back(describe(*next));
      if (std::holds_alternative<run_request::Done>(*next)) return trace;
      // A script that is too short leaves its own mark, which makes a surplus request visible in
      // the comparison.
      if (script.empty()) {
        trace.push_back("script exhausted");
        return trace;
      }
      Answer a = std::move(script.front());
      script.pop_front();
      WorkflowResult<std::monostate> accepted = accept(run, *next, std::move(a));
      if (!accepted) {
        trace.push_back("error " + error_word(accepted.failure()));
        return trace;
      }
    }
    trace.push_back("no end");
    return trace;
  }

  // The request decides which accept function is called, not the answer. A failure fits every
  // request, while an answer of the wrong type makes std::get throw. Done must not be passed in,
  // since whatever is not one of the three tested kinds is treated as an activation.
  WorkflowResult<std::monostate> accept(ReferralWorkflowRun& run, const RunRequest& request, Answer a) {
    const auto* failure = std::get_if<RequestFailure>(&a);
    if (std::holds_alternative<run_request::RedeemCode>(request)) {
      return workflow_run_accept_redeem_outcome(
          run, store, failure ? RedeemAnswer{*failure} : RedeemAnswer{std::get<Candidate>(a)});
    }
    if (std::holds_alternative<run_request::ClaimLink>(request)) {
      return workflow_run_accept_link_outcome(
          run, store, failure ? LinkAnswer{*failure} : LinkAnswer{std::get<LinkRedirectOutcome>(a)});
    }
    if (std::holds_alternative<run_request::ClaimTouch>(request)) {
      return workflow_run_accept_touch_claim(
          run, store, failure ? TouchClaimAnswer{*failure} : TouchClaimAnswer{std::get<TouchClaimResult>(a)});
    }
    // This accept function takes no store, so accepting the decision cannot write the workflow
    // document by itself.
    return workflow_run_accept_activation(
        run, failure ? ActivationAnswer{*failure} : ActivationAnswer{std::get<AttributionDecision>(a)});
  }

  // Starts a run and drives it; the store document is checked after the run.
  std::vector<std::string> pass(StartupReferralEvidence evidence, std::deque<Answer> script, bool activated = false) {
    // A start that fails gives a trace of a single "start error" line, and the stored document is
    // not checked in that case.
    auto run = start(std::move(evidence), activated);
    if (!run) return {"start error " + error_word(run.failure())};
    auto trace = drive(*run, std::move(script));
    check_stored();
    return trace;
  }

  // An empty store passes. The ASSERT leaves only this helper, so the calling test carries on
  // after a failed load, although it is marked as failed.
  void check_stored() {
    auto doc = workflow_load(store, kBinding);
    ASSERT_TRUE(doc.ok());
    if (*doc) {
      EXPECT_TRUE(validate_persisted_workflow(**doc).ok());
    }
  }
  WorkflowSummary summary() { return *workflow_load_or_create(store, kBinding); }
  // Counts the write entries in the log for all documents since the fixture was made, including
  // writes made while a test prepares its store.
  int writes() {
    int n = 0;
    for (const std::string& e : log->entries()) n += e.starts_with("store.write") ? 1 : 0;
    return n;
  }
  // Every write of the workflow document from the n-th one after now fails.
  void fail_write_after(int n) { store.fail(StoreOp::write, std::string(kWorkflowDocumentName), writes() + n, kIo); }
};

StartupReferralEvidence with_link(std::string path) {
  return StartupReferralEvidence{.incoming_link = kOrigin + path, .referral_code = {}, .installer_handoff = {}};
}
StartupReferralEvidence with_code(std::string code) {
  return StartupReferralEvidence{.incoming_link = {}, .referral_code = std::move(code), .installer_handoff = {}};
}
// The default source suits tests that do not care about it. Passing nullopt covers a hand-off
// whose source is unknown.
StartupReferralEvidence with_handoff(char c, std::optional<HandoffSource> source = HandoffSource::launch_argument) {
  return StartupReferralEvidence{
      .incoming_link = {}, .referral_code = {}, .installer_handoff = InstallerHandoff{token(c), source}};
}

// Built from kNow, which is defined earlier in the same file and is therefore already initialised
// here.
const std::string kNowWord = "activate " + std::to_string(kNow.seconds());

// Every row of the transition table, each as a whole pass from start to its end.
TEST(WorkflowRun, Passes) {
  // The script holds the answers in the order in which they are asked for, and want holds the
  // complete trace, so an additional, missing or reordered request fails the row.
  struct Row {
    std::string name;
    StartupReferralEvidence evidence;
    bool activated;
    std::deque<Answer> script;
    std::vector<std::string> want;
  };
  // A typed " abcdefgh" is requested as "ABCDEFGH": start removes the spaces and raises the case.
  // A refused code or touch still leads to activation, but a network failure stops the run. An
  // invalid_request with status 400 asks for the same touch again in the next form, from 0 up to
  // 3; the same answer at form 3 ends the run with an error.
  const std::vector<Row> rows = {
      {"fresh installation activates", {}, false, {decision()}, {kNowWord, "done plain decision"}},
      {"activated with nothing delivered ends at once", {}, true, {}, {"done plain none"}},
      {"typed code accepted",
       with_code(" abcdefgh"),
       false,
       {valid(), decision()},
       {"redeem ABCDEFGH", kNowWord, "done plain decision"}},
      {"typed code refused by the answer",
       with_code("ABCDEFGH"),
       false,
       {valid(false), decision()},
       {"redeem ABCDEFGH", kNowWord, "done plain decision"}},
      {"typed code finally refused",
       with_code("ABCDEFGH"),
       false,
       {fail("not_found", 404), decision()},
       {"redeem ABCDEFGH", kNowWord, "done plain decision"}},
      {"link with a token, its touch claimed",
       with_link("/r/ABCDEFGH"),
       false,
       {link_token('t'), touch_answer(true), decision()},
       {"link /r/ABCDEFGH", "touch t form0", kNowWord, "done plain decision"}},
      {"campaign link",
       with_link("/c/" + kCampaign + "/r/ABCDEFGH"),
       false,
       {unusable(), decision()},
       {"link /c/" + kCampaign + "/r/ABCDEFGH", kNowWord, "done plain decision"}},
      {"link without token, nothing delivered",
       with_link("/r/ABCDEFGH"),
       false,
       {no_token()},
       {"link /r/ABCDEFGH", "done explicit none"}},
      {"link without token while activated",
       with_link("/r/ABCDEFGH"),
       true,
       {no_token()},
       {"link /r/ABCDEFGH", "done plain none"}},
      {"hand-off answered as a paid touch",
       with_handoff('h'),
       false,
       {paid(), decision()},
       {"touch h form0", kNowWord, "done plain decision"}},
      {"hand-off dropped when activated", with_handoff('h'), true, {}, {"done plain none"}},
      {"hand-off finally refused",
       with_handoff('h', std::nullopt),
       false,
       {fail("touch_expired", 410), decision()},
       {"touch h form0", kNowWord, "done plain decision"}},
      {"forms 0 to 3, then answered",
       with_handoff('h'),
       false,
       {fail("invalid_request", 400), fail("invalid_request", 400), fail("invalid_request", 400), touch_answer(true),
        decision()},
       {"touch h form0", "touch h form1", "touch h form2", "touch h form3", kNowWord, "done plain decision"}},
      {"forms 0 to 3, then a failure",
       with_handoff('h'),
       false,
       {fail("invalid_request", 400), fail("invalid_request", 400), fail("invalid_request", 400),
        fail("invalid_request", 400)},
       {"touch h form0", "touch h form1", "touch h form2", "touch h form3", "error request invalid_request"}},
      {"invalid_request with another status is no form step",
       with_handoff('h'),
       false,
       {fail("invalid_request", 422)},
       {"touch h form0", "error request invalid_request"}},
      {"hand-off refused as over the candidate limit",
       with_handoff('h'),
       false,
       {fail("candidate_limit", 409), decision()},
       {"touch h form0", kNowWord, "done plain decision"}},
      {"decision for another installation",
       {},
       false,
       {decision(kOther)},
       {kNowWord, "error invalid activation decision does not match the installation"}},
      {"activation failure", {}, false, {fail("network_error", 0, true)}, {kNowWord, "error request network_error"}},
      {"link request failure",
       with_link("/r/ABCDEFGH"),
       false,
       {fail("network_timeout", 0, true)},
       {"link /r/ABCDEFGH", "error request network_timeout"}},
      {"redemption network failure",
       with_code("ABCDEFGH"),
       false,
       {fail("network_error", 0, true)},
       {"redeem ABCDEFGH", "error request network_error"}},
      {"redemption refusal outside the three",
       with_code("ABCDEFGH"),
       false,
       {fail("touch_expired", 410)},
       {"redeem ABCDEFGH", "error request touch_expired"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row keeps stored evidence of one row out of the next.
    Fixture f;
    EXPECT_EQ(f.pass(row.evidence, row.script, row.activated), row.want);
  }
}

// A final refusal is an outcome, not a failed run: it is recorded as processed but not delivered,
// and the run moves on to activation.
TEST(WorkflowRun, FinalRefusalsByOperation) {
  // Status 400 is used for all three, and not_found is also final with 404 in the table of passes,
  // so it is the code that makes the refusal final.
  for (const char* code : {"invalid_referral", "candidate_limit", "not_found"}) {
    SCOPED_TRACE(code);
    Fixture f;
    EXPECT_EQ(f.pass(with_code("ABCDEFGH"), {fail(code, 400), decision()}),
              (std::vector<std::string>{"redeem ABCDEFGH", kNowWord, "done plain decision"}));
    EXPECT_TRUE(f.summary().code_processed);
    EXPECT_FALSE(f.summary().code_delivered);
  }
  // The list differs by operation: touch_expired is final for a touch, yet ends the run with an
  // error when it answers a typed code.
  for (const char* code : {"touch_expired", "touch_replayed", "touch_not_found", "candidate_limit", "invalid_referral",
                           "touch_scope_mismatch", "touch_kind_unsupported"}) {
    SCOPED_TRACE(code);
    Fixture f;
    // Only after the form steps, at the last form.
    EXPECT_EQ(f.pass(with_handoff('h'), {fail("invalid_request", 400), fail("invalid_request", 400),
                                         fail("invalid_request", 400), fail(code, 409), decision()}),
              (std::vector<std::string>{"touch h form0", "touch h form1", "touch h form2", "touch h form3", kNowWord,
                                        "done plain decision"}));
    // The three steps from form to form count as no outcome, so four requests for one token leave
    // a single processed touch.
    EXPECT_EQ(f.summary().processed_touch_count, 1u);
    EXPECT_EQ(f.summary().delivered_touch_count, 0u);
  }
}

TEST(WorkflowRun, StartRecordsEvidenceAndPinsTheActivationTime) {
  Fixture f;
  auto run = f.start(with_code("ABCDEFGH"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->activation_time, kNow);
  EXPECT_EQ(run->binding, kBinding);
  EXPECT_TRUE(std::holds_alternative<run_state::CheckCode>(run->state));
  // The time is also in the stored workflow, which is what lets a later pass find it again.
  EXPECT_EQ(f.summary().activation_time, kNow);

  // A later pass keeps the first time and activates with it.
  auto later = f.start({}, false, at(1'800'000'000));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->activation_time, kNow);
  // Nothing has been delivered yet, so a start marked as activated has no reason to activate and
  // carries no time, even though one is stored.
  auto activated = f.start({}, true);
  ASSERT_TRUE(activated.ok());
  EXPECT_FALSE(activated->activation_time.has_value());

  Fixture bad;
  EXPECT_EQ(error_word(bad.start(StartupReferralEvidence{.incoming_link = "https://elsewhere.test/r/ABCDEFGH",
                                                         .referral_code = {},
                                                         .installer_handoff = {}})
                           .failure()),
            "invalid incoming referral link origin is not trusted");
  // A text of spaces only is not treated as an absent code: it is checked like any other text and
  // refused.
  EXPECT_EQ(error_word(bad.start(with_code(std::string(64, ' '))).failure()),
            "invalid referral code must be eight checksum-alphabet characters");
  Fixture broken;
  // Start needs the stored workflow before it can do anything, so a failed read is reported by
  // start itself and no run exists.
  broken.store.fail(StoreOp::read, std::string(kWorkflowDocumentName), 0, kIo);
  EXPECT_EQ(broken.start({}).failure().kind, K::store_failed);
}

// An installation activated earlier, whose code was delivered, activates again
// with the time it recorded first.
TEST(WorkflowRun, ActivatedWithDeliveredEvidenceActivatesAgain) {
  Fixture f;
  ASSERT_EQ(f.pass(with_code("ABCDEFGH"), {valid(), decision()}),
            (std::vector<std::string>{"redeem ABCDEFGH", kNowWord, "done plain decision"}));
  // The much later time must not be used: the expected request below still carries the first
  // pass's time.
  auto run = f.start({}, true, at(1'900'000'000));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->delivered_any);
  EXPECT_EQ(f.drive(*run, {decision()}), (std::vector<std::string>{kNowWord, "done plain decision"}));
  // The end of the delivery records the decision with that time.
  EXPECT_EQ(run->activation_time, kNow);
}

TEST(WorkflowRun, DoneAskedTwiceGivesTheSameDecision) {
  Fixture f;
  auto run = f.start({});
  ASSERT_TRUE(run.ok());
  // This call has to come first, because an activation answer is accepted only while the run is
  // waiting for it.
  ASSERT_TRUE(workflow_run_next_request(*run, f.store).ok());
  ASSERT_TRUE(workflow_run_accept_activation(*run, std::get<AttributionDecision>(decision())).ok());
  // Taken after the decision was accepted, so the comparison at the end covers just the two Done
  // calls: both return the decision and neither writes.
  const int writes = f.writes();
  for (int i = 0; i < 2; ++i) {
    auto done = workflow_run_next_request(*run, f.store);
    ASSERT_TRUE(done.ok());
    const auto& d = std::get<run_request::Done>(*done);
    EXPECT_FALSE(d.explicit_code_required);
    ASSERT_TRUE(d.decision.has_value());
    EXPECT_EQ(d.decision->decision_hash, "h");
  }
  EXPECT_EQ(f.writes(), writes);
}

// A call that does not fit the state returns the same fixed error and leaves the run as it was, so
// a misplaced answer costs nothing.
TEST(WorkflowRun, WrongStateIsRefusedWithoutChange) {
  Fixture f;
  auto run = f.start(with_code("ABCDEFGH"));
  ASSERT_TRUE(run.ok());
  const WorkflowError refused = WorkflowError::invalid(kRunNotWaiting);
  // Before any request: nothing is awaited.
  EXPECT_EQ(workflow_run_accept_redeem_outcome(*run, f.store, Candidate{}).failure(), refused);
  EXPECT_TRUE(std::holds_alternative<run_state::CheckCode>(run->state));

  // Asking for a request moves the run from CheckCode to AwaitingRedeem, the only state here in
  // which a redeem answer is taken.
  ASSERT_TRUE(workflow_run_next_request(*run, f.store).ok());
  ASSERT_TRUE(std::holds_alternative<run_state::AwaitingRedeem>(run->state));
  EXPECT_EQ(workflow_run_accept_activation(*run, std::get<AttributionDecision>(decision())).failure(), refused);
  EXPECT_EQ(workflow_run_accept_link_outcome(*run, f.store, LinkRedirectOutcome{LinkNoToken{}}).failure(), refused);
  EXPECT_EQ(workflow_run_accept_touch_claim(*run, f.store, std::get<TouchClaimResult>(paid())).failure(), refused);
  // Asking twice is refused too; the pending request is not handed out a second time, so the
  // caller has to keep it until it has an answer.
  EXPECT_EQ(workflow_run_next_request(*run, f.store).failure(), refused);
  ASSERT_TRUE(std::holds_alternative<run_state::AwaitingRedeem>(run->state));
  // It still takes the answer it waits for.
  ASSERT_TRUE(workflow_run_accept_redeem_outcome(*run, f.store, std::get<Candidate>(valid())).ok());
  EXPECT_TRUE(f.summary().code_delivered);

  // A failed run refuses everything.
  ASSERT_EQ(f.drive(*run, {fail("network_error", 0, true)}),
            (std::vector<std::string>{kNowWord, "error request network_error"}));
  // Failed is an end state. Work goes on only through a new start, which picks up what the store
  // holds.
  ASSERT_TRUE(std::holds_alternative<run_state::Failed>(run->state));
  EXPECT_EQ(workflow_run_next_request(*run, f.store).failure(), refused);
  EXPECT_EQ(workflow_run_accept_activation(*run, std::get<AttributionDecision>(decision())).failure(), refused);
  EXPECT_TRUE(std::holds_alternative<run_state::Failed>(run->state));
}

// The request failure comes back unchanged, and the state a failure leaves.
TEST(WorkflowRun, StateLeftByEachFailure) {
  const RequestFailure net{.code = "network_error", .status = 0, .retryable = true};
  Fixture f;
  auto run = f.start(with_code("ABCDEFGH"));
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(workflow_run_next_request(*run, f.store).ok());
  auto failed = workflow_run_accept_redeem_outcome(*run, f.store, net);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().kind, K::request);
  // The whole failure is compared, including the retryable flag, since the caller gets no other
  // account of what went wrong.
  EXPECT_EQ(failed.failure().request, net);
  EXPECT_TRUE(std::holds_alternative<run_state::Failed>(run->state));
  EXPECT_FALSE(f.summary().code_processed);  // asked again next pass
  // The next pass redeems the same code.
  EXPECT_EQ(f.pass({}, {valid(), decision()}),
            (std::vector<std::string>{"redeem ABCDEFGH", kNowWord, "done plain decision"}));

  struct Row {
    std::string name;
    std::function<void(Fixture&)> setup;  // stores earlier evidence or arms a failure
    // A negative number arms a failing read instead. It is armed after start, because start's own
    // load has to succeed for the run to exist.
    int failing_write;                    // the n-th workflow write after start fails; 0 for none
    StartupReferralEvidence evidence;
    bool activated;
    std::deque<Answer> script;
    std::string error;
    std::size_t state;  // index in RunState
  };
  // The indexes come from constructed states, so the table stays right if the alternatives of
  // RunState are reordered.
  const std::size_t kFailed = RunState(run_state::Failed{}).index();
  const std::size_t kNextTouch = RunState(run_state::NextTouch{}).index();
  const std::size_t kStagedLink = RunState(run_state::StagedLink{}).index();
  // Failures do not all end in Failed. In the last two rows the failing write belongs to a
  // follow-up step, and the run stays in the state it had reached, NextTouch or StagedLink.
  const std::vector<Row> rows = {
      {"load fails in CheckCode", nullptr, -1, {}, false, {}, "store_failed", kFailed},
      {"marking the code fails", nullptr, 1, with_code("ABCDEFGH"), false, {valid()}, "store_failed", kFailed},
      {"recording a touch fails", nullptr, 1, with_handoff('h'), false, {touch_answer(true)}, "store_failed", kFailed},
      {"a rejected touch with a route",
       nullptr,
       0,
       with_handoff('h'),
       false,
       {touch_answer(false, route(1))},
       "invalid a rejected referral touch cannot deliver a safe route",
       kFailed},
      {"consuming the fallback link after the first step",
       [](Fixture& g) { ASSERT_EQ(g.pass(with_link("/r/ABCDEFGH"), {no_token()}).back(), "done explicit none"); },
       1,
       {},
       true,
       {},
       "store_failed",
       kNextTouch},
      {"staging the deferred code",
       [](Fixture& g) {
         // The network failure leaves ABCDEFGH waiting in the store, so the row's own code
         // JKLMNPQR has to be deferred. The not_found answer then frees the place, and storing the
         // deferred code is the second write.
         ASSERT_EQ(g.pass(with_code("ABCDEFGH"), {fail("network_error", 0, true)}).back(),
                   "error request network_error");
       },
       2,  // marking the waiting code writes once; staging the deferred one fails
       with_code("JKLMNPQR"),
       false,
       {fail("not_found", 404)},
       "store_failed",
       kStagedLink},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture g;
    // Rows with nullptr hold an empty function, which would throw if called.
    if (row.setup) row.setup(g);
    auto r = g.start(row.evidence, row.activated);
    ASSERT_TRUE(r.ok()) << error_word(r.failure());
    // Armed only now, so that the writes made by setup and start are not counted.
    if (row.failing_write > 0) g.fail_write_after(row.failing_write);
    if (row.failing_write < 0) g.store.fail(StoreOp::read, std::string(kWorkflowDocumentName), 0, kIo);
    const auto trace = g.drive(*r, row.script);
    EXPECT_EQ(trace.back(), "error " + row.error);
    EXPECT_EQ(r->state.index(), row.state);
  }
}

TEST(WorkflowRun, DeferredCode) {
  // The waiting code is refused: the deferred code replaces it and is redeemed next.
  {
    Fixture f;
    // A network failure decides nothing about the code, so ABCDEFGH stays pending and blocks the
    // next one typed.
    ASSERT_EQ(f.pass(with_code("ABCDEFGH"), {fail("network_error", 0, true)}).back(), "error request network_error");
    auto run = f.start(with_code(" jklmnpqr "));
    ASSERT_TRUE(run.ok());
    // Only one code can be pending, so the second is held by the run, already normalised and
    // stamped with this pass's time.
    ASSERT_TRUE(run->deferred_code.has_value());
    EXPECT_EQ(run->deferred_code->code, "JKLMNPQR");
    EXPECT_EQ(run->deferred_code->occurred_at, kNow);
    // The refusal answers ABCDEFGH and the valid candidate answers JKLMNPQR, which shows that both
    // codes are redeemed within one run.
    EXPECT_EQ(f.drive(*run, {fail("invalid_referral", 400), valid(), decision()}),
              (std::vector<std::string>{"redeem ABCDEFGH", "redeem JKLMNPQR", kNowWord, "done plain decision"}));
    EXPECT_FALSE(run->deferred_code.has_value());
    EXPECT_EQ(f.summary().pending_code->code, "JKLMNPQR");
    EXPECT_TRUE(f.summary().code_delivered);
    // Nothing is left over, because the deferred code was stored and used.
    EXPECT_EQ(workflow_run_take_leftovers(*run), RunLeftovers{});
  }
  // The waiting code is accepted: the deferred code conflicts and is dropped.
  {
    Fixture f;
    ASSERT_EQ(f.pass(with_code("ABCDEFGH"), {fail("network_error", 0, true)}).back(), "error request network_error");
    auto run = f.start(with_code("JKLMNPQR"));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(f.drive(*run, {valid(), decision()}),
              (std::vector<std::string>{"redeem ABCDEFGH", kNowWord, "done plain decision"}));
    EXPECT_FALSE(run->deferred_code.has_value());
    EXPECT_EQ(f.summary().pending_code->code, "ABCDEFGH");
    // A code typed after the acceptance is dropped at start.
    auto later = f.start(with_code("23456789"));
    ASSERT_TRUE(later.ok());
    // An accepted code is final for the installation, so a new one is not even held for later.
    EXPECT_FALSE(later->deferred_code.has_value());
  }
  // A run that fails gives its deferred code back, without key or time.
  {
    Fixture f;
    ASSERT_EQ(f.pass(with_code("ABCDEFGH"), {fail("network_error", 0, true)}).back(), "error request network_error");
    auto run = f.start(with_code("JKLMNPQR"));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(f.drive(*run, {fail("network_error", 0, true)}).back(), "error request network_error");
    // The caller gets the normalised text and has to pass it to the next start, which is how the
    // code survives a failed run.
    EXPECT_EQ(workflow_run_take_leftovers(*run), (RunLeftovers{.code = "JKLMNPQR", .handoff = {}}));
    // Taking the leftovers empties them, so the same code cannot be handed back twice.
    EXPECT_EQ(workflow_run_take_leftovers(*run), RunLeftovers{});
  }
}

// Eight pending touches and a staged link: the link waits for room, the hand-off
// that found no room is deferred, both get their turn after tidying.
TEST(WorkflowRun, EightTouchesThenTidyingThenTheLink) {
  Fixture f;
  const std::string letters = "abcdefgh";
  ASSERT_TRUE(workflow_load_or_create(f.store, kBinding).ok());
  // Eight staged touches fill the room for touches, which forces both the hand-off and the link to
  // wait.
  for (char c : letters) {
    ASSERT_TRUE(*workflow_stage_installer_token(f.store, kBinding, InstallerHandoff{token(c), std::nullopt}));
  }
  StartupReferralEvidence evidence = with_link("/r/ABCDEFGH");
  evidence.installer_handoff = InstallerHandoff{token('z'), HandoffSource::signature_tag};
  auto run = f.start(evidence);
  ASSERT_TRUE(run.ok()) << error_word(run.failure());
  // The hand-off is kept on the run because the store had no place for it.
  ASSERT_TRUE(run->deferred_handoff.has_value());

  std::deque<Answer> script;
  std::vector<std::string> want;
  for (char c : letters) {
    // Only "c" is accepted. The other seven are refused, but they are settled too and can be
    // cleared away.
    script.push_back(touch_answer(c == 'c'));
    want.push_back(std::string("touch ") + c + " form0");
  }
  // Answers match requests by position: the link yields token "t", then "z" is refused and "t"
  // accepted. "z" comes before "t" although the link was asked first.
  script.insert(script.end(), {link_token('t'), touch_answer(false), touch_answer(true), decision()});
  want.insert(want.end(), {"link /r/ABCDEFGH", "touch z form0", "touch t form0", kNowWord, "done plain decision"});
  EXPECT_EQ(f.drive(*run, script), want);
  f.check_stored();
  // The flag must be down again once tidying has made room, and with both waiting items used the
  // leftovers below are empty.
  EXPECT_FALSE(run->touch_room_needed);
  EXPECT_EQ(workflow_run_take_leftovers(*run), RunLeftovers{});
  const WorkflowSummary s = f.summary();
  EXPECT_FALSE(s.staged_link_code.has_value());
  EXPECT_EQ(s.delivered_touch_count, 1u);  // tidying forgot the first round's tokens
  // "z" and "t" are both answered but still listed: a settled touch counts as pending until it is
  // tidied away.
  EXPECT_EQ(s.pending_touch_count, 2u);
}

TEST(WorkflowRun, DeferredHandoffGivenBackWhenTheRunFails) {
  Fixture f;
  ASSERT_TRUE(workflow_load_or_create(f.store, kBinding).ok());
  for (char c : std::string("abcdefgh")) {
    ASSERT_TRUE(*workflow_stage_installer_token(f.store, kBinding, InstallerHandoff{token(c), std::nullopt}));
  }
  auto run = f.start(with_handoff('z'));
  ASSERT_TRUE(run.ok());
  // The very first touch fails, so no room is made and "z" never gets its turn.
  EXPECT_EQ(f.drive(*run, {fail("network_error", 0, true)}).back(), "error request network_error");
  // The source comes back with the token, so the next start can be given the same hand-off
  // unchanged.
  EXPECT_EQ(workflow_run_take_leftovers(*run),
            (RunLeftovers{.code = {}, .handoff = InstallerHandoff{token('z'), HandoffSource::launch_argument}}));
}

// An activated installation whose accepted touch brings a safe route while 64 are
// pending ends the run without activating again.
TEST(WorkflowRun, SafeRouteLimitWhileActivatedEndsTheRun) {
  for (bool activated : {true, false}) {
    SCOPED_TRACE(activated);
    Fixture f;
    // The document is written directly, since reaching 64 routes through the workflow steps would
    // take as many claimed touches.
    PersistedWorkflow doc = workflow_empty(kBinding);
    // Routes 0 to 63 fill the list, so route(64) in the answer below is new and exceeds the limit
    // rather than repeating an entry.
    for (int i = 0; i < 64; ++i) doc.pending_safe_routes.push_back(route(i));
    doc.pending_touches.push_back(PersistedTouch{.token = token('h'), .installer_handoff = {}});
    ASSERT_TRUE(workflow_store(f.store, doc).ok());
    auto run = f.start({}, activated);
    ASSERT_TRUE(run.ok());
    const auto trace = f.drive(*run, {touch_answer(true, route(64))});
    if (activated) {
      // The touch was accepted, yet no activation request follows and no decision is returned.
      EXPECT_EQ(trace, (std::vector<std::string>{"touch h form0", "done plain none"}));
    } else {
      EXPECT_EQ(trace, (std::vector<std::string>{"touch h form0", "error safe_route_limit"}));
    }
  }
}

// Random starting workflows and random answers, refusals and failures: every pass
// ends within 44 requests, the stored workflow passes its checks after every call,
// and no later pass asks again about a code or touch whose outcome was recorded.
TEST(WorkflowRunProperty, RandomPasses) {
  // A new seed for each execution widens what is covered. It is printed with a failure, and
  // putting that number here repeats the same choices.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Gives a number from 0 to n - 1; n must not be zero. pick(3) == 0 thus holds about one time in
  // three.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* codes[] = {"ABCDEFGH", "jklmnpqr", " 23456789 ", "QRSTUVWX"};
  // Declared outside the loops, so a token is not repeated across passes or installations and a
  // repeated request really means the same touch.
  int next_token = 0;
  const auto fresh_token = [&] {
    // Distinct 43-character tokens: a counter written in letters.
    std::string t(43, 'a');
    // Writes the counter in base 26 from the right: 0 leaves all "a", 1 ends in "b", and 27 ends
    // in "bb".
    for (int n = next_token++, i = 42; n > 0; n /= 26, --i)
      t[static_cast<std::size_t>(i)] = static_cast<char>('a' + n % 26);
    return t;
  };
  const auto maybe_source = [&]() -> std::optional<HandoffSource> {
    if (pick(3) == 0) return std::nullopt;
    // The cast relies on the sources being numbered from 0 to 3.
    return static_cast<HandoffSource>(pick(4));
  };

  for (int installation = 0; installation < 25; ++installation) {
    Fixture f;
    // A random starting workflow built by the steps themselves.
    ASSERT_TRUE(workflow_load_or_create(f.store, kBinding).ok());
    // Between 0 and 8, so every token staged below finds room and the assertion on staging holds.
    const std::size_t touches = pick(9);
    for (std::size_t i = 0; i < touches; ++i) {
      const std::string t = fresh_token();
      ASSERT_TRUE(*workflow_stage_installer_token(f.store, kBinding, InstallerHandoff{t, maybe_source()}));
      // Some touches begin with a recorded outcome. They are not entered in the sets below, which
      // follow only what the passes themselves record.
      if (pick(3) == 0) (void)workflow_record_touch_outcome(f.store, kBinding, t, pick(2) == 0, std::nullopt);
    }
    if (pick(2)) {
      (void)workflow_stage_link_code(f.store, kBinding, "ABCDEFGH",
                                     pick(2) ? std::optional<std::string_view>(kCampaign) : std::nullopt);
      // The fallback mark is set only for the link code staged just before.
      if (pick(3) == 0) (void)workflow_mark_link_fallback(f.store, kBinding, "ABCDEFGH");
    }
    if (pick(2)) {
      auto code = workflow_stage_referral_code(f.store, kBinding, codes[pick(4)], kNow, f.random);
      if (code && pick(3) == 0) (void)workflow_mark_code_processed(f.store, kBinding, *code, pick(2) == 0);
    }
    f.check_stored();

    // Both sets last for all passes of one installation, because the rule to check is that a later
    // pass does not ask again.
    std::set<std::string> recorded_tokens;
    std::set<std::string> recorded_keys;
    bool activated = pick(4) == 0;
    // These stand for what the caller keeps between passes: the leftovers of one run become
    // evidence for the next.
    std::optional<std::string> held_code;
    std::optional<InstallerHandoff> held_handoff;
    for (int pass = 0; pass < 5; ++pass) {
      StartupReferralEvidence evidence{
          .incoming_link = {}, .referral_code = held_code, .installer_handoff = held_handoff};
      if (pick(3) == 0) evidence.incoming_link = kOrigin + (pick(2) ? "/r/JKLMNPQR" : "/r/ABCDEFGH");
      // A new code is added only when none is held, so a code given back by a failed run is not
      // overwritten. The same goes for hand-offs below.
      if (!evidence.referral_code && pick(3) == 0) evidence.referral_code = codes[pick(4)];
      if (!evidence.installer_handoff && pick(3) == 0)
        evidence.installer_handoff = InstallerHandoff{fresh_token(), maybe_source()};
      // Each pass is one second later, so the time pinned by an earlier pass differs from the time
      // offered now.
      auto run = f.start(evidence, activated, at(1'700'000'000 + pass));
      f.check_stored();
      // Without a run there is nothing to ask, so a refused start ends the passes of this
      // installation.
      if (!run) break;

      int requests = 0;
      for (;;) {
        auto next = workflow_run_next_request(*run, f.store);
        f.check_stored();
        if (!next) break;
        ++requests;
        // Done is included in the count, since the number is raised before the request is
        // examined.
        ASSERT_LE(requests, 44);
        const RunRequest& request = *next;
        if (std::holds_alternative<run_request::Done>(request)) break;
        WorkflowResult<std::monostate> accepted = std::monostate{};
        const std::size_t roll = pick(10);
        const RequestFailure network{.code = "network_error", .status = 0, .retryable = true};
        if (const auto* redeem = std::get_if<run_request::RedeemCode>(&request)) {
          EXPECT_FALSE(recorded_keys.contains(redeem->request.idempotency_key)) << "code asked again";
          // Rolls 0 to 3 accept the code, 4 and 5 refuse it by answer, 6 and 7 by not_found, and 8
          // and 9 fail on the network.
          RedeemAnswer a = roll < 6 ? RedeemAnswer{std::get<Candidate>(valid(roll < 4))}
                           : roll < 8
                               ? RedeemAnswer{RequestFailure{.code = "not_found", .status = 404, .retryable = false}}
                               : RedeemAnswer{network};
          accepted = workflow_run_accept_redeem_outcome(*run, f.store, a);
          // A network failure records nothing, so the same key may be asked again later and must
          // stay out of the set.
          if (accepted && roll < 8) recorded_keys.insert(redeem->request.idempotency_key);
        } else if (std::holds_alternative<run_request::ClaimLink>(request)) {
          // Rolls 0 to 3 give a new token, 4 and 5 none, 6 and 7 an unusable location, and 8 and 9
          // a network failure.
          LinkAnswer a = roll < 4   ? LinkAnswer{LinkRedirectOutcome{LinkToken{fresh_token()}}}
                         : roll < 6 ? LinkAnswer{LinkRedirectOutcome{LinkNoToken{}}}
                         : roll < 8 ? LinkAnswer{LinkRedirectOutcome{LinkUnusableLocation{}}}
                                    : LinkAnswer{network};
          accepted = workflow_run_accept_link_outcome(*run, f.store, a);
        } else if (const auto* claim = std::get_if<run_request::ClaimTouch>(&request)) {
          if (claim->claim.form == ClaimResponseSchema::schema_4) {
            EXPECT_FALSE(recorded_tokens.contains(claim->claim.token)) << "touch asked again";
          }
          const bool with_route = pick(4) == 0;
          // Rolls 0 to 2 accept the touch, 3 refuses it, 4 is paid, 5 and 6 ask for another form,
          // 7 and 8 are final refusals, and 9 is a network failure. A route goes only with an
          // accepted touch, since a refused one with a route is an error. With just three route
          // ids, repeats occur as well.
          TouchClaimAnswer a =
              roll < 4   ? std::get<TouchClaimResult>(touch_answer(
                               roll < 3,
                             with_route && roll < 3 ? std::optional(route(static_cast<int>(pick(3)))) : std::nullopt))
              : roll < 5 ? std::get<TouchClaimResult>(paid())
              : roll < 7
                  ? TouchClaimAnswer{RequestFailure{.code = "invalid_request", .status = 400, .retryable = false}}
              : roll < 9 ? TouchClaimAnswer{RequestFailure{.code = "touch_replayed", .status = 409, .retryable = false}}
                         : TouchClaimAnswer{network};
          accepted = workflow_run_accept_touch_claim(*run, f.store, a);
          // An invalid_request before the candidate_only form is accepted but only leads to the
          // next form. The token has no outcome yet, so recording it here would wrongly report its
          // next request as a repeat.
          const bool form_step = (roll == 5 || roll == 6) && claim->claim.form != ClaimResponseSchema::candidate_only;
          if (accepted && !form_step) recorded_tokens.insert(claim->claim.token);
        } else {
          ActivationAnswer a =
              roll < 8 ? ActivationAnswer{std::get<AttributionDecision>(decision())} : ActivationAnswer{network};
          accepted = workflow_run_accept_activation(*run, a);
          // Later passes start as activated, as an installation would after a successful
          // activation.
          if (accepted) activated = true;
        }
        f.check_stored();
        // A failed accept ends the pass but not the installation: the leftovers are still
        // collected and the next pass starts from the stored state.
        if (!accepted) break;
      }
      RunLeftovers left = workflow_run_take_leftovers(*run);
      held_code = left.code;
      held_handoff = left.handoff;
    }
  }
}

}  // namespace
}  // namespace mivo
