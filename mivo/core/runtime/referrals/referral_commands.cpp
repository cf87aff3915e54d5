/*
 * Moves queued referral commands into the stored workflow, one for each delivery, and settles the
 * delivery that follows. A staged command arms the worker's timer and parks its waiter;
 * finish_referral_delivery then answers the parked waiters, or schedule_referral_retry answers
 * them early and arms a later attempt. ReferralCommandState holds the queue, attempt count,
 * waiters and owed discard, and one instance is shared by the installed steps. What other threads
 * read is copied into the shared runtime state under its lock.
 */
#include "mivo/core/runtime/referrals/referral_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "mivo/core/referral/referral_failpoint.h"
#include "mivo/core/referral/workflow_steps.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/runtime/commands.h"
#include "mivo/core/runtime/referrals/referral_acknowledge.h"
#include "mivo/core/runtime/referrals/referral_run.h"
#include "mivo/core/saturating.h"
#include "mivo/core/time/timestamp.h"

namespace mivo {
namespace {

// This code also steers control: schedule_referral_retry treats a failure that maps to it as worth
// another attempt.
constexpr std::string_view kCommandFailure = "command_failure";

// Reports a missing store as an I/O failure, so it takes the same requeue and retry path as a
// store that could not be written.
WorkflowError no_store() { return WorkflowError::store_failed(StoreError{StoreErrorKind::io, 0}); }

// The snapshot's copy follows the state's failure code.
void set_failure_code(WorkerContext& c, ReferralCommandState& st, std::optional<std::string_view> code) {
  st.last_failure_code = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  std::lock_guard lock(c.shared->state_lock);
  c.shared->state.referral_commands.last_failure_code = st.last_failure_code;
}

// A command left the worker's queue for the workflow: it no longer counts
// toward the limit of 64.
void release_held(WorkerContext& c) {
  std::lock_guard lock(c.shared->state_lock);
  // The test for zero keeps the count from wrapping round when nothing is recorded as held.
  if (c.shared->state.referral_commands_held > 0) --c.shared->state.referral_commands_held;
}

// Takes the list by value. Callers move it out of the state first, so a waiter added while these
// are being answered is not caught up in this loop.
void answer_all(std::vector<std::shared_ptr<CommandWaiter>> waiters, const Checked<void, SdkError>& answer) {
  for (const std::shared_ptr<CommandWaiter>& waiter : waiters) complete_optional_waiter(waiter, answer);
}

// The explicit-code block no longer holds: the shared block reason is cleared.
void worker_note_referral_change(WorkerContext& c) {
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.startup_block_reason.reset();
    ++c.shared->state.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
}

// Referral code and continue first, then incoming links, then installer tokens.
int precedence(CommandKind kind) {
  switch (kind) {
    case CommandKind::redeem_referral_code:
    case CommandKind::continue_without_referral_code:
      return 0;
    case CommandKind::incoming_link:
      return 1;
    default:
      return 2;
  }
}

// The rank a command needs to be below the admission level while a retry is
// pending; installer tokens never jump a retry.
int admission_rank(CommandKind kind) {
  // Turning the token's rank 2 into the largest int makes it fail the test against any admission
  // level, including level 2, which lets links through.
  const int rank = precedence(kind);
  return rank == precedence(CommandKind::claim_installer_token) ? std::numeric_limits<int>::max() : rank;
}

// Needs a queue with at least one entry. The strict comparison keeps the earliest entry of equal
// rank: for link, token, code A, code B the ranks are 1, 2, 0, 0 and the answer is index 2, code
// A.
std::size_t select_command(const std::deque<QueuedCommand>& queue) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < queue.size(); ++i) {
    if (precedence(queue[i].kind) < precedence(queue[best].kind)) best = i;
  }
  return best;
}

// A command passes a pending retry if its admission rank is below this level. An unprocessed typed
// code gives 0, so nothing passes. A staged link not in fallback gives 1, so a typed code or a
// continue passes. Otherwise 2 lets links pass too.
int admission_level(const WorkflowSummary& summary) {
  if (summary.pending_code && !summary.code_processed) return 0;
  if (!summary.staged_link_code || summary.link_fallback_in_effect) return 2;
  return 1;
}

// A summary that could not be loaded counts as no code waiting.
bool typed_code_waiting(const WorkflowResult<WorkflowSummary>& summary) {
  return summary && summary->pending_code && !summary->code_processed;
}

ReferralCommand workflow_command(const QueuedCommand& entry) {
  switch (entry.kind) {
    case CommandKind::incoming_link:
      return IncomingLinkCommand{entry.text};
    case CommandKind::redeem_referral_code:
      return ReferralCodeCommand{entry.text};
    case CommandKind::claim_installer_token:
      return InstallerTokenCommand{InstallerHandoff{entry.text, handoff_source_from_word(entry.source)}};
    default:
      break;
  }
  // Continue is the one kind without text to carry, and it is also what a kind not listed above
  // turns into.
  return ContinueWithoutCodeCommand{};
}

// Compares the identity noted when the command was queued with the present one, so a command is
// not staged for a different installation. Two missing installation IDs match; a missing one and a
// present one do not.
bool same_installation(const WorkerContext& c, const QueuedCommand& entry) {
  const std::string_view thumbprint = c.installation ? std::string_view(c.installation->key_thumbprint) : "";
  std::optional<std::string_view> id;
  if (c.installation && c.installation->installation) id = c.installation->installation->installation_id;
  const std::optional<std::string_view> queued =
      entry.installation_id ? std::optional<std::string_view>(*entry.installation_id) : std::nullopt;
  return entry.key_thumbprint == thumbprint && queued == id;
}

// The origin incoming links must come from: the installation's personal link.
std::string trusted_origin(const WorkerContext& c) {
  if (c.installation && c.installation->installation) return c.installation->installation->personal_link;
  return {};
}

}  // namespace

// Names the failure for the published state. Kinds without a case of their own fall back to the
// general command failure, and that choice makes them retryable in schedule_referral_retry.
std::string_view referral_failure_code(const WorkflowError& e) {
  switch (e.kind) {
    case WorkflowErrorKind::newer_schema:
      return "workflow_newer_schema";
    case WorkflowErrorKind::unreadable:
      return "workflow_unreadable";
    case WorkflowErrorKind::request:
      return e.request.retryable ? "api_retryable" : "api_rejected";
    default:
      break;
  }
  return kCommandFailure;
}

// Gives the answer for the caller of a command, which is separate from the published failure code.
// A retryable request becomes a network error, while a rejected one passes on the server's code.
SdkError referral_runtime_error(const WorkflowError& e) {
  switch (e.kind) {
    case WorkflowErrorKind::invalid:
      return SdkError::invalid_argument(Failure{e.message});
    case WorkflowErrorKind::newer_schema:
      return SdkError::of(SdkErrorKind::newer_schema);
    case WorkflowErrorKind::missing:
      return SdkError::not_ready(kIdentityChanged);
    case WorkflowErrorKind::code_conflict:
      return SdkError::not_ready(Failure{"a different referral code is already awaiting delivery"});
    case WorkflowErrorKind::touch_limit:
      return SdkError::of(SdkErrorKind::queue_full);
    case WorkflowErrorKind::safe_route_limit:
      return SdkError::not_ready(Failure{"the safe route queue is full"});
    case WorkflowErrorKind::safe_route_conflict:
      return SdkError::server("conflicting_safe_route");
    case WorkflowErrorKind::request:
      if (e.request.retryable) return SdkError::of(SdkErrorKind::network);
      return SdkError::server(e.request.code);
    case WorkflowErrorKind::unreadable:
    case WorkflowErrorKind::store_failed:
      break;
  }
  return SdkError::of(SdkErrorKind::storage);
}

// Yields nothing until both the local state and its installation record are present; the workflow
// calls here need all three values.
std::optional<WorkflowBinding> referral_current_binding(const WorkerContext& c) {
  if (!c.installation || !c.installation->installation) return std::nullopt;
  return WorkflowBinding{.bootstrap_generation = c.installation->bootstrap_generation,
                         .key_thumbprint = c.installation->key_thumbprint,
                         .installation_id = c.installation->installation->installation_id};
}

// The configuration is judged before its modules are read, and both use one clock reading, so it
// cannot expire between the two checks.
bool referral_modules_enabled(const WorkerContext& c, bool need_referrals) {
  const ClockReading now = c.host.clock->now();
  if (!worker_config_usable(c, now)) return false;
  const EffectiveModules modules = worker_module_set(c, now);
  return modules.enabled(SdkModule::sdk) && (!need_referrals || modules.enabled(SdkModule::referrals));
}

// The outcome of the reload is dropped, so a caller cannot tell from here whether it worked.
void reload_identity_for_reason(WorkerContext& c, RootResetReason reason) {
  (void)worker_reload_identity(c, reason, std::nullopt);
}

// Doubles 250 ms per attempt up to the cap, then adds jitter of less than a quarter. Attempt 1
// with a random value of 130 gives 500 + 130 % 125 = 505 ms, if the cap is no lower than 500. The
// jitter comes after the cap, so the result can exceed it. From attempt 7 the cap is used
// directly, which also keeps the shift within the width of the type.
std::uint64_t referral_retry_delay_ms(std::uint32_t attempt, std::uint64_t random) {
  const std::uint64_t delay =
      attempt >= 7 ? kLongestDeliveryDelayMs : std::min<std::uint64_t>(250ULL << attempt, kLongestDeliveryDelayMs);
  const std::uint64_t quarter = delay / 4;
  return delay + (quarter == 0 ? 0 : random % quarter);
}

// Ends a failed delivery. Retryable requests and general command failures arm the timer; other
// failures arm nothing here and give the waiters their final answer.
void schedule_referral_retry(WorkerContext& c, ReferralCommandState& st, const WorkflowError& e) {
  const std::string_view code = referral_failure_code(e);
  set_failure_code(c, st, code);
  const bool retryable_request = e.kind == WorkflowErrorKind::request && e.request.retryable;
  std::vector<std::shared_ptr<CommandWaiter>> waiters = std::exchange(st.delivery_waiters, {});
  if (retryable_request || code == kCommandFailure) {
    // The count is raised before the delay is computed, so the first failure after a reset waits
    // from the 500 ms step, not 250. A count above zero also tells run_referral_commands that the
    // armed timer is a retry.
    if (st.attempt != std::numeric_limits<std::uint32_t>::max()) ++st.attempt;
    st.attempt = std::min(st.attempt, kMostDeliveryAttempts);
    const std::uint64_t delay = referral_retry_delay_ms(st.attempt, worker_random_u64(*c.host.crypto));
    c.referral_commands_timer = saturating_add(host_monotonic_millis(c), delay);
    // Waiters are told now that the attempt failed; they are not kept until the retry, which runs
    // without them.
    answer_all(std::move(waiters),
               retryable_request ? SdkError::of(SdkErrorKind::network) : SdkError::not_ready(kDeliveryAwaitingRetry));
    return;
  }
  const SdkError answer = referral_runtime_error(e);
  // These two concern the stored document itself, so the error is also published and stays until a
  // later delivery finishes and clears it.
  if (e.kind == WorkflowErrorKind::newer_schema || e.kind == WorkflowErrorKind::unreadable) {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.referral_error = answer;
    ++c.shared->state.change_counter;
  }
  answer_all(std::move(waiters), answer);
}

// Keeps the command but lets its caller go. The waiter leaves the entry before the entry returns
// to the queue, and joins the delivery waiters before the retry is scheduled, so it is answered
// once and the later run has nobody left to answer.
void requeue_referral_command(WorkerContext& c, ReferralCommandState& st, QueuedCommand entry,
                              const WorkflowError& error) {
  std::shared_ptr<CommandWaiter> waiter = std::move(entry.waiter);
  st.queue.push_front(std::move(entry));
  if (waiter) st.delivery_waiters.push_back(std::move(waiter));
  schedule_referral_retry(c, st, error);
}

// Returns a failure when an owed discard could not be carried out, and nothing when none was owed
// or it is settled. On failure the debt stays, so the next call tries again.
std::optional<WorkflowError> run_owed_referral_discard(WorkerContext& c, ReferralCommandState& st) {
  if (!st.discard_owed) return std::nullopt;
  std::optional<WorkflowError> failure;
  // Without a current installation there is no workflow to reset, so the debt is dropped.
  if (const std::optional<WorkflowBinding> binding = referral_current_binding(c); !binding) {
    st.discard_owed = false;
    set_failure_code(c, st, std::nullopt);
  } else {
    WorkflowResult<bool> reset =
        c.host.store ? workflow_reset_evidence(*c.host.store, *binding) : WorkflowResult<bool>(no_store());
    if (reset) {
      st.discard_owed = false;
      set_failure_code(c, st, std::nullopt);
    } else {
      set_failure_code(c, st, referral_failure_code(reset.failure()));
      failure = reset.failure();
    }
  }
  // Runs on success and on failure: while the debt remains, the published list of safe routes
  // becomes empty.
  referral_publish_workflow_state(c, st);
  return failure;
}

// Brings the shared list of safe routes in line with the store. When the store is missing or
// cannot be read, the published list is left as it was.
void referral_publish_workflow_state(WorkerContext& c, ReferralCommandState& st) {
  const std::optional<WorkflowBinding> binding = referral_current_binding(c);
  if (!binding) return;
  std::vector<SafeRouteDelivery> routes;
  // While a discard is owed the stored routes belong to evidence that is to go, so an empty list
  // is published without reading the store.
  if (!st.discard_owed) {
    if (!c.host.store) return;
    WorkflowResult<std::vector<SafeRouteDelivery>> pending = workflow_pending_safe_routes(*c.host.store, *binding);
    if (!pending) return;
    routes = std::move(*pending);
  }
  {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    // An unchanged list returns before the counter and the change bit, so observers are not woken
    // for nothing.
    if (s.safe_routes == routes) return;  // ID, name and parameters, pair by pair
    s.safe_routes = std::move(routes);
    ++s.change_counter;
  }
  c.pending_change_bits |= kChangeSafeRoutes;
}

// Takes commands in order of rank until one is staged or something stops the queue. Refused
// commands are answered and the loop goes on; a staged one arms the timer, which makes the next
// turn return unless the queue is already empty.
void run_referral_commands(WorkerContext& c, ReferralCommandState& st) {
  while (!st.queue.empty()) {
    const std::size_t index = select_command(st.queue);

    if (c.referral_commands_timer) {
      if (st.attempt == 0) return;  // one command per delivery
      const std::optional<WorkflowBinding> binding = referral_current_binding(c);
      if (!binding || !c.host.store) return;
      WorkflowResult<WorkflowSummary> summary = workflow_load_or_create(*c.host.store, *binding);
      if (!summary) return;
      // The selected entry has the best rank in the queue, so if it may not pass, no other entry
      // could. With a staged link waiting the level is 1: a typed code passes with 0, and another
      // link stops with 1.
      if (admission_rank(st.queue[index].kind) >= admission_level(*summary)) return;
    }

    QueuedCommand entry = std::move(st.queue[index]);
    st.queue.erase(st.queue.begin() + static_cast<std::ptrdiff_t>(index));
    // The waiter is held apart from the entry, so the caller can be answered while the command
    // itself goes back to the queue.
    std::shared_ptr<CommandWaiter> waiter = std::move(entry.waiter);

    if (!same_installation(c, entry)) {
      set_failure_code(c, st, kCommandFailure);
      worker_finish_referral_command(c, waiter, SdkError::not_ready(kIdentityChanged));
      continue;
    }

    const ClockReading now = c.host.clock->now();
    if (!worker_config_usable(c, now)) {
      // The caller is answered at once, but the command is kept for a later run. It was the
      // earliest of its rank, so putting it at the front keeps the order among its equals.
      complete_optional_waiter(waiter, SdkError::not_ready(kConfigurationUnavailable));
      st.queue.push_front(std::move(entry));
      worker_recompute_status(c);
      return;
    }
    const EffectiveModules modules = worker_module_set(c, now);
    if (!modules.enabled(SdkModule::sdk)) {
      worker_finish_referral_command(c, waiter, SdkError::module_disabled(Failure{"sdk"}));
      continue;
    }
    if (!modules.enabled(SdkModule::referrals)) {
      worker_finish_referral_command(c, waiter, SdkError::module_disabled(Failure{"referrals"}));
      continue;
    }

    // An owed reset has to be done before this command is staged; run afterwards, it would act on
    // a workflow that already holds the new evidence.
    if (std::optional<WorkflowError> owed = run_owed_referral_discard(c, st)) {
      // The waiter goes back into the entry because requeue_referral_command takes it from there.
      entry.waiter = std::move(waiter);
      requeue_referral_command(c, st, std::move(entry), *owed);
      return;
    }

    const std::optional<WorkflowBinding> binding = referral_current_binding(c);
    if (!binding) {
      worker_finish_referral_command(c, waiter, SdkError::not_ready(kNotBootstrapped));
      continue;
    }

    const std::uint64_t wall_ms = c.host.clock->now().wall_ms;
    // This value is a placeholder that converts successfully, which is why the test below repeats
    // the range check and does not rely on the instant alone. The bound is tested before the cast
    // to a signed type.
    Checked<UtcInstant> instant = UtcInstant::from_unix_millis(0);
    if (wall_ms <= kLatestStagingWallMs) instant = UtcInstant::from_unix_millis(static_cast<std::int64_t>(wall_ms));
    if (wall_ms > kLatestStagingWallMs || !instant) {
      worker_finish_referral_command(c, waiter, SdkError::of(SdkErrorKind::internal));
      continue;
    }

    // Starts as a failure, so a missing store needs no branch of its own and reaches the requeue
    // below.
    WorkflowResult<bool> staged = no_store();
    if (c.host.store) {
      // The workflow is loaded or created first, so the command is applied to one that exists for
      // this binding.
      if (WorkflowResult<WorkflowSummary> bound = workflow_load_or_create(*c.host.store, *binding); !bound) {
        staged = bound.failure();
      } else {
        staged = workflow_apply_command(*c.host.store, *binding, workflow_command(entry), trusted_origin(c), *instant,
                                        *c.host.crypto);
      }
    }
    if (!staged) {
      const WorkflowError& e = staged.failure();
      // A store failure says nothing about the command, so it is kept and tried again. Other
      // errors end this command, and the loop moves on to the next.
      if (e.kind == WorkflowErrorKind::store_failed) {
        entry.waiter = std::move(waiter);
        requeue_referral_command(c, st, std::move(entry), e);
        return;
      }
      set_failure_code(c, st, referral_failure_code(e));
      worker_finish_referral_command(c, waiter, referral_runtime_error(e));
      continue;
    }

    if (*staged) {
      if (entry.kind == CommandKind::continue_without_referral_code) {
        st.continue_taken = true;
        // Only the block for a missing explicit code is lifted here; a block with another word
        // stays.
        if (st.block_word == kExplicitCodeBlockWord) {
          st.block_word.reset();
          worker_note_referral_change(c);
        }
      }
    } else if (!st.continue_taken && !typed_code_waiting(workflow_load_or_create(*c.host.store, *binding))) {
      // Reached when staging changed nothing, no continue has been taken since the last finished
      // delivery and no typed code is waiting. If either of those holds, an unchanged command goes
      // on below and starts a delivery, so its caller learns the result.
      worker_finish_referral_command(c, waiter, {});  // nothing new to deliver
      continue;
    }

    release_held(c);
    // From here the caller waits for the end of the delivery, not for the staging.
    if (waiter) st.delivery_waiters.push_back(std::move(waiter));
    // A timer together with attempt zero marks a fresh delivery, which holds back the remaining
    // commands. Setting the count to zero also ends any retry that this command passed.
    st.attempt = 0;
    c.referral_commands_timer = host_monotonic_millis(c);
  }
}

// Settles a delivery that ran to an end. The order matters: the activation is recorded, then the
// processed evidence is compacted, then the result is published, and the waiters are answered
// last. A failure in either of the first two steps leaves through the retry path.
void finish_referral_delivery(WorkerContext& c, ReferralCommandState& st, const WorkflowBinding& binding,
                              const DeliveryEnd& end) {
  Checked<void, SdkError> answer;
  if (end.outcome == DeliveryOutcome::explicit_code_required) {
    // The workflow is not compacted on this path, so its evidence is still there when a code or a
    // continue arrives.
    st.block_word = std::string(kExplicitCodeBlockWord);
    answer = SdkError::not_ready(kExplicitCodeRequired);
  } else {
    if (end.decision) {
      // The identity records the time the run activated with, never the
      // decision's own text.
      bool recorded = false;
      if (c.installation && c.host.identity && end.activation_time) {
        recorded = c.host.identity->record_activation(*c.installation, format_utc_timestamp(*end.activation_time)).ok();
      }
      if (!recorded) {
        // Returning before compaction keeps the evidence in the workflow, so the retry still has
        // what it needs to record the activation.
        schedule_referral_retry(c, st, no_store());
        return;
      }
      referral_failpoint_hit("between_activation_record_and_compact");
    }
    WorkflowResult<bool> compacted =
        c.host.store ? workflow_compact_processed(*c.host.store, binding) : WorkflowResult<bool>(no_store());
    if (!compacted) {
      schedule_referral_retry(c, st, compacted.failure());
      return;
    }
    st.block_word.reset();
    if (referral_modules_enabled(c, true)) {
      // The store can be used without a test, because compaction could not have succeeded without
      // one.
      WorkflowResult<WorkflowSummary> summary = workflow_load_or_create(*c.host.store, binding);
      if (summary && summary->staged_link_code && !summary->link_fallback_in_effect &&
          summary->pending_touch_count <= kMostTouchesBeforeLink) {
        // A staged link that is still waiting gets its own delivery at once, provided few enough
        // touches are ahead of it.
        c.referral_commands_timer = host_monotonic_millis(c);
      }
    }
  }

  st.attempt = 0;
  set_failure_code(c, st, std::nullopt);
  st.continue_taken = false;
  // Taken now so that what the steps below tell other waiters never reaches
  // the waiters of this delivery.
  std::vector<std::shared_ptr<CommandWaiter>> waiters = std::exchange(st.delivery_waiters, {});
  {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    // Copies the word set or cleared above, so this one assignment both raises and lifts the
    // block.
    s.startup_block_reason = st.block_word;
    s.referral_error.reset();
    ++s.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
  referral_publish_workflow_state(c, st);
  // Holds when this run brought the activation: the installation was not active before and has its
  // time now. The new identity is published before the module set is applied.
  if (!end.was_activated && c.installation && c.installation->activated_at) {
    worker_publish_identity(c);
    worker_apply_config_change(c, worker_module_set(c, c.host.clock->now()));
  }
  // Comes after the shared state is updated, so a caller that wakes up and looks finds the result
  // of its own command.
  answer_all(std::move(waiters), answer);
}

// Answers the parked waiters and those still attached to queued commands with one error. The
// commands stay in the queue without a waiter, so they can still be staged later.
void fail_held_referral_commands(WorkerContext&, ReferralCommandState& st, const SdkError& error) {
  std::vector<std::shared_ptr<CommandWaiter>> waiters = std::exchange(st.delivery_waiters, {});
  for (QueuedCommand& entry : st.queue) {
    if (entry.waiter) waiters.push_back(std::move(entry.waiter));
    entry.waiter.reset();
  }
  answer_all(std::move(waiters), error);
}

// Sends one activation request and sorts the result into a decision, a request failure or a
// missing key. Status 200 is the one accepted; its body must still parse as a decision, otherwise
// the parser's failure is returned.
ActivationExchangeResult activation_exchange(const RequestSender& sender, std::string_view app_variant_id,
                                             std::string_view installation_id, UtcInstant activated_at) {
  ApiRequest api = json_request_new(std::string(kActivationPath),
                                    activation_request_body(installation_id, activated_at), {200}, SigningMode::v1);
  api.headers.push_back({std::string(kHeaderAppVariantId), std::string(app_variant_id)});
  SignedRequestResult result = build_signed_request(sender, api);
  if (std::holds_alternative<KeyUnavailable>(result)) return KeyUnavailable{};
  if (auto* failure = std::get_if<RequestFailure>(&result)) return std::move(*failure);
  // The missing key and the failed request have returned above, so the response can be taken
  // without a test.
  std::variant<AttributionDecision, RequestFailure> parsed = parse_decision_response(std::get<HttpResponse>(result));
  if (auto* decision = std::get_if<AttributionDecision>(&parsed)) return std::move(*decision);
  return std::move(std::get<RequestFailure>(parsed));
}

ActivationExchangeResult activation_exchange(WorkerContext& c, std::string_view installation_id,
                                             UtcInstant activated_at) {
  // The local shared pointer keeps the key alive during the call, as the sender holds just a raw
  // pointer. Without an identity the pointer is null and the exchange reports the key as
  // unavailable.
  const std::shared_ptr<const InstallationKey> key = c.host.identity ? c.host.identity->installation_key() : nullptr;
  std::string variant;
  if (c.installation && c.installation->installation) variant = c.installation->installation->app_variant_id;
  return activation_exchange(worker_request_sender(c, key.get()), variant, installation_id, activated_at);
}

// Each step captures the shared pointer by value, so the state lives as long as any installed step
// does, and the caller gets a handle to the same instance.
std::shared_ptr<ReferralCommandState> install_referral_command_steps(WorkerSeams& seams) {
  auto state = std::make_shared<ReferralCommandState>();
  seams.referral_command = [state](WorkerContext& c, QueuedCommand command) {
    state->queue.push_back(std::move(command));
    run_referral_commands(c, *state);
  };
  seams.acknowledge_safe_route = [state](WorkerContext& c, const std::string& delivery_id) {
    return acknowledge_referral_safe_route(c, *state, delivery_id);
  };
  // Runs the queue without adding to it, which gives entries put back earlier another chance.
  seams.referral_commands_arrived = [state](WorkerContext& c) { run_referral_commands(c, *state); };
  seams.fail_held_referral_commands = [state](WorkerContext& c, const SdkError& error) {
    fail_held_referral_commands(c, *state, error);
  };
  seams.referral_refresh_failure_code = [state](WorkerContext& c, bool owed) {
    // The flag is only ever raised here. Passing false leaves an earlier debt in place, and the
    // call below tries to settle it.
    if (owed) state->discard_owed = true;
    (void)run_owed_referral_discard(c, *state);
  };
  // Clears the marker in the command state alone and reports whether it was set; the shared block
  // reason is not changed here.
  seams.clear_explicit_code_marker = [state](WorkerContext&) {
    const bool was_set = state->block_word.has_value();
    state->block_word.reset();
    return was_set;
  };
  install_referral_run_step(seams, state);
  return state;
}

}  // namespace mivo
