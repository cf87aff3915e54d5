/*
 * Drives one pass as a state machine over the stored workflow. Starting stages the evidence and
 * sets the first state; the caller then alternates between asking for the next request and handing
 * its answer to the matching accept function, until the request is Done. The store is the lasting
 * record and is read again at each decision, while the run holds the current state, the deferred
 * items and a few flags. Functions set the state to Failed before risky work and replace it once
 * the next state is known, so an early return usually leaves the run unusable.
 */
#include "mivo/core/referral/workflow_run.h"

#include <utility>

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/referral/workflow_steps.h"

namespace mivo {
namespace {

using K = WorkflowErrorKind;
using Ok = std::monostate;

// Reports that a step found nothing to change, although the run had just relied on that entry
// being stored.
WorkflowError missing() { return WorkflowError::of(K::missing); }

// Takes the failure over by move, so callers must have finished reading its code and status.
WorkflowError request_error(RequestFailure failure) { return {.kind = K::request, .request = std::move(failure)}; }

// A step that must apply: its failure as it is, its false as `missing`.
WorkflowResult<Ok> applied(const WorkflowResult<bool>& step) {
  // Keeps the two negative outcomes apart: a step that failed passes its own error on, and a step
  // that succeeded with false becomes `missing`.
  if (!step) return step.failure();
  if (!*step) return missing();
  return Ok{};
}

// Relies on the forms having consecutive values, and does not check the end of the range: the
// caller must rule out candidate_only first.
ClaimResponseSchema next_form(ClaimResponseSchema form) {
  return static_cast<ClaimResponseSchema>(static_cast<std::uint8_t>(form) + 1);
}

// These answers settle the code, which is then marked processed as not accepted. With another
// error code the run fails and the code stays stored as unprocessed.
bool is_final_redeem_refusal(std::string_view code) {
  return code == "invalid_referral" || code == "candidate_limit" || code == "not_found";
}

}  // namespace

WorkflowResult<ReferralWorkflowRun> workflow_run_start(const DocumentStore& store, const HostCrypto& random,
                                                       const RunContext& context,
                                                       const StartupReferralEvidence& evidence) {
  const WorkflowBinding& binding = context.binding;
  // Called for its effect and its failure; the content is loaded again at the end, after the
  // staging below has changed it.
  if (auto first = workflow_load_or_create(store, binding); !first) return first.failure();

  std::optional<UtcInstant> activation_time;
  if (!context.activated) {
    auto recorded = workflow_record_activation_time(store, binding, context.now);
    if (!recorded) return recorded.failure();
    // The run uses the time the step returns, which need not be context.now.
    activation_time = *recorded;
  }

  if (evidence.incoming_link) {
    // A link that does not parse ends the start here, before the typed code or the hand-off has
    // been staged.
    Checked<ReferralLinkTarget> target = link_parse_incoming(*evidence.incoming_link, context.trusted_origin);
    if (!target) return WorkflowError::invalid(target.failure());
    std::optional<std::string_view> campaign;
    // A view into target, which stays alive until the staging call below is done.
    if (target->campaign_id) campaign = *target->campaign_id;
    if (auto staged = applied(workflow_stage_link_code(store, binding, target->code, campaign)); !staged) {
      return staged.failure();
    }
  }

  std::optional<PendingCode> deferred_code;
  if (evidence.referral_code) {
    auto staged = workflow_stage_referral_code(store, binding, *evidence.referral_code, context.now, random);
    if (!staged) {
      // Only a conflict with a code that is already stored is handled here. The stored document
      // then decides whether the new code waits or is dropped.
      if (staged.failure().kind != K::code_conflict) return staged.failure();
      auto summary = workflow_load_or_create(store, binding);
      if (!summary) return summary.failure();
      if (!summary->code_processed) {
        // The stored code still waits for its answer: this one waits its turn.
        Checked<std::string> normalised = require_valid_referral_code(*evidence.referral_code);
        if (!normalised) return WorkflowError::invalid(normalised.failure());
        // The key and the time are fixed now, because this code is staged later as it is, once the
        // stored code has its answer.
        deferred_code = PendingCode{.code = std::move(*normalised),
                                    .idempotency_key = make_redemption_idempotency_key(random),
                                    .occurred_at = context.now};
      }
      // Otherwise the stored code was accepted and this one is dropped.
    }
  }

  std::optional<InstallerHandoff> deferred_handoff;
  // On an activated installation a hand-off is neither staged nor deferred.
  if (evidence.installer_handoff && !context.activated) {
    auto staged = workflow_stage_installer_token(store, binding, *evidence.installer_handoff);
    if (!staged) {
      // With no room for another touch the hand-off waits in the run, and
      // workflow_run_next_request stages it again after compacting.
      if (staged.failure().kind != K::touch_limit) return staged.failure();
      deferred_handoff = evidence.installer_handoff;
    } else if (!*staged) {
      return missing();
    }
  }

  // Loaded last, so the delivery flags below reflect what is stored after staging.
  auto summary = workflow_load_or_create(store, binding);
  if (!summary) return summary.failure();
  return ReferralWorkflowRun{
      .activation_time = activation_time,
      .binding = summary->binding,
      .deferred_code = std::move(deferred_code),
      .deferred_handoff = std::move(deferred_handoff),
      .state = run_state::CheckCode{},
      .now = context.now,
      .activated = context.activated,
      .delivered_any = summary->delivered_touch_count > 0 || summary->code_delivered,
      .code_delivered = summary->code_delivered,
      .explicit_code_required = false,
      .touch_room_needed = false,
  };
}

// Loops through the states that need no answer and returns at the first request. In the simplest
// pass with one pending touch, successive calls give ClaimTouch, then Activate, then Done, as long
// as each answer is accepted in between.
WorkflowResult<RunRequest> workflow_run_next_request(ReferralWorkflowRun& run, const DocumentStore& store) {
  namespace st = run_state;
  namespace rq = run_request;
  const WorkflowBinding& binding = run.binding;
  bool tidied = false;
  for (;;) {
    // Checked before the state is taken out below, so a call at the wrong time leaves the awaited
    // answer still acceptable.
    if (std::holds_alternative<st::AwaitingRedeem>(run.state) ||
        std::holds_alternative<st::AwaitingLinkClaim>(run.state) ||
        std::holds_alternative<st::AwaitingTouchClaim>(run.state) ||
        std::holds_alternative<st::AwaitingActivation>(run.state) || std::holds_alternative<st::Failed>(run.state)) {
      return WorkflowError::invalid(kRunNotWaiting);
    }
    // Returns a copy and keeps the state, so asking again after the end gives the same result.
    if (const auto* done = std::get_if<st::Done>(&run.state)) return RunRequest{rq::Done{*done}};

    // Taken out while it is handled; a failure before a new state is set leaves `Failed`.
    RunState current = std::exchange(run.state, st::Failed{});

    if (std::holds_alternative<st::CheckCode>(current)) {
      auto summary = workflow_load_or_create(store, binding);
      if (!summary) return summary.failure();
      // A processed code remains in the document, so its presence alone does not mean that it
      // still has to be sent.
      if (summary->pending_code && !summary->code_processed) {
        const PendingCode& code = *summary->pending_code;
        Checked<RedemptionRequest> request =
            check_redemption_request(binding.installation_id, code.code, code.occurred_at, code.idempotency_key);
        if (!request) return WorkflowError::invalid(request.failure());
        run.state = st::AwaitingRedeem{code};
        return RunRequest{rq::RedeemCode{std::move(*request)}};
      }
      run.state = st::StagedLink{};
      continue;
    }

    if (std::holds_alternative<st::StagedLink>(current)) {
      auto summary = workflow_load_or_create(store, binding);
      if (!summary) return summary.failure();
      // Set before the steps below, so a failure in one of them leaves the run in NextTouch rather
      // than Failed.
      run.state = st::NextTouch{};
      if (!summary->staged_link_code) continue;
      const std::string& code = *summary->staged_link_code;
      // After a delivered code, a link without a campaign is consumed without a request. One with
      // a campaign goes on to the branches below and may still be claimed.
      if (run.code_delivered && !summary->staged_link_campaign_id) {
        if (auto c = applied(workflow_consume_staged_link(store, binding, code)); !c) return c.failure();
      } else if (summary->link_fallback_in_effect) {
        // The server has already answered this link without a token, so it is not claimed again.
        // It is either used up here or kept staged while an explicit code is needed.
        if (run.code_delivered || run.activated) {
          if (auto c = applied(workflow_consume_staged_link(store, binding, code)); !c) return c.failure();
        } else {
          run.explicit_code_required = true;
        }
      } else if (summary->pending_touch_count < kMaxPendingTouches) {
        std::optional<std::string_view> campaign;
        if (summary->staged_link_campaign_id) campaign = *summary->staged_link_campaign_id;
        Checked<std::string> path = link_build_path(code, campaign);
        if (!path) return WorkflowError::invalid(path.failure());
        // The code is kept in the state because the answer does not bring it back, and the accept
        // function needs it to find the staged link.
        run.state = st::AwaitingLinkClaim{code};
        return RunRequest{rq::ClaimLink{std::move(*path)}};
      } else {
        // A claimed link may turn into a pending touch, so it is not requested while there is no
        // slot for one. The link stays staged until Conclude has made room.
        run.touch_room_needed = true;
      }
      continue;
    }

    if (std::holds_alternative<st::NextTouch>(current)) {
      auto next = workflow_next_touch(store, binding);
      if (!next) return next.failure();
      if (*next) {
        // The claim starts with the default form; a refusal of the form by the server moves it on
        // to the next one.
        run.state = st::ClaimTouch{RunTouchClaim{.token = std::move((*next)->token), .source = (*next)->source}};
      } else {
        run.state = st::Conclude{};
      }
      continue;
    }

    if (auto* claim = std::get_if<st::ClaimTouch>(&current)) {
      // The state takes its copy first, because the next line moves the claim into the request.
      run.state = st::AwaitingTouchClaim{claim->claim};
      return RunRequest{rq::ClaimTouch{.installation_id = binding.installation_id, .claim = std::move(claim->claim)}};
    }

    // Conclude.
    if (run.explicit_code_required) {
      // Nothing was delivered, so the pass ends by asking for a code and without an activation
      // request. The link stays staged.
      if (!run.delivered_any) {
        run.state = st::Done{.explicit_code_required = true};
        return RunRequest{rq::Done{.explicit_code_required = true}};
      }
      auto summary = workflow_load_or_create(store, binding);
      if (!summary) return summary.failure();
      // Something else was delivered, so the fallback link is no longer needed: it is consumed and
      // the run goes on towards activation.
      if (summary->staged_link_code) {
        if (auto c = applied(workflow_consume_staged_link(store, binding, *summary->staged_link_code)); !c) {
          return c.failure();
        }
      }
    }
    // An installation that is already activated and got nothing new has no reason to ask for
    // another decision.
    if (run.activated && !run.delivered_any) {
      run.state = st::Done{};
      return RunRequest{rq::Done{}};
    }
    // Tidying runs at most once per call: afterwards the restaged hand-off or the
    // link is claimable, or the flags that led here are clear.
    if (!run.activated && !tidied && (run.deferred_handoff || run.touch_room_needed)) {
      tidied = true;
      // For example, a link that found all slots taken set touch_room_needed. Once the touches
      // have been claimed, compacting frees slots, and the return to StagedLink below lets the
      // link be requested in the same call.
      if (auto c = applied(workflow_compact_processed(store, binding)); !c) return c.failure();
      if (run.deferred_handoff) {
        if (auto s = applied(workflow_stage_installer_token(store, binding, *run.deferred_handoff)); !s) {
          return s.failure();
        }
        // Cleared only after staging succeeded, so a failure above leaves the hand-off in the run
        // for workflow_run_take_leftovers.
        run.deferred_handoff.reset();
      }
      run.touch_room_needed = false;
      run.state = st::StagedLink{};
      continue;
    }
    UtcInstant activation_time = run.now;
    // A time recorded at the start is used again as it is; an activated run that delivered
    // something has none yet and records it here.
    if (run.activation_time) {
      activation_time = *run.activation_time;
    } else {
      auto recorded = workflow_record_activation_time(store, binding, run.now);
      if (!recorded) return recorded.failure();
      activation_time = *recorded;
      // Kept for the end of the delivery, which records it with the decision.
      run.activation_time = activation_time;
    }
    run.state = st::AwaitingActivation{};
    return RunRequest{rq::Activate{.installation_id = binding.installation_id, .activation_time = activation_time}};
  }
}

WorkflowResult<std::monostate> workflow_run_accept_redeem_outcome(ReferralWorkflowRun& run, const DocumentStore& store,
                                                                  RedeemAnswer answer) {
  auto* awaiting = std::get_if<run_state::AwaitingRedeem>(&run.state);
  if (awaiting == nullptr) return WorkflowError::invalid(kRunNotWaiting);
  // Moved out before the state is replaced, since that assignment destroys the object `awaiting`
  // points to. The other accept functions follow the same order.
  const PendingCode code = std::move(awaiting->code);
  run.state = run_state::Failed{};

  bool accepted = false;
  if (auto* failure = std::get_if<RequestFailure>(&answer)) {
    if (!is_final_redeem_refusal(failure->code)) return request_error(std::move(*failure));
  } else {
    accepted = std::get<Candidate>(answer).valid;
    // The two flags differ on purpose of scope: delivered_any keeps an earlier success, while
    // code_delivered takes the result of this code alone.
    run.delivered_any = run.delivered_any || accepted;
    run.code_delivered = accepted;
  }
  // The answer is stored before the run moves on, so a later pass will not redeem this code again.
  if (auto marked = applied(workflow_mark_code_processed(store, run.binding, code, accepted)); !marked) {
    return marked.failure();
  }
  run.state = run_state::StagedLink{};
  if (run.deferred_code) {
    // Three outcomes: staged means going back to CheckCode to redeem it; a conflict drops the
    // deferred code and continues with the link; another failure returns with the code still held
    // by the run.
    auto staged = workflow_stage_pending_code(store, run.binding, *run.deferred_code);
    if (staged) {
      run.state = run_state::CheckCode{};
    } else if (staged.failure().kind != K::code_conflict) {
      return staged.failure();  // the deferred code stays for the next pass
    }
    run.deferred_code.reset();
  }
  return Ok{};
}

WorkflowResult<std::monostate> workflow_run_accept_link_outcome(ReferralWorkflowRun& run, const DocumentStore& store,
                                                                LinkAnswer answer) {
  auto* awaiting = std::get_if<run_state::AwaitingLinkClaim>(&run.state);
  if (awaiting == nullptr) return WorkflowError::invalid(kRunNotWaiting);
  const std::string code = std::move(awaiting->code);
  run.state = run_state::Failed{};

  // Nothing has been written yet, so the link stays staged for a later run.
  if (auto* failure = std::get_if<RequestFailure>(&answer)) return request_error(std::move(*failure));
  const LinkRedirectOutcome& outcome = std::get<LinkRedirectOutcome>(answer);
  WorkflowResult<bool> step = false;
  if (const auto* token = std::get_if<LinkToken>(&outcome)) {
    // The link becomes a pending touch under the received token, which NextTouch then finds like
    // the others.
    step = workflow_record_link_touch(store, run.binding, code, token->token);
  } else if (std::holds_alternative<LinkNoToken>(outcome)) {
    if (run.code_delivered || run.activated) {
      step = workflow_consume_staged_link(store, run.binding, code);
    } else {
      step = workflow_mark_link_fallback(store, run.binding, code);
      // Set only when the mark was stored. Conclude acts on the flag after the remaining touches
      // have had their chance to deliver.
      if (step && *step) run.explicit_code_required = true;
    }
  } else {
    step = workflow_consume_staged_link(store, run.binding, code);
  }
  if (auto a = applied(step); !a) return a.failure();
  run.state = run_state::NextTouch{};
  return Ok{};
}

WorkflowResult<std::monostate> workflow_run_accept_touch_claim(ReferralWorkflowRun& run, const DocumentStore& store,
                                                               TouchClaimAnswer answer) {
  auto* awaiting = std::get_if<run_state::AwaitingTouchClaim>(&run.state);
  if (awaiting == nullptr) return WorkflowError::invalid(kRunNotWaiting);
  RunTouchClaim claim = std::move(awaiting->claim);
  run.state = run_state::Failed{};

  bool accepted = false;
  std::optional<SafeRouteDelivery> safe_route;
  bool referral_answer = false;
  if (auto* failure = std::get_if<RequestFailure>(&answer)) {
    // The server did not accept this form of the request, so the same token is tried with the next
    // form and nothing is stored. The retries end at candidate_only.
    if (failure->status == 400 && failure->code == "invalid_request" &&
        claim.form != ClaimResponseSchema::candidate_only) {
      claim.form = next_form(claim.form);
      run.state = run_state::ClaimTouch{std::move(claim)};
      return Ok{};
    }
    // Recognised claim errors settle the touch and fall through to be recorded as not accepted;
    // others fail the run before the touch is changed.
    if (!match_touch_claim_error(failure->code)) return request_error(std::move(*failure));
  } else if (auto* referral = std::get_if<ReferralClaimResult>(&std::get<TouchClaimResult>(answer))) {
    referral_answer = true;
    accepted = referral->candidate.valid;
    safe_route = std::move(referral->safe_route);
    run.delivered_any = run.delivered_any || accepted;
  }
  // A paid touch is recorded by the worker; here it counts as not accepted.
  auto recorded = workflow_record_touch_outcome(store, run.binding, claim.token, accepted, safe_route);
  if (!recorded) {
    // An activated installation with no room for another safe route ends the pass normally instead
    // of failing, and no further touches are claimed.
    if (referral_answer && run.activated && recorded.failure().kind == K::safe_route_limit) {
      run.state = run_state::Done{};
      return Ok{};
    }
    return recorded.failure();
  }
  if (!*recorded) return missing();
  run.state = run_state::NextTouch{};
  return Ok{};
}

// Takes no store: the decision is kept in the Done state and reaches the caller through the next
// call for a request.
WorkflowResult<std::monostate> workflow_run_accept_activation(ReferralWorkflowRun& run, ActivationAnswer answer) {
  if (!std::holds_alternative<run_state::AwaitingActivation>(run.state)) return WorkflowError::invalid(kRunNotWaiting);
  run.state = run_state::Failed{};
  if (auto* failure = std::get_if<RequestFailure>(&answer)) return request_error(std::move(*failure));
  AttributionDecision& decision = std::get<AttributionDecision>(answer);
  // A decision for another installation must not be passed on, so the run stays Failed.
  if (decision.installation_id != run.binding.installation_id) return WorkflowError::invalid(kRunDecisionMismatch);
  run.state = run_state::Done{.explicit_code_required = false, .decision = std::move(decision)};
  return Ok{};
}

RunLeftovers workflow_run_take_leftovers(ReferralWorkflowRun& run) {
  RunLeftovers out;
  if (run.deferred_code) out.code = std::move(run.deferred_code->code);
  out.handoff = std::move(run.deferred_handoff);
  // A moved-from optional still counts as holding a value, so both are reset; a second call then
  // returns empty leftovers.
  run.deferred_code.reset();
  run.deferred_handoff.reset();
  return out;
}

}  // namespace mivo
