// The referral workflow run: the in-memory driver the worker uses during one
// pass to move staged referral evidence to the back end. It decides the order (a
// typed code first, then the staged personal link, then each pending touch, then
// the activation), hands out one request at a time and feeds every answer back
// into the stored workflow through its steps. It never talks to the network.
//
// A run belongs to the worker thread for one pass and is never shared. A run
// that returned a failure is dropped; whatever the steps stored before the
// failure stays stored, so a later run never asks about a processed code or
// touch again. What the run could not stage (a typed code that had to wait, a
// hand-off that found no room) is taken out by the worker at the end of the pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "mivo/core/host/host_crypto.h"
#include "mivo/core/referral/attribution_decision.h"
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/referral/requests.h"
#include "mivo/core/referral/touch_claim_response.h"
#include "mivo/core/referral/workflow.h"
#include "mivo/core/runtime/startup_evidence.h"  // StartupReferralEvidence, InstallerHandoff (types only)

namespace mivo {

inline constexpr Failure kRunNotWaiting{"the workflow run is not waiting for this outcome"};
inline constexpr Failure kRunDecisionMismatch{"activation decision does not match the installation"};

struct RunContext {
  WorkflowBinding binding;
  std::string trusted_origin;  // the origin an incoming link must have
  UtcInstant now;              // the pass's wall-clock time
  bool activated = false;      // the identity already records an activation
};

// A touch claim being prepared or out: the form selects the answer schema.
struct RunTouchClaim {
  std::string token;
  std::optional<HandoffSource> source;
  ClaimResponseSchema form = ClaimResponseSchema::schema_4;
  friend bool operator==(const RunTouchClaim&, const RunTouchClaim&) = default;
};

namespace run_state {
struct CheckCode {};
struct AwaitingRedeem {
  PendingCode code;
};
struct StagedLink {};
struct AwaitingLinkClaim {
  std::string code;
};
struct NextTouch {};
struct ClaimTouch {
  RunTouchClaim claim;
};
struct AwaitingTouchClaim {
  RunTouchClaim claim;
};
struct Conclude {};
struct AwaitingActivation {};
struct Done {
  bool explicit_code_required = false;
  std::optional<AttributionDecision> decision;
};
struct Failed {};
}  // namespace run_state

using RunState =
    std::variant<run_state::CheckCode, run_state::AwaitingRedeem, run_state::StagedLink, run_state::AwaitingLinkClaim,
                 run_state::NextTouch, run_state::ClaimTouch, run_state::AwaitingTouchClaim, run_state::Conclude,
                 run_state::AwaitingActivation, run_state::Done, run_state::Failed>;

struct ReferralWorkflowRun {
  std::optional<UtcInstant> activation_time;  // pinned at start when not yet activated, else at the activation
  WorkflowBinding binding;                    // copied from the stored workflow
  std::optional<PendingCode> deferred_code;
  std::optional<InstallerHandoff> deferred_handoff;
  RunState state;
  UtcInstant now;
  bool activated = false;
  bool delivered_any = false;
  bool code_delivered = false;
  bool explicit_code_required = false;
  bool touch_room_needed = false;
};

namespace run_request {
struct RedeemCode {
  RedemptionRequest request;
};
struct ClaimLink {
  std::string path;  // GET on the server origin
};
struct ClaimTouch {
  std::string installation_id;
  RunTouchClaim claim;
};
struct Activate {
  std::string installation_id;
  UtcInstant activation_time;
};
using Done = run_state::Done;
}  // namespace run_request

using RunRequest = std::variant<run_request::RedeemCode, run_request::ClaimLink, run_request::ClaimTouch,
                                run_request::Activate, run_request::Done>;

using RedeemAnswer = std::variant<Candidate, RequestFailure>;
using LinkAnswer = std::variant<LinkRedirectOutcome, RequestFailure>;
using TouchClaimAnswer = std::variant<TouchClaimResult, RequestFailure>;
using ActivationAnswer = std::variant<AttributionDecision, RequestFailure>;

// Creates the run in `CheckCode`: binds (or creates) the stored workflow, pins the
// activation time when not yet activated, stages the evidence's link, code and
// hand-off, and keeps a code or hand-off that has to wait. Nothing is undone on a
// failure.
WorkflowResult<ReferralWorkflowRun> workflow_run_start(const DocumentStore& store, const HostCrypto& random,
                                                       const RunContext& context,
                                                       const StartupReferralEvidence& evidence);

// Advances through the states that need no answer until a request is due.
// Refused (kRunNotWaiting, state unchanged) while an answer is awaited or after a
// failure. A failure leaves `Failed` unless the next state was already set.
WorkflowResult<RunRequest> workflow_run_next_request(ReferralWorkflowRun& run, const DocumentStore& store);

// The accept operations; each refuses an answer it is not waiting for (state
// unchanged, the answer dropped). A request failure that is not a final refusal
// comes back as the `request` error carrying it unchanged.
WorkflowResult<std::monostate> workflow_run_accept_redeem_outcome(ReferralWorkflowRun& run, const DocumentStore& store,
                                                                  RedeemAnswer answer);
WorkflowResult<std::monostate> workflow_run_accept_link_outcome(ReferralWorkflowRun& run, const DocumentStore& store,
                                                                LinkAnswer answer);
WorkflowResult<std::monostate> workflow_run_accept_touch_claim(ReferralWorkflowRun& run, const DocumentStore& store,
                                                               TouchClaimAnswer answer);
WorkflowResult<std::monostate> workflow_run_accept_activation(ReferralWorkflowRun& run, ActivationAnswer answer);

// What the run could not stage, taken out of it for the next pass: the deferred
// code's text (its key and time are not carried over) and the deferred hand-off.
struct RunLeftovers {
  std::optional<std::string> code;
  std::optional<InstallerHandoff> handoff;
  friend bool operator==(const RunLeftovers&, const RunLeftovers&) = default;
};
RunLeftovers workflow_run_take_leftovers(ReferralWorkflowRun& run);

}  // namespace mivo
