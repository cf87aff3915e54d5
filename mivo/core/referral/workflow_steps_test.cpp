/*
 * Drives the workflow steps against an in-memory store and checks what they return, what they
 * leave in the document and how often they write. Each test runs a chain of steps on one Fixture,
 * so later expectations rest on the state left by earlier ones and the order of the lines matters.
 * Write counts carry much of the proof: a step recognised as a repeat or refused has to leave the
 * count at zero.
 */
#include "mivo/core/referral/workflow_steps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::CallLog;
using testing::MemoryDocumentStore;
using K = WorkflowErrorKind;

const WorkflowBinding kStepsBinding{"gen-1", std::string(43, 'k'), "ins_0123456789abcdef0123456789abcdef"};
// Has the form the campaign check accepts; StagedLinks uses the same digits partly in upper case
// to get a refusal.
const std::string kStepsCampaign = "cmp_0123456789abcdef0123456789abcdef";
// One letter stands for a whole token, in a form that passes the check in workflow_next_touch.
std::string token(char c) { return std::string(43, c); }
// The character sets the ID and `name` the content, so step_route('1') and step_route('1',
// "other") share an ID but differ in content, which is how the tests provoke a conflict.
SafeRouteDelivery step_route(char c, std::string name = "open") {
  return SafeRouteDelivery{.delivery_id = "rte_" + std::string(64, c), .name = std::move(name), .parameters = {{"a", "1"}}};
}
// Whole seconds since the Unix epoch: at(100) is stored as 1970-01-01T00:01:40Z.
UtcInstant at(std::int64_t s) { return *UtcInstant::make(s, 0); }

// A store with a bound document, and a count of writes since the last look.
struct Fixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // Must stay below `log`: members are initialised in declaration order, and the store is built
  // from the log.
  MemoryDocumentStore store{log};
  testing::FixedRandomCrypto random{0x11};

  explicit Fixture(bool bound = true) {
    if (bound) {
      EXPECT_TRUE(workflow_load_or_create(store, kStepsBinding).ok());
    }
    // Forgets whatever creating the document logged, so counts start with the first step under
    // test.
    log->clear();
  }
  // Counting also empties the log, reads included. A bare f.writes() therefore discards earlier
  // writes before a counted stretch.
  int writes() {
    int n = 0;
    for (const std::string& e : log->entries()) n += e.starts_with("store.write") ? 1 : 0;
    log->clear();
    return n;
  }
  // Unwraps both the result and the optional unchecked, so call it only when a bound document is
  // stored.
  PersistedWorkflow doc() { return **workflow_load(store, kStepsBinding); }
  std::string bytes() {
    const auto d = store.document(kWorkflowDocumentName);
    return d ? std::string(d->begin(), d->end()) : "";
  }
};

TEST(WorkflowSteps, StageReferralCode) {
  Fixture none(false);
  // "x" is no valid code either, but the missing document is found first. The link step below
  // answers the same situation with false instead of an error.
  EXPECT_EQ(workflow_stage_referral_code(none.store, kStepsBinding, "x", at(1), none.random).failure().kind, K::missing);
  EXPECT_EQ(workflow_stage_link_code(none.store, kStepsBinding, "x", std::nullopt).value(), false);
  EXPECT_EQ(none.writes(), 0);

  Fixture f;
  const auto staged = workflow_stage_referral_code(f.store, kStepsBinding, " abcdefgh\t", at(100), f.random);
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(staged->code, "ABCDEFGH");
  // Each random byte is 0x11. The version and variant bits of a UUID turn two of them into 0x41
  // and 0x91, which gives the groups 4111 and 9111.
  EXPECT_EQ(staged->idempotency_key, "redeem-11111111-1111-4111-9111-111111111111");
  EXPECT_EQ(f.writes(), 1);
  const std::string after = f.bytes();
  // With other random bytes and a later time, a fresh record would differ in key and time, so
  // equality shows that the stored one came back.
  testing::FixedRandomCrypto other(0x22);
  const auto again = workflow_stage_referral_code(f.store, kStepsBinding, "ABCDEFGH", at(200), other);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *staged);
  EXPECT_EQ(f.writes(), 0);
  EXPECT_EQ(f.bytes(), after);

  // The first code has not been answered yet, so a different one cannot replace it.
  EXPECT_EQ(workflow_stage_referral_code(f.store, kStepsBinding, "JKLMNPQR", at(300), f.random).failure().kind,
            K::code_conflict);
  // Normalizing comes before the conflict check, so a malformed code is invalid even while another
  // one is waiting.
  EXPECT_EQ(workflow_stage_referral_code(f.store, kStepsBinding, "I", at(300), f.random).failure(),
            WorkflowError::invalid(Failure{"referral code must be eight checksum-alphabet characters"}));
  EXPECT_EQ(f.writes(), 0);

  // Refused: a new code replaces it; accepted: it conflicts.
  ASSERT_TRUE(*workflow_mark_code_processed(f.store, kStepsBinding, *staged, false));
  const auto replaced = workflow_stage_referral_code(f.store, kStepsBinding, "JKLMNPQR", at(300), other);
  ASSERT_TRUE(replaced.ok());
  // The refusal of the first code must not carry over to its replacement.
  EXPECT_FALSE(f.doc().code_processed);
  EXPECT_FALSE(f.doc().code_delivered);
  ASSERT_TRUE(*workflow_mark_code_processed(f.store, kStepsBinding, *replaced, true));
  f.writes();
  // The same answer again is true and the opposite is false. The third call passes the replaced
  // code, whose record no longer matches the stored one.
  EXPECT_TRUE(*workflow_mark_code_processed(f.store, kStepsBinding, *replaced, true));
  EXPECT_FALSE(*workflow_mark_code_processed(f.store, kStepsBinding, *replaced, false));
  EXPECT_FALSE(*workflow_mark_code_processed(f.store, kStepsBinding, *staged, true));
  EXPECT_EQ(workflow_stage_referral_code(f.store, kStepsBinding, "23456789", at(400), f.random).failure().kind,
            K::code_conflict);
  EXPECT_EQ(f.writes(), 0);
  // After the code was accepted a link is kept out.
  EXPECT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "ABCDEFGH", std::nullopt));
  EXPECT_EQ(f.writes(), 0);
}

TEST(WorkflowSteps, StagedLinks) {
  Fixture f;
  EXPECT_EQ(workflow_stage_link_code(f.store, kStepsBinding, "abcdefgh", "cmp_0123456789ABCDEF0123456789abcdef").failure(),
            WorkflowError::invalid(Failure{"campaign ID must be an opaque cmp_ identifier"}));
  // Code and campaign are both bad here, and the error about the code comes first.
  EXPECT_EQ(workflow_stage_link_code(f.store, kStepsBinding, "abc", "bad").failure(),
            WorkflowError::invalid(Failure{"referral code must be eight checksum-alphabet characters"}));
  ASSERT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "abcdefgh", std::nullopt));
  EXPECT_EQ(f.writes(), 1);
  EXPECT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "ABCDEFGH", std::nullopt));
  EXPECT_EQ(f.writes(), 0);
  ASSERT_TRUE(*workflow_mark_link_fallback(f.store, kStepsBinding, "ABCDEFGH"));
  EXPECT_TRUE(*workflow_mark_link_fallback(f.store, kStepsBinding, "ABCDEFGH"));
  EXPECT_FALSE(*workflow_mark_link_fallback(f.store, kStepsBinding, "23456789"));
  // Of the three calls only the first changed the document: the second is a repeat and the third
  // names a code that is not staged.
  EXPECT_EQ(f.writes(), 1);
  // The code is the same but now has a campaign, so this is a new staging and the fallback mark
  // set above goes away.
  ASSERT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "ABCDEFGH", kStepsCampaign));
  EXPECT_EQ(f.doc().pending_personal_link_campaign_id, kStepsCampaign);
  EXPECT_FALSE(f.doc().personal_link_fallback_code.has_value());
  ASSERT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "ABCDEFGH", std::nullopt));
  EXPECT_FALSE(f.doc().pending_personal_link_campaign_id.has_value());

  // Continue without a code: only a link waiting for the fallback is dropped.
  f.writes();
  // A link is staged, but staging it anew cleared its mark, so there is nothing to drop.
  EXPECT_FALSE(*workflow_continue_without_code(f.store, kStepsBinding));
  EXPECT_EQ(f.writes(), 0);
  ASSERT_TRUE(*workflow_mark_link_fallback(f.store, kStepsBinding, "ABCDEFGH"));
  EXPECT_TRUE(*workflow_continue_without_code(f.store, kStepsBinding));
  EXPECT_FALSE(f.doc().pending_personal_link_code.has_value());

  // A link that became a touch is not staged again.
  ASSERT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "ABCDEFGH", kStepsCampaign));
  // The lower-case code still finds the staged link, because the step normalizes it first.
  ASSERT_TRUE(*workflow_record_link_touch(f.store, kStepsBinding, "abcdefgh", token('t')));
  const PersistedWorkflow d = f.doc();
  EXPECT_EQ(d.personal_link_touch_codes.at(token('t')), "ABCDEFGH");
  EXPECT_FALSE(d.pending_personal_link_code.has_value());
  EXPECT_FALSE(d.pending_touches.back().installer_handoff.has_value());
  f.writes();
  // True because the code is found among the recorded touches, not because it was staged, so the
  // consuming step below finds no link.
  EXPECT_TRUE(*workflow_stage_link_code(f.store, kStepsBinding, "ABCDEFGH", std::nullopt));
  EXPECT_FALSE(*workflow_consume_staged_link(f.store, kStepsBinding, "ABCDEFGH"));
  EXPECT_EQ(f.writes(), 0);
}

TEST(WorkflowSteps, TouchesAndSafeRoutes) {
  Fixture f;
  // Tokens 'a' to 'h' fill the list. A ninth is refused, while repeating 'c' still succeeds
  // because duplicates are looked for before the limit.
  for (char c = 'a'; c < 'a' + 8; ++c) {
    ASSERT_TRUE(*workflow_stage_installer_token(f.store, kStepsBinding, {token(c), HandoffSource::mark_of_the_web}));
  }
  EXPECT_EQ(f.writes(), 8);
  EXPECT_EQ(workflow_stage_installer_token(f.store, kStepsBinding, {token('z'), std::nullopt}).failure().kind,
            K::touch_limit);
  EXPECT_TRUE(*workflow_stage_installer_token(f.store, kStepsBinding, {token('c'), std::nullopt}));
  EXPECT_EQ(f.writes(), 0);
  EXPECT_EQ(workflow_next_touch(f.store, kStepsBinding)->value().token, token('a'));

  // Refused without a write, so touch 'a' is still waiting and can be rejected properly below.
  EXPECT_EQ(workflow_record_touch_outcome(f.store, kStepsBinding, token('a'), false, step_route('1')).failure(),
            WorkflowError::invalid(Failure{"a rejected referral touch cannot deliver a safe route"}));
  // 'z' was turned away at the limit, so it is not a pending touch and its outcome is not
  // recorded.
  EXPECT_FALSE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('z'), true, std::nullopt));
  EXPECT_EQ(f.writes(), 0);
  ASSERT_TRUE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('a'), false, std::nullopt));
  ASSERT_TRUE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('b'), true, step_route('1')));
  EXPECT_EQ(f.writes(), 2);
  // Route '1' is already waiting from touch 'b', and 'c' brings the same ID under another name.
  // The conflict leaves 'c' unprocessed, which is why it is the next touch further down.
  EXPECT_EQ(workflow_record_touch_outcome(f.store, kStepsBinding, token('c'), true, step_route('1', "other")).failure().kind,
            K::safe_route_conflict);
  // Repeated answers write nothing.
  EXPECT_FALSE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('a'), true, std::nullopt));
  EXPECT_TRUE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('a'), false, std::nullopt));
  EXPECT_TRUE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('b'), true, step_route('1')));
  EXPECT_EQ(workflow_record_touch_outcome(f.store, kStepsBinding, token('b'), true, step_route('1', "other")).failure().kind,
            K::safe_route_conflict);
  EXPECT_EQ(f.writes(), 0);
  EXPECT_EQ(workflow_next_touch(f.store, kStepsBinding)->value().token, token('c'));
  EXPECT_EQ(*workflow_pending_safe_routes(f.store, kStepsBinding), std::vector<SafeRouteDelivery>{step_route('1')});

  f.log->clear();
  EXPECT_EQ(workflow_acknowledge_safe_route(f.store, kStepsBinding, "rte_" + std::string(64, 'A')).failure(),
            WorkflowError::invalid(Failure{"safe route delivery ID is invalid"}));
  EXPECT_TRUE(f.log->entries().empty());  // refused before the store is read
  // An ID that is not pending counts as acknowledged: true, with no write.
  EXPECT_TRUE(*workflow_acknowledge_safe_route(f.store, kStepsBinding, step_route('9').delivery_id));
  EXPECT_EQ(f.writes(), 0);
  EXPECT_TRUE(*workflow_acknowledge_safe_route(f.store, kStepsBinding, step_route('1').delivery_id));
  EXPECT_EQ(f.writes(), 1);
  // 'b' was accepted with this very route, but the route has been acknowledged and is no longer
  // pending, so the repeat cannot be confirmed.
  EXPECT_FALSE(*workflow_record_touch_outcome(f.store, kStepsBinding, token('b'), true, step_route('1')));

  ASSERT_TRUE(*workflow_compact_processed(f.store, kStepsBinding));
  const PersistedWorkflow d = f.doc();
  // Eight touches were staged, and 'a' (rejected) and 'b' (accepted) were answered: 8 - 2 = 6.
  EXPECT_EQ(d.pending_touches.size(), 6U);
  EXPECT_TRUE(d.processed_touch_tokens.empty());
  EXPECT_TRUE(d.delivered_touch_tokens.empty());
}

TEST(WorkflowSteps, ActivationTimeAndReset) {
  Fixture f;
  EXPECT_EQ(*workflow_record_activation_time(f.store, kStepsBinding, at(100)), at(100));
  EXPECT_EQ(*workflow_record_activation_time(f.store, kStepsBinding, at(200)), at(100));
  // Two calls but one write: the second returns the stored time and drops at(200).
  EXPECT_EQ(f.writes(), 1);
  // The document holds only the activation time, which a reset keeps, so there is nothing to
  // write.
  EXPECT_TRUE(*workflow_reset_evidence(f.store, kStepsBinding));
  EXPECT_EQ(f.writes(), 0);
  ASSERT_TRUE(*workflow_stage_installer_token(f.store, kStepsBinding, {token('a'), std::nullopt}));
  f.writes();
  EXPECT_TRUE(*workflow_reset_evidence(f.store, kStepsBinding));
  EXPECT_EQ(f.writes(), 1);
  EXPECT_TRUE(f.doc().pending_touches.empty());
  EXPECT_EQ(f.doc().activation_time, "1970-01-01T00:01:40Z");

  Fixture none(false);
  // Without a document this step fails, as it has no time to return, while the two below answer
  // false.
  EXPECT_EQ(workflow_record_activation_time(none.store, kStepsBinding, at(1)).failure().kind, K::missing);
  EXPECT_FALSE(*workflow_reset_evidence(none.store, kStepsBinding));
  EXPECT_FALSE(*workflow_compact_processed(none.store, kStepsBinding));
  EXPECT_EQ(none.writes(), 0);
}

TEST(WorkflowSteps, ApplyCommand) {
  Fixture f;
  const std::string origin = "https://r.example";
  // The upper-case R in the host still matches the origin. Campaign and code both come out of the
  // link's path.
  ASSERT_TRUE(*workflow_apply_command(f.store, kStepsBinding, IncomingLinkCommand{"https://R.example/c/" + kStepsCampaign + "/r/ABCDEFGH"},
                                      origin, at(1), f.random));
  EXPECT_EQ(f.doc().pending_personal_link_campaign_id, kStepsCampaign);
  EXPECT_EQ(workflow_apply_command(f.store, kStepsBinding, IncomingLinkCommand{"https://x.example/r/ABCDEFGH"}, origin,
                                   at(1), f.random)
                .failure(),
            WorkflowError::invalid(Failure{"incoming referral link origin is not trusted"}));
  // A staged link does not stop an entered code from being staged; `now`, here at(5), becomes its
  // time.
  ASSERT_TRUE(*workflow_apply_command(f.store, kStepsBinding, ReferralCodeCommand{"jklmnpqr"}, origin, at(5), f.random));
  EXPECT_EQ(f.doc().pending_code->occurred_at, "1970-01-01T00:00:05Z");
  ASSERT_TRUE(*workflow_apply_command(f.store, kStepsBinding,
                                      InstallerTokenCommand{{token('q'), HandoffSource::launch_argument}}, origin,
                                      at(1), f.random));
  EXPECT_EQ(f.doc().pending_touches[0].installer_handoff, "launch_argument");
  // The link from the first command is still staged but was never marked for the fallback, so
  // nothing is dropped.
  EXPECT_FALSE(*workflow_apply_command(f.store, kStepsBinding, ContinueWithoutCodeCommand{}, origin, at(1), f.random));
}

}  // namespace
}  // namespace mivo
