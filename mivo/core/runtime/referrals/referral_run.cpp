/*
 * Carries out one pass of referral delivery on the worker. After the module, binding, discard and
 * document checks it either sends one plain activation or starts a workflow run and loops over it:
 * the run names its next request, perform makes the exchange, and the answer handed back moves the
 * run on. Both ways collapse into one RunEnd, and end_run turns that value into follow-up work.
 * Evidence leaves the worker context before the run starts, and what is still needed must be put
 * back before end_run, because end_run can go straight on to other referral commands.
 */
#include "mivo/core/runtime/referrals/referral_run.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mivo/core/identity/documents.h"
#include "mivo/core/paid/store/paid_updates.h"
#include "mivo/core/referral/referral_failpoint.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/referral/requests.h"
#include "mivo/core/referral/touch_claim_response.h"
#include "mivo/core/referral/workflow_run.h"
#include "mivo/core/referral/workflow_steps.h"
#include "mivo/core/requests/worker_steps.h"

namespace mivo {
namespace {

// How a run ended.
struct EndDone {
  // Holds the decision for end_run to deliver. A value-initialised one stands for an installation
  // that was already activated while referrals are off, where nothing is sent.
  run_state::Done done;
};
// Found by a module check before or after an exchange. An answer already in hand is dropped and
// end_run schedules no retry.
struct EndModulesOff {};
// Matches no branch of end_run, so a stopping runtime gets no retry, no status change and no
// further commands.
struct EndStopping {};
// A signed request found no installation key. Trying again with the same identity would meet the
// same gap, so end_run reloads the identity.
struct EndKeyUnavailable {};
// The one end for which end_run schedules a retry.
struct EndFailed {
  WorkflowError error;
};
using RunEnd = std::variant<EndDone, EndModulesOff, EndStopping, EndKeyUnavailable, EndFailed>;

// Gives a missing store, or a failure that carries no store error, the plain io error with code 0,
// so both reach the retry like a real store failure.
WorkflowError store_error(std::optional<StoreError> e) {
  return WorkflowError::store_failed(e.value_or(StoreError{StoreErrorKind::io, 0}));
}
// Keeps the failure whole, so its code and retryable flag are still there when the retry is
// scheduled.
WorkflowError request_error(RequestFailure f) { return WorkflowError{.kind = WorkflowErrorKind::request, .request = std::move(f)}; }

// Copies the flag out and drops the lock on return, so drive can go on to a slow exchange without
// holding it.
bool stopping(WorkerContext& c) {
  std::lock_guard lock(c.shared->state_lock);
  return c.shared->state.stopping;
}

// Gives an empty string when no installation is loaded. The caller uses the result both to check
// the incoming link and as the run's trusted origin.
std::string personal_link(const WorkerContext& c) {
  if (c.installation && c.installation->installation) return c.installation->installation->personal_link;
  return {};
}

std::string app_variant(const WorkerContext& c) {
  if (c.installation && c.installation->installation) return c.installation->installation->app_variant_id;
  return {};
}

// Shown by the diagnostic snapshot's referral command section.
void set_link_rejected(WorkerContext& c) {
  // Returns early when the flag is already up, so change_counter moves for the first rejected link
  // and not again for later ones.
  std::lock_guard lock(c.shared->state_lock);
  if (c.shared->state.referral_commands.incoming_link_rejected) return;
  c.shared->state.referral_commands.incoming_link_rejected = true;
  ++c.shared->state.change_counter;
}

// The wall-clock time of the pass; the year 10000 and later are refused.
WorkflowResult<UtcInstant> pass_time(const WorkerContext& c) {
  const std::uint64_t wall_ms = c.host.clock->now().wall_ms;
  // Compared while still unsigned, before the cast: 253402300799999 passes and 253402300800000 is
  // refused. The bound also keeps the value well inside the signed 64-bit range.
  if (wall_ms >= kYear10000WallMs) return WorkflowError::invalid(kTimestampYearTooLarge);
  Checked<UtcInstant> instant = UtcInstant::from_unix_millis(static_cast<std::int64_t>(wall_ms));
  if (!instant) return WorkflowError::invalid(kTimestampYearTooLarge);
  return *instant;
}

// A start failure keeps the evidence for the next run, except a stored
// workflow of a newer schema or an unreadable one, and a final refusal.
bool keeps_evidence(const WorkflowError& e) {
  if (e.kind == WorkflowErrorKind::newer_schema || e.kind == WorkflowErrorKind::unreadable) return false;
  // The retryable flag counts for request failures only, so the kind is tested first. A failed
  // store write falls through and keeps the evidence.
  if (e.kind == WorkflowErrorKind::request && !e.request.retryable) return false;
  return true;
}

// Exchanges. Each gives the answer, or the key being missing.
template <class Answer>
using Exchanged = std::variant<Answer, KeyUnavailable>;

Exchanged<SignedRequestResult> send(WorkerContext& c, const ApiRequest& api) {
  // The shared pointer is held for the whole call because the sender receives only the raw key
  // pointer. An unsigned request gets null and does not need a key.
  const std::shared_ptr<const InstallationKey> key =
      api.signing == SigningMode::none || !c.host.identity ? nullptr : c.host.identity->installation_key();
  SignedRequestResult result = build_signed_request(worker_request_sender(c, key.get()), api);
  // Lifts the missing key out of the result, so callers may treat what is left as either a failure
  // or an HTTP response.
  if (std::holds_alternative<KeyUnavailable>(result)) return KeyUnavailable{};
  return result;
}

// A refused request and a body that does not parse both come back as a RequestFailure inside
// RedeemAnswer, which the run receives like any other answer. Only the missing key leaves by the
// outer variant and ends the run.
Exchanged<RedeemAnswer> redeem(WorkerContext& c, const run_request::RedeemCode& r) {
  const ApiRequest api =
      json_request_new(std::string(kRedeemPath), write_redemption_request(r.request), {200}, SigningMode::v1);
  Exchanged<SignedRequestResult> sent = send(c, api);
  if (std::holds_alternative<KeyUnavailable>(sent)) return KeyUnavailable{};
  SignedRequestResult& result = std::get<SignedRequestResult>(sent);
  if (auto* failure = std::get_if<RequestFailure>(&result)) return RedeemAnswer(std::move(*failure));
  std::variant<Candidate, RequestFailure> parsed = parse_candidate_response(std::get<HttpResponse>(result));
  if (auto* candidate = std::get_if<Candidate>(&parsed)) return RedeemAnswer(std::move(*candidate));
  return RedeemAnswer(std::move(std::get<RequestFailure>(parsed)));
}

// An unsigned GET of the link's path on the server origin; the redirect is
// read, never followed.
LinkAnswer resolve_link(WorkerContext& c, const run_request::ClaimLink& r) {
  ApiRequest api;
  api.method = HttpMethod::get;
  api.path = r.path;
  // 302 has to be accepted here, otherwise the redirect would count as a failure before its
  // contents could be read.
  api.accepted = {200, 302};
  api.signing = SigningMode::none;
  api.headers.push_back({std::string(kHeaderAppVariantId), app_variant(c)});
  SignedRequestResult result = build_signed_request(worker_request_sender(c, nullptr), api);
  if (auto* failure = std::get_if<RequestFailure>(&result)) return std::move(*failure);
  // No key is involved in an unsigned request, so this covers the remaining alternative of the
  // variant. It becomes a retryable failure, which spares LinkAnswer a key case.
  if (!std::holds_alternative<HttpResponse>(result)) {
    return RequestFailure{.code = "client_error", .status = 0, .retryable = true};
  }
  std::variant<LinkRedirectOutcome, RequestFailure> read = link_read_redirect_response(std::get<HttpResponse>(result));
  if (auto* outcome = std::get_if<LinkRedirectOutcome>(&read)) return std::move(*outcome);
  return std::move(std::get<RequestFailure>(read));
}

Exchanged<TouchClaimAnswer> claim(WorkerContext& c, const run_request::ClaimTouch& r) {
  // Stays empty when the claim names no source, so the request is written without one.
  std::optional<std::string_view> source;
  if (r.claim.source) source = handoff_source_word(*r.claim.source);
  const ApiRequest api = json_request_new(
      std::string(kTouchClaimPath), write_handoff_claim_request(r.installation_id, r.claim.token, source, r.claim.form),
      {200}, SigningMode::v1);
  Exchanged<SignedRequestResult> sent = send(c, api);
  if (std::holds_alternative<KeyUnavailable>(sent)) return KeyUnavailable{};
  SignedRequestResult& result = std::get<SignedRequestResult>(sent);
  if (auto* failure = std::get_if<RequestFailure>(&result)) return TouchClaimAnswer(std::move(*failure));
  // The answer is read by the same form that was written into the request; the two uses of
  // r.claim.form must stay in step.
  std::variant<TouchClaimResult, RequestFailure> parsed =
      parse_touch_claim_answer(r.claim.form, std::get<HttpResponse>(result));
  if (auto* answer = std::get_if<TouchClaimResult>(&parsed)) return TouchClaimAnswer(std::move(*answer));
  return TouchClaimAnswer(std::move(std::get<RequestFailure>(parsed)));
}

// Reads the published state, not the stored document. No touch and a touch without a kind both
// give nullopt, so take_touch_over treats them alike.
std::optional<TouchKind> stored_touch_kind(WorkerContext& c) {
  std::lock_guard lock(c.shared->state_lock);
  return c.shared->state.attribution_touch ? c.shared->state.attribution_touch->touch_kind : std::nullopt;
}

// Takes an accepted claim's touch over as the installation's attribution when
// none is stored, or when a paid touch follows a referral one. A store failure
// ends the run.
std::optional<WorkflowError> take_touch_over(WorkerContext& c, const WorkflowBinding& binding,
                                             const TouchClaimResult& result) {
  // The published touch decides whether a take-over is due, and it is changed last. A store
  // failure part way therefore leaves the old kind in place, and a repeated claim passes the test
  // again and rewrites the documents.
  const PaidClaimResult* paid = std::get_if<PaidClaimResult>(&result);
  const TouchKind kind = paid ? TouchKind::paid : TouchKind::referral;
  const std::optional<TouchKind> stored = stored_touch_kind(c);
  // With a referral stored, another referral returns here and a paid touch goes on; with a paid
  // one stored, both return. Returning nullopt means the claim still counts as accepted.
  if (stored && !(*stored == TouchKind::referral && kind == TouchKind::paid)) return std::nullopt;
  if (!c.host.store) return store_error(std::nullopt);
  const DocumentStore& store = *c.host.store;

  // 1. The stored touch document must read (it is replaced whole below).
  const DocumentRead<AttributionTouchDocument> read = attribution_touch_read(store);
  if (read.outcome == DocumentReadOutcome::storage) return store_error(read.store_error);
  // A document of a newer schema is another version's to change.
  if (read.outcome == DocumentReadOutcome::newer) return std::nullopt;

  // 2. The paid touch in the paid-evidence document.
  if (paid) {
    // Unlike the identity binding used for the acquisition below, this one also carries the
    // installation id.
    const PaidIdentityBinding paid_binding{.bootstrap_generation = binding.bootstrap_generation,
                                           .key_thumbprint = binding.key_thumbprint,
                                           .installation_id = binding.installation_id};
    const PaidUpdate<bool> recorded =
        paid_record_touch(store, paid_binding,
                          PaidTouchRecord{.payable_event_names = paid->paid.payable_event_names,
                                          .conversion_window_expires_at = paid->paid.conversion_window_expires_at});
    // Only a store failure ends the run. Another kind of refusal from the paid document is passed
    // over and the touch is still taken over.
    if (!recorded && recorded.failure().kind == PaidUpdateFailureKind::store) {
      return store_error(recorded.failure().store_error);
    }
  }

  // 3. The acquisition entry of the touch.
  const IdentityBinding identity{.bootstrap_generation = binding.bootstrap_generation,
                                 .key_thumbprint = binding.key_thumbprint};
  // Both stay empty for a referral touch, so neither the document nor the published touch carries
  // paid ids.
  std::optional<std::string> campaign;
  std::optional<std::string> network;
  if (paid) {
    campaign = paid->paid.paid_campaign_id;
    network = paid->paid.paid_network_id;
  }
  // Whatever is not paid must be a ReferralClaimResult here, otherwise std::get throws.
  const std::optional<Acquisition>& acquisition =
      paid ? paid->acquisition : std::get<ReferralClaimResult>(result).acquisition;
  // The view points into campaign and is used again after the document is built, so campaign is
  // copied below and never moved.
  const std::optional<std::string_view> campaign_view =
      campaign ? std::optional<std::string_view>(*campaign) : std::nullopt;
  const Checked<bool, DocumentWriteError> recorded =
      attribution_acquisition_record(store, identity, kind, campaign_view, acquisition);
  if (!recorded) return store_error(recorded.failure().store_error);

  // 4. The new touch document.
  const AttributionTouchDocument document{.schema_version = 1,
                                          .bootstrap_generation = binding.bootstrap_generation,
                                          .key_thumbprint = binding.key_thumbprint,
                                          .touch_kind = kind,
                                          .paid_network_id = network,
                                          .paid_campaign_id = campaign};
  if (Checked<void, DocumentWriteError> written = attribution_touch_write(store, document); !written) {
    return store_error(written.failure().store_error);
  }

  // 5. Installed, the acquisition committed where it was recorded, published.
  PublishedTouch touch{.touch_kind = kind, .paid_network_id = network, .paid_campaign_id = campaign};
  // The earlier test asked whether the call worked; this asks what it answered. If the update then
  // fails, the touch is published without an acquisition and the run goes on.
  if (*recorded) {
    if (auto updated = attribution_acquisition_update(store, identity, kind, campaign_view); updated) {
      touch.acquisition = *updated;
    }
  }
  {
    // The touch and the counter change under one lock, so a reader who sees the new count also
    // sees the new touch.
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.attribution_touch = std::move(touch);
    ++c.shared->state.change_counter;
  }
  // Called after the lock is released, since the hook receives the whole context and may need the
  // state itself. The hook is optional.
  if (paid && c.seams.paid_schedule_now) c.seams.paid_schedule_now(c);
  c.pending_change_bits |= kChangeAttributionTouch;
  return std::nullopt;
}

// The answer's failure ends the run; an accepted answer continues it.
std::optional<RunEnd> accepted(const WorkflowResult<std::monostate>& r) {
  // Success carries no value, so nullopt simply tells drive to ask for the next request.
  if (!r) return RunEnd(EndFailed{r.failure()});
  return std::nullopt;
}

// Sends the run's request and hands the answer back; an end when the run
// cannot go on.
std::optional<RunEnd> perform(WorkerContext& c, ReferralCommandState& st, ReferralWorkflowRun& run,
                              const DocumentStore& store, const RunRequest& request) {
  // The exchanging branches share one order: exchange, missing key, modules, then hand over; the
  // unsigned link request has no key step. Modules are checked again because the configuration can
  // expire or change while a request is out, and the run must then not record the answer.
  if (const auto* r = std::get_if<run_request::RedeemCode>(&request)) {
    Exchanged<RedeemAnswer> answer = redeem(c, *r);
    // Placed after the exchange but before the answer is recorded, and reached whatever the answer
    // is.
    referral_failpoint_hit("after_redeem_answer");
    if (std::holds_alternative<KeyUnavailable>(answer)) return RunEnd(EndKeyUnavailable{});
    if (!referral_modules_enabled(c, true)) return RunEnd(EndModulesOff{});
    return accepted(workflow_run_accept_redeem_outcome(run, store, std::move(std::get<RedeemAnswer>(answer))));
  }
  if (const auto* r = std::get_if<run_request::ClaimLink>(&request)) {
    LinkAnswer answer = resolve_link(c, *r);
    if (!referral_modules_enabled(c, true)) return RunEnd(EndModulesOff{});
    return accepted(workflow_run_accept_link_outcome(run, store, std::move(answer)));
  }
  if (const auto* r = std::get_if<run_request::ClaimTouch>(&request)) {
    Exchanged<TouchClaimAnswer> answer = claim(c, *r);
    if (std::holds_alternative<KeyUnavailable>(answer)) return RunEnd(EndKeyUnavailable{});
    if (!referral_modules_enabled(c, true)) return RunEnd(EndModulesOff{});
    TouchClaimAnswer& claimed = std::get<TouchClaimAnswer>(answer);
    if (const auto* result = std::get_if<TouchClaimResult>(&claimed)) {
      // Done before the run accepts the claim: if a store fails here, the claim is still open and
      // the next run sends it again. It must also precede the move of claimed below, because
      // result points into it.
      if (std::optional<WorkflowError> failed = take_touch_over(c, run.binding, *result)) {
        return RunEnd(EndFailed{*failed});
      }
    }
    if (std::optional<RunEnd> end = accepted(workflow_run_accept_touch_claim(run, store, std::move(claimed)))) {
      return end;
    }
    // Of the answers handled here, only an accepted touch claim has the workflow state published
    // again during the loop.
    referral_publish_workflow_state(c, st);
    return std::nullopt;
  }
  if (const auto* r = std::get_if<run_request::Activate>(&request)) {
    ActivationExchangeResult answer = activation_exchange(c, r->installation_id, r->activation_time);
    // Unlike the redeem failpoint, this one is reached only when a decision came back.
    if (std::holds_alternative<AttributionDecision>(answer)) referral_failpoint_hit("after_activation_200");
    if (std::holds_alternative<KeyUnavailable>(answer)) return RunEnd(EndKeyUnavailable{});
    if (!referral_modules_enabled(c, true)) return RunEnd(EndModulesOff{});
    // The missing key has been ruled out above, so an answer that is not a decision must be a
    // RequestFailure.
    ActivationAnswer handed = std::holds_alternative<AttributionDecision>(answer)
                                  ? ActivationAnswer(std::move(std::get<AttributionDecision>(answer)))
                                  : ActivationAnswer(std::move(std::get<RequestFailure>(answer)));
    return accepted(workflow_run_accept_activation(run, std::move(handed)));
  }
  // Done is the one request left. A new request kind without its own branch would throw here.
  return RunEnd(EndDone{std::get<run_request::Done>(request)});
}

RunEnd drive(WorkerContext& c, ReferralCommandState& st, ReferralWorkflowRun& run, const DocumentStore& store) {
  for (;;) {
    // Checked before asking for the next request and not after an exchange. If a stop arrives
    // during a redeem, perform still records the answer, and the next turn ends the run without an
    // activation.
    if (stopping(c)) return EndStopping{};
    if (!referral_modules_enabled(c, true)) return EndModulesOff{};
    WorkflowResult<RunRequest> request = workflow_run_next_request(run, store);
    if (!request) return EndFailed{request.failure()};
    if (std::optional<RunEnd> end = perform(c, st, run, store, *request)) return std::move(*end);
  }
}

// Only a delivered or failed run goes on to further referral commands. was_activated is the state
// from before the run, which the finishing step could not recover from the context afterwards.
void end_run(WorkerContext& c, ReferralCommandState& st, const WorkflowBinding& binding, const RunEnd& end,
             std::optional<UtcInstant> activation_time, bool was_activated) {
  if (const auto* done = std::get_if<EndDone>(&end)) {
    finish_referral_delivery(
        c, st, binding,
        DeliveryEnd{.outcome = done->done.explicit_code_required ? DeliveryOutcome::explicit_code_required
                                                                 : DeliveryOutcome::delivered,
                    .decision = done->done.decision,
                    .activation_time = activation_time,
                    .was_activated = was_activated});
    run_referral_commands(c, st);
  } else if (std::holds_alternative<EndModulesOff>(end)) {
    worker_recompute_status(c);
  } else if (std::holds_alternative<EndKeyUnavailable>(end)) {
    reload_identity_for_reason(c, RootResetReason::key_lost);
  } else if (const auto* failed = std::get_if<EndFailed>(&end)) {
    // The retry is set up before other commands run, so they start with the failure already noted.
    schedule_referral_retry(c, st, failed->error);
    run_referral_commands(c, st);
  }
}

// Activation without referrals: one signed activation, guarded by module
// `sdk` before and after, for this installation's decision only.
RunEnd activate_plainly(WorkerContext& c, const WorkflowBinding& binding, std::optional<UtcInstant>& time) {
  WorkflowResult<UtcInstant> now = pass_time(c);
  if (!now) return EndFailed{now.failure()};
  // Makes sure the workflow document exists before the activation time is recorded in it; the
  // summary itself is not needed.
  WorkflowResult<WorkflowSummary> loaded = workflow_load_or_create(*c.host.store, binding);
  if (!loaded) return EndFailed{loaded.failure()};
  WorkflowResult<UtcInstant> pinned = workflow_record_activation_time(*c.host.store, binding, *now);
  if (!pinned) return EndFailed{pinned.failure()};
  // The instant sent is the one the document returned, not the clock reading, so the stored and
  // the sent time agree. The caller passes it on when the run is done.
  time = *pinned;
  if (!referral_modules_enabled(c, false)) return EndModulesOff{};
  ActivationExchangeResult answer = activation_exchange(c, binding.installation_id, *pinned);
  if (std::holds_alternative<AttributionDecision>(answer)) referral_failpoint_hit("after_activation_200");
  if (std::holds_alternative<KeyUnavailable>(answer)) return EndKeyUnavailable{};
  if (!referral_modules_enabled(c, false)) return EndModulesOff{};
  if (auto* failure = std::get_if<RequestFailure>(&answer)) return EndFailed{request_error(std::move(*failure))};
  AttributionDecision& decision = std::get<AttributionDecision>(answer);
  // A decision for another installation is a failure with a retry, so it never reaches the
  // delivery step as this installation's.
  if (decision.installation_id != binding.installation_id) return EndFailed{WorkflowError::invalid(kRunDecisionMismatch)};
  return EndDone{run_state::Done{.explicit_code_required = false, .decision = std::move(decision)}};
}

}  // namespace

void run_referral_workflow(WorkerContext& c, ReferralCommandState& st) {
  // Cleared before anything else, so a retry armed later in this pass survives. A pass that
  // returns without arming one leaves the step idle.
  c.referral_commands_timer.reset();
  // With false only `sdk` has to be on; true asks for `referrals` as well.
  if (!referral_modules_enabled(c, false)) {
    worker_recompute_status(c);
    return;
  }
  const std::optional<WorkflowBinding> binding = referral_current_binding(c);
  if (!binding) return;

  // A discard still owed is carried out before any other work. While it fails, the pass is put off
  // and no request goes out.
  if (std::optional<WorkflowError> owed = run_owed_referral_discard(c, st)) {
    schedule_referral_retry(c, st, *owed);
    return;
  }
  if (!c.host.store) {
    schedule_referral_retry(c, st, store_error(std::nullopt));
    return;
  }
  const DocumentStore& store = *c.host.store;
  // The evidence is still in the worker context at this point, so a failure here has nothing to
  // put back.
  if (WorkflowResult<WorkflowSummary> loaded = workflow_load_or_create(store, *binding); !loaded) {
    schedule_referral_retry(c, st, loaded.failure());
    return;
  }

  // Read before the run, because a successful activation changes the installation record.
  const bool activated = c.installation && c.installation->activated_at.has_value();
  if (!referral_modules_enabled(c, true)) {
    // On this path pending_evidence is left untouched and remains for a pass with referrals on.
    std::optional<UtcInstant> time;
    const RunEnd end = activated ? RunEnd(EndDone{}) : activate_plainly(c, *binding, time);
    end_run(c, st, *binding, end, time, activated);
    return;
  }

  // The start-up evidence: a link from another origin than the personal
  // link's is dropped and remembered as rejected.
  std::optional<StartupEvidence> taken = std::exchange(c.pending_evidence, std::nullopt);
  // Remembered separately because evidence below is a default value when nothing was taken, and
  // put_back must not store that as if it had been given.
  const bool had_evidence = taken.has_value();
  StartupEvidence evidence = taken ? std::move(*taken) : StartupEvidence{};
  const std::string trusted = personal_link(c);
  if (evidence.referral.incoming_link && !link_parse_incoming(*evidence.referral.incoming_link, trusted)) {
    evidence.referral.incoming_link.reset();
    set_link_rejected(c);
  }
  // The paid overrides are never dropped with the referral evidence.
  auto put_back = [&](const WorkflowError& e) {
    // A rejected link has already been cleared, so it does not come back with the rest. After an
    // unreadable workflow, for example, a code is lost but paid overrides given with it return
    // alone.
    if (had_evidence && keeps_evidence(e)) {
      c.pending_evidence = evidence;
    } else if (evidence.paid_overrides) {
      c.pending_evidence = StartupEvidence{.paid_overrides = evidence.paid_overrides};
    }
  };

  WorkflowResult<UtcInstant> now = pass_time(c);
  if (!now) {
    put_back(now.failure());
    end_run(c, st, *binding, EndFailed{now.failure()}, std::nullopt, activated);
    return;
  }
  // Published before the start, so the stored state is visible even when the run cannot start.
  referral_publish_workflow_state(c, st);
  const RunContext context{.binding = *binding, .trusted_origin = trusted, .now = *now, .activated = activated};
  WorkflowResult<ReferralWorkflowRun> started = workflow_run_start(store, *c.host.crypto, context, evidence.referral);
  if (!started) {
    put_back(started.failure());
    end_run(c, st, *binding, EndFailed{started.failure()}, std::nullopt, activated);
    return;
  }
  ReferralWorkflowRun& run = *started;
  const RunEnd end = drive(c, st, run, store);

  // What the run did not consume is the evidence of the next run.
  RunLeftovers left = workflow_run_take_leftovers(run);
  if (left.code || left.handoff || evidence.paid_overrides) {
    c.pending_evidence = StartupEvidence{
        .referral = StartupReferralEvidence{.referral_code = std::move(left.code),
                                            .installer_handoff = std::move(left.handoff)},
        .paid_overrides = std::move(evidence.paid_overrides)};
  }
  end_run(c, st, *binding, end, run.activation_time, activated);
}

void install_referral_run_step(WorkerSeams& seams, std::shared_ptr<ReferralCommandState> state) {
  // The step shares ownership of the state, so the state lives at least as long as the installed
  // function.
  seams.referral_workflow_run = [state = std::move(state)](WorkerContext& c) { run_referral_workflow(c, *state); };
}

}  // namespace mivo
