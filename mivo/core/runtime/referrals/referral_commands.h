// The worker's referral-command side: the host's queued referral commands
// (incoming link, typed code, installer token, continue without code) staged
// one at a time into the stored referral workflow in a fixed order of
// precedence; the delivery timer (the worker's referral commands timer) with
// its retry schedule; the failure code of the diagnostic snapshot and the
// answers to waiting callers; the end of a delivery (recording the
// activation, tidying the workflow, the explicit-code block); the owed reset
// of the workflow after configuration switched referrals off; publishing the
// pending safe routes; and the activation exchange with the back end.
//
// Everything here runs on the worker thread. The shared state is changed in
// one locked section at a time, and waiters are answered after it ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/referral/attribution_decision.h"
#include "mivo/core/referral/workflow.h"
#include "mivo/core/requests/signed_request.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {

inline constexpr std::string_view kExplicitCodeBlockWord = "explicit_code_fallback_required";
inline constexpr Failure kExplicitCodeRequired{"explicit referral code entry is required"};
inline constexpr Failure kDeliveryAwaitingRetry{"referral delivery is awaiting retry"};
inline constexpr Failure kIdentityChanged{"installation identity changed"};
inline constexpr Failure kConfigurationUnavailable{"SDK configuration is unavailable or expired"};
inline constexpr Failure kNotBootstrapped{"installation has not been bootstrapped"};

// The highest wall-clock time a command is staged at: 9999-12-31T23:59:59.999Z.
inline constexpr std::uint64_t kLatestStagingWallMs = 253'402'300'799'999;
inline constexpr std::uint32_t kMostDeliveryAttempts = 8;
inline constexpr std::uint64_t kLongestDeliveryDelayMs = 30'000;
// A finished delivery re-arms itself for a staged link only while the link
// has room for its touch.
inline constexpr std::size_t kMostTouchesBeforeLink = 7;

// The worker's referral command state. The delivery timer itself is the
// worker's `referral_commands_timer` (armed: set; due: its value).
struct ReferralCommandState {
  // Commands in arrival order; each counts as held by the worker.
  std::deque<QueuedCommand> queue;
  // Failed deliveries since the last finished one; never above 8.
  std::uint32_t attempt = 0;
  // Waiters of staged (or put back) commands, answered when the delivery ends
  // or is rescheduled.
  std::vector<std::shared_ptr<CommandWaiter>> delivery_waiters;
  std::optional<std::string> last_failure_code;
  // kExplicitCodeBlockWord while the user has to enter a referral code.
  std::optional<std::string> block_word;
  bool continue_taken = false;
  // Configuration switched "sdk" or "referrals" off and the workflow's
  // evidence has not been reset yet.
  bool discard_owed = false;
};

enum class DeliveryOutcome : std::uint8_t { delivered, explicit_code_required };

// How a delivery run ended. `activation_time` is the time the run pinned for
// the activation; it is what the identity records with a decision.
struct DeliveryEnd {
  DeliveryOutcome outcome = DeliveryOutcome::delivered;
  std::optional<AttributionDecision> decision;
  std::optional<UtcInstant> activation_time;
  bool was_activated = false;  // the identity held an activation when the delivery started
};

// The snapshot's failure word for a workflow failure.
std::string_view referral_failure_code(const WorkflowError& error);
// The runtime failure a waiting caller gets for a workflow failure.
SdkError referral_runtime_error(const WorkflowError& error);

// Bootstrap generation, key thumbprint and installation ID of the worker's
// identity; none without an identity or an installation ID.
std::optional<WorkflowBinding> referral_current_binding(const WorkerContext& context);

// A usable configuration with module "sdk" on and, when asked, "referrals".
bool referral_modules_enabled(const WorkerContext& context, bool need_referrals);

// Reloads or resets the identity for `reason`; the outcome is dropped.
void reload_identity_for_reason(WorkerContext& context, RootResetReason reason);

void run_referral_commands(WorkerContext& context, ReferralCommandState& state);
// Puts the entry back at the head of the queue without its waiter, keeps the
// waiter for the delivery and schedules a retry.
void requeue_referral_command(WorkerContext& context, ReferralCommandState& state, QueuedCommand entry,
                              const WorkflowError& error);
void schedule_referral_retry(WorkerContext& context, ReferralCommandState& state, const WorkflowError& error);
// The failure of a reset that is still owed, if any.
std::optional<WorkflowError> run_owed_referral_discard(WorkerContext& context, ReferralCommandState& state);
void finish_referral_delivery(WorkerContext& context, ReferralCommandState& state, const WorkflowBinding& binding,
                              const DeliveryEnd& end);
void referral_publish_workflow_state(WorkerContext& context, ReferralCommandState& state);

// Answers every waiter the state holds (queued or staged) with `error`; the
// queued commands stay queued without their waiters.
void fail_held_referral_commands(WorkerContext& context, ReferralCommandState& state, const SdkError& error);

// min(250 ms << attempt, 30,000 ms) plus `random` mod a quarter of it.
std::uint64_t referral_retry_delay_ms(std::uint32_t attempt, std::uint64_t random);

// The activation exchange: a signed POST "/v1/installations/activate" with the
// app variant ID header, answered 200 with a decision. The installation key
// missing is kept apart (nothing is sent then).
using ActivationExchangeResult = std::variant<AttributionDecision, RequestFailure, KeyUnavailable>;
inline constexpr std::string_view kActivationPath = "/v1/installations/activate";
inline constexpr std::string_view kHeaderAppVariantId = "X-Referral-App-Variant-ID";
ActivationExchangeResult activation_exchange(const RequestSender& sender, std::string_view app_variant_id,
                                             std::string_view installation_id, UtcInstant activated_at);
// The same over the worker's host and identity.
ActivationExchangeResult activation_exchange(WorkerContext& context, std::string_view installation_id,
                                             UtcInstant activated_at);

// Fills the worker's referral command seams, and the delivery step, with
// these operations over one state, which is returned.
std::shared_ptr<ReferralCommandState> install_referral_command_steps(WorkerSeams& seams);

}  // namespace mivo
