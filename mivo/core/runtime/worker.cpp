/*
 * Runs the worker thread's loop: a pass takes the queued commands out of the shared state, runs
 * them, does one due timed step, publishes the results, notifies listeners and then sleeps. The
 * worker context holds the working state and is used without a lock, while the published state
 * that other threads read is changed under `state_lock`. Publishing functions only collect change
 * bits, and the loop turns them into notifications at the end of the pass. Timers are optional
 * monotonic deadlines, so arming one with the current time asks for its step in the next possible
 * pass. An identity reset goes through one function that ends the old installation's work, creates
 * the new root and clears the views derived from the old one.
 */
#include "mivo/core/runtime/worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string_view>

#include "mivo/core/identity/documents.h"
#include "mivo/core/runtime/commands.h"

namespace mivo {
namespace {

constexpr std::uint64_t kIdentityRetryMs = 5'000;
constexpr std::uint64_t kLongestSleepMs = 60'000;

std::uint64_t monotonic_ms(const WorkerContext& c) { return c.host.clock->now().monotonic_ms; }

// An unset timer is never due, and one equal to `now` already is: a timer of 500 at time 500 gives
// true.
bool due(const std::optional<std::uint64_t>& timer, std::uint64_t now) { return timer && *timer <= now; }

// Sets the startup state's last error code (or clears it) as one publication.
void publish_startup_error(WorkerContext& c, std::optional<std::string_view> word) {
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.last_error_code = word ? std::optional<std::string>(std::string(*word)) : std::nullopt;
    ++c.shared->state.change_counter;
  }
  // The bit lives in the worker's own context, so it needs no lock; listeners hear of it only at
  // the end of the pass.
  c.pending_change_bits |= kChangeStartupState;
}

std::string_view identity_failure_word(IdentityFailureKind kind) {
  switch (kind) {
    case IdentityFailureKind::newer_schema: return "identity_newer_schema";
    case IdentityFailureKind::storage: return "identity_storage_failure";
    case IdentityFailureKind::key_unavailable: return "installation_key_unavailable";
    case IdentityFailureKind::secret_unavailable: return "secret_protection_unavailable";
    // Leaves the switch for the shared fallback below, which also covers a value outside the
    // enumeration.
    case IdentityFailureKind::invalid: break;
  }
  return "identity_invalid";
}

void load_identity(WorkerContext& c) {
  const std::uint64_t now = monotonic_ms(c);
  Checked<InstallationState, IdentityFailure> loaded = c.host.identity->load_local_state();
  if (loaded) {
    worker_install_identity(c, std::move(*loaded), now);
    return;
  }
  // Without an installation this is the one timer that `worker_step` looks at, so it must be armed
  // again or the load would not be retried. A load started at 12,000 ms that fails is tried again
  // at 17,000 ms.
  c.identity_retry_timer = now + kIdentityRetryMs;
  publish_startup_error(c, identity_failure_word(loaded.failure().kind));
  worker_publish_identity(c);
}

SdkError identity_sdk_error(const IdentityFailure& failure) {
  switch (failure.kind) {
    case IdentityFailureKind::newer_schema: return SdkError::of(SdkErrorKind::newer_schema);
    case IdentityFailureKind::storage: return SdkError::of(SdkErrorKind::storage);
    // A missing key and missing secret protection give the same SDK error here, while the
    // published word from `identity_failure_word` keeps them apart.
    case IdentityFailureKind::key_unavailable:
    case IdentityFailureKind::secret_unavailable: return SdkError::of(SdkErrorKind::key);
    case IdentityFailureKind::invalid: break;
  }
  return SdkError::invalid_argument(Failure{failure.message});
}

// The local documents are newer than this library reads: every waiter gets
// the error, later calls get it from the gate, and the worker ends.
void fatal_stop(WorkerContext& c, const SdkError& error) {
  if (c.seams.event_close) c.seams.event_close(c);
  if (c.seams.fail_held_referral_commands) c.seams.fail_held_referral_commands(c, error);
  std::deque<QueuedCommand> taken;
  {
    std::lock_guard lock(c.shared->state_lock);
    // The error is set and the queue emptied under one lock, so nobody can see the fatal error
    // with old commands still queued. Commands already taken for this pass are not in this queue;
    // `run_queued_commands` answers those once it sees `exit`.
    c.shared->state.fatal_error = error;
    taken.swap(c.shared->state.commands);
  }
  // Waiters are answered after the lock is released, from the local queue.
  for (QueuedCommand& command : taken) complete_optional_waiter(command.waiter, error);
  c.exit = true;
}

// The published views other than the installation view go back to their
// initial values after the identity changed.
void reset_published_views(WorkerContext& c) {
  {
    // All views change in one locked block, so a reader cannot see the old configuration beside
    // cleared referral data.
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    s.config_word = "unavailable";
    s.config_monotonic_deadline_ms.reset();
    s.config_wall_deadline_ms.reset();
    s.config_version.reset();
    s.config_last_error_code.reset();
    s.modules = ModuleSwitches{};
    s.ready = false;
    s.startup_block_reason.reset();
    s.last_error_code.reset();
    s.referral_status.reset();
    s.safe_routes.clear();
    s.attribution_touch.reset();
    s.referral_sync = ReferralSyncView{};
    ++s.change_counter;
  }
  // The bits are set even when the views already had their initial values.
  c.pending_change_bits |= kChangeStartupState | kChangeReferralStatus | kChangeSafeRoutes | kChangeAttributionTouch;
}

void acknowledge_safe_route(WorkerContext& c, QueuedCommand& command) {
  Checked<void, SdkError> outcome;
  {
    std::lock_guard lock(c.shared->state_lock);
    const RuntimeState& s = c.shared->state;
    // The configuration and SDK switch are tested before the referral switch, so with both off the
    // caller is told "sdk".
    if (!configuration_usable(s, c.host.clock->now()) || s.modules.sdk != SdkSwitch::on)
      outcome = SdkError::module_disabled(Failure{"sdk"});
    else if (!s.modules.referrals)
      outcome = SdkError::module_disabled(Failure{"referrals"});
  }
  // A default outcome means success, so getting here with it unchanged means the gate passed. The
  // seam runs without `state_lock`, a plain mutex that it could not take a second time.
  if (outcome) {
    outcome = c.seams.acknowledge_safe_route ? c.seams.acknowledge_safe_route(c, command.text)
                                             : Checked<void, SdkError>(SdkError::of(SdkErrorKind::internal));
  }
  complete_optional_waiter(command.waiter, std::move(outcome));
}

void apply_customer_user_id(WorkerContext& c, QueuedCommand& command) {
  // The floor itself is excluded: with a floor of 7, the command with sequence 7 is dropped and 8
  // is applied.
  if (command.sequence <= c.customer_user_floor) return;  // queued before a reset
  // `worker_reload_identity` compares this with the reset's floor to decide whether the ID
  // outlives the reset.
  c.customer_user_applied = command.sequence;
  // A command may carry no ID, which makes the write below remove the document. The result of that
  // write can be ignored because a failure stays recorded in `customer_user_unwritten` and the
  // loop tries again.
  c.customer_user_id = std::move(command.customer_user_id);
  (void)write_customer_user_document(c);
  worker_publish_identity(c);
}

void reset_local_state(WorkerContext& c, QueuedCommand& command) {
  // The command's own sequence becomes the floor, so IDs set after the reset was requested survive
  // it.
  Checked<void, SdkError> outcome = worker_reload_identity(c, RootResetReason::local_reset, command.sequence);
  {
    std::lock_guard lock(c.shared->state_lock);
    // Lowered whether or not the reset worked, and before the waiter is answered, so a woken
    // caller sees the new count. The test keeps the counter from going below zero.
    if (c.shared->state.pending_resets > 0) --c.shared->state.pending_resets;
  }
  complete_optional_waiter(command.waiter, std::move(outcome));
}

// Sleeps on the wake condition for at most `wait`, on the runtime's wait clock
// when it has one (its timer wakes the worker like any other waker).
void sleep_until_woken(WorkerContext& c, std::unique_lock<std::mutex>& held, std::chrono::milliseconds wait) {
  RuntimeShared& shared = *c.shared;
  if (shared.wait_clock == nullptr) {
    // No predicate is needed: an early or spurious wake-up only costs one more pass.
    shared.wake_condition.wait_for(held, wait);
    return;
  }
  // A weak reference keeps a pending timer from extending the life of the shared state.
  std::weak_ptr<RuntimeShared> target = c.shared;
  std::unique_ptr<norvale::Timer> timer = shared.wait_clock->AfterFunc(wait, [target] {
    if (std::shared_ptr<RuntimeShared> alive = target.lock()) {
      std::unique_lock lock(alive->state_lock);
      alive->wake_worker(lock);
    }
  });
  // This wait has no time limit of its own, so the timer must set `wake` for it to end on time.
  shared.wake_condition.wait(held, [&] { return shared.state.wake || shared.state.stopping; });
  // The timer callback takes the same lock, so holding it here would deadlock if stopping waited
  // for a running callback. The caller therefore gets its lock back released and must not read the
  // shared state through it afterwards.
  held.unlock();
  timer->Stop();
}

// The "customer_user" document for the installation, or none without an ID.
Checked<void, SdkError> store_customer_user(const DocumentStore& store, const std::optional<std::string>& id,
                                            const InstallationState* state) {
  // `state` may be null only on this path; `write_customer_user_document` refuses an ID without an
  // installation before calling.
  if (!id) {
    if (!store.remove(kCustomerUserDocumentName)) return SdkError::of(SdkErrorKind::storage);
    return {};
  }
  // The generation and thumbprint tie the stored ID to one identity, which is why a new identity
  // needs the document written again.
  const CustomerUserDocument document{.schema_version = 1,
                                      .customer_user_id = *id,
                                      .bootstrap_generation = state->bootstrap_generation,
                                      .key_thumbprint = state->key_thumbprint};
  if (!customer_user_write(store, document)) return SdkError::of(SdkErrorKind::storage);
  return {};
}

// The views that change with every pass; they count as no publication.
void pass_end_publication(WorkerContext& c) {
  // Asked before the lock is taken, unlike the two publish seams below, which run with it held and
  // must not lock it themselves.
  const bool queue_open = c.seams.event_queue_open && c.seams.event_queue_open(c);
  std::lock_guard lock(c.shared->state_lock);
  RuntimeState& s = c.shared->state;
  // An armed workflow timer counts as one more pending item: two held commands and an armed timer
  // give 3.
  s.referral_commands.pending = s.referral_commands_held + (c.referral_commands_timer ? 1 : 0);
  if (c.seams.referral_sync_publish) c.seams.referral_sync_publish(c, s);
  if (c.seams.event_publish) {
    c.seams.event_publish(c, s);
    // The event seam writes the whole section, so the fallback values below must not overwrite it.
    return;
  }
  s.event_runtime.active = queue_open;
  // Only "ready" turns into "stopped"; any other status word is kept.
  if (!queue_open && s.event_runtime.status == "ready") s.event_runtime.status = "stopped";
}

// Takes every queued command and the request flags, under the lock.
struct TakenWork {
  std::vector<QueuedCommand> commands;
  bool stopping = false;
  bool delivery_requested = false;
  bool foreground_request = false;
};

TakenWork take_work(RuntimeShared& shared) {
  TakenWork taken;
  std::lock_guard lock(shared.state_lock);
  RuntimeState& s = shared.state;
  // Cleared under the lock that also takes the commands. A wake set after this point stays set,
  // and the check before sleeping finds it.
  s.wake = false;
  for (QueuedCommand& command : s.commands) {
    // A referral command counts as held from here until `worker_finish_referral_command` releases
    // it, even if that happens in a later pass.
    if (is_referral_command(command.kind)) ++s.referral_commands_held;
    taken.commands.push_back(std::move(command));
  }
  s.commands.clear();
  taken.stopping = s.stopping;
  // Reading and clearing in one step serves a request once; `stopping` is only read and stays set.
  taken.delivery_requested = std::exchange(s.delivery_requested, false);
  taken.foreground_request = std::exchange(s.foreground_request, false);
  return taken;
}

// The last pass: referral workflow commands are answered `shutdown`, the other
// commands still run, and an unwritten customer user document is written.
void shutdown_sequence(WorkerContext& c, std::vector<QueuedCommand> commands) {
  // Splitting the batch answers the referral commands first, while the others keep their order
  // among themselves.
  std::vector<QueuedCommand> others;
  for (QueuedCommand& command : commands) {
    if (is_referral_command(command.kind)) {
      worker_finish_referral_command(c, command.waiter, SdkError::of(SdkErrorKind::shutdown));
    } else {
      others.push_back(std::move(command));
    }
  }
  run_queued_commands(c, std::move(others));
  // A command just run may have ended the worker through `fatal_stop`, so `exit` is tested again.
  // No later pass follows that could retry this write.
  if (!c.exit && c.customer_user_unwritten && c.installation) (void)write_customer_user_document(c);
  if (c.seams.event_shutdown) c.seams.event_shutdown(c);
  if (c.seams.fail_held_referral_commands) c.seams.fail_held_referral_commands(c, SdkError::of(SdkErrorKind::shutdown));
}

bool event_queue_is_open(const WorkerContext& c) { return c.seams.event_queue_open && c.seams.event_queue_open(c); }

// Inbox events wait to be stored while the queue is open and not held off.
bool inbox_waiting(const WorkerContext& c, const RuntimeState& s, std::uint64_t now) {
  // Called with `state_lock` held, so the queue-open seam must not take it. A true result makes
  // the loop start another pass instead of sleeping, which lets a long inbox drain over several
  // passes.
  return s.inbox && s.inbox->pending_count() > 0 && event_queue_is_open(c) &&
         (!c.event_persist_timer || *c.event_persist_timer <= now);
}

// Without an installation state only the identity retry counts.
std::optional<std::uint64_t> earliest_timer(const WorkerContext& c) {
  // `worker_step` runs no other timer in this state. Counting an overdue one would keep the loop
  // from ever sleeping.
  if (!c.installation) return c.identity_retry_timer;
  std::optional<std::uint64_t> earliest;
  for (const std::optional<std::uint64_t>* timer :
       {&c.bootstrap_timer, &c.privacy_code_timer, &c.config_fetch_timer, &c.referral_commands_timer,
        &c.referral_sync_timer, &c.event_reopen_timer, &c.event_delivery_timer, &c.paid_evidence_timer}) {
    if (*timer && (!earliest || **timer < *earliest)) earliest = *timer;
  }
  // The hold-off counts only while the queue is open; with it closed, a hold-off already in the
  // past would start pass after pass.
  if (c.event_persist_timer && event_queue_is_open(c) && (!earliest || *c.event_persist_timer < *earliest))
    earliest = c.event_persist_timer;
  return earliest;
}

// Ends the worker: releases its host interfaces (the data directory and its
// lock among them) and then tells shutdown.
void end_worker(WorkerContext& c) {
  // The host is released before `exited` is set, so a thread that sees the flag knows this context
  // no longer holds those interfaces.
  c.host = RuntimeHost{};
  c.installation.reset();
  {
    std::lock_guard lock(c.shared->exit_lock);
    c.shared->exited = true;
  }
  c.shared->exit_condition.notify_all();
}

}  // namespace

std::uint64_t worker_random_u64(const HostCrypto& crypto) {
  std::array<std::uint8_t, 8> bytes{};
  crypto.fill_random(bytes);
  std::uint64_t v = 0;
  // The first byte ends up highest: six zero bytes followed by 0x01 and 0x02 give 0x0102, which is
  // 258.
  for (const std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::uint64_t worker_backoff_ms(std::uint32_t attempts, std::uint64_t random) {
  constexpr double kCapMs = 60'000.0;
  // The cap doubles as a guard: from 64 attempts on, the conversion to `int` and the power are
  // skipped. Attempt 3 gives 8,000, and attempt 6 would give 64,000 and is cut to 60,000.
  const double base = attempts >= 64 ? kCapMs : std::min(1'000.0 * std::ldexp(1.0, static_cast<int>(attempts)), kCapMs);
  // The shift leaves 53 bits, which a double holds exactly. The factor runs from 0.5 to 1.5, so
  // attempt 3 with `random` 0 waits 4,000 ms, and with `random` 2^63 the factor is 1.0.
  const double jitter = static_cast<double>(random >> 11) * 0x1p-53 + 0.5;
  // Written as a negation so that a NaN is caught too.
  if (!(jitter >= 0.5 && jitter <= 1.5)) return 60'000;
  const double delay = std::floor(base * jitter);
  if (delay < 1.0) return 1;
  // Converting a double outside the integer's range is undefined behaviour, so the limits are
  // tested before the cast.
  if (delay >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

void worker_publish_identity(WorkerContext& c) {
  // The view is built from copies before locking, which keeps the locked block down to moves.
  IdentityView view;
  std::string privacy_code;
  std::string protection;
  if (c.installation) {
    const InstallationState& s = *c.installation;
    view.key_thumbprint = s.key_thumbprint;
    view.root_reset_reason = s.root_reset_reason;
    view.activated_at = s.activated_at;
    view.credential_protection = s.credential_protection;
    view.fraud_confidence = s.lower_confidence ? "lower" : "standard";
    view.sequence_reserved = s.sequence_reserved;
    if (s.installation) {
      view.installation_id = s.installation->installation_id;
      view.personal_link = s.installation->personal_link;
      view.referral_code = s.installation->referral_code;
    }
    privacy_code = s.privacy_support_code;
    protection = s.privacy_code_protection;
  }
  {
    std::lock_guard lock(c.shared->state_lock);
    c.shared->state.identity = std::move(view);
    // Without an installation the identity view is published empty, but the privacy code fields
    // keep what was published last.
    if (c.installation) {
      c.shared->state.privacy_support_code = std::move(privacy_code);
      c.shared->state.privacy_code.protection = std::move(protection);
      c.shared->state.privacy_code.registered = c.installation->privacy_code_registered;
    }
    RuntimeState& published = c.shared->state;
    // Cleared first, so a missing installation or a negative version is published as none. Cast
    // directly, -1 would appear as 4,294,967,295.
    published.policy_version.reset();
    if (c.installation && c.installation->installation && c.installation->installation->policy_version >= 0)
      published.policy_version = static_cast<std::uint32_t>(c.installation->installation->policy_version);
    ++c.shared->state.change_counter;
  }
  c.pending_change_bits |= kChangeStartupState;
}

void worker_finish_referral_command(WorkerContext& c, const std::shared_ptr<CommandWaiter>& waiter,
                                    Checked<void, SdkError> outcome) {
  {
    std::lock_guard lock(c.shared->state_lock);
    // The place is released before the waiter is answered, so a caller woken by the answer finds
    // it free. Each held command must come through here once, or the count drifts.
    if (c.shared->state.referral_commands_held > 0) --c.shared->state.referral_commands_held;
  }
  complete_optional_waiter(waiter, std::move(outcome));
}

void run_queued_commands(WorkerContext& c, std::vector<QueuedCommand> commands) {
  for (QueuedCommand& command : commands) {
    // Tested for every command because a reset earlier in the same batch can end the worker. In a
    // batch of reset and link, a fatal reset leaves the link to be answered here with the fatal
    // error.
    if (c.exit) {
      std::optional<SdkError> fatal;
      {
        std::lock_guard lock(c.shared->state_lock);
        fatal = c.shared->state.fatal_error;
      }
      const SdkError error = fatal ? *fatal : SdkError::of(SdkErrorKind::internal);
      if (is_referral_command(command.kind)) worker_finish_referral_command(c, command.waiter, error);
      else complete_optional_waiter(command.waiter, error);
      continue;
    }
    switch (command.kind) {
      case CommandKind::incoming_link:
      case CommandKind::redeem_referral_code:
      case CommandKind::claim_installer_token:
      case CommandKind::continue_without_referral_code:
        // The command moves to the seam, which from then on owes its waiter an outcome.
        if (c.seams.referral_command) c.seams.referral_command(c, std::move(command));
        else worker_finish_referral_command(c, command.waiter, SdkError::of(SdkErrorKind::internal));
        break;
      case CommandKind::acknowledge_safe_route: acknowledge_safe_route(c, command); break;
      case CommandKind::set_customer_user_id: apply_customer_user_id(c, command); break;
      case CommandKind::reset_local_state: reset_local_state(c, command); break;
    }
  }
}

Checked<void, SdkError> write_customer_user_document(WorkerContext& c) {
  Checked<void, SdkError> answer;
  // Only storing an ID needs an identity to bind it to; removing the document works without one.
  if (c.customer_user_id && !c.installation) {
    answer = SdkError::not_ready(Failure{"installation identity is unavailable"});
  } else if (!c.seams.write_customer_user && c.host.store) {
    answer = store_customer_user(*c.host.store, c.customer_user_id, c.installation ? &*c.installation : nullptr);
  } else if (!c.seams.write_customer_user) {
    answer = SdkError::of(SdkErrorKind::storage);
  } else {
    answer = c.seams.write_customer_user(c.customer_user_id, c.installation ? &*c.installation : nullptr);
  }
  // Set from every outcome, including the refusal above, so an ID given before the identity loads
  // is written once there is one.
  c.customer_user_unwritten = !answer.ok();
  return answer;
}

std::optional<PublishedTouch> load_bound_attribution(const DocumentStore& store, const InstallationState& state) {
  const auto bound = [&](const auto& document) {
    return document.bootstrap_generation == state.bootstrap_generation &&
           document.key_thumbprint == state.key_thumbprint;
  };
  const DocumentRead<AttributionTouchDocument> touch = attribution_touch_read(store);
  // A touch that is absent or belongs to another identity ends the lookup, and the acquisition
  // document is then not read.
  if (touch.outcome != DocumentReadOutcome::present || !bound(*touch.document)) return std::nullopt;
  PublishedTouch loaded{.touch_kind = touch.document->touch_kind,
                        .paid_network_id = touch.document->paid_network_id,
                        .paid_campaign_id = touch.document->paid_campaign_id,
                        .acquisition = std::nullopt};
  const DocumentRead<AttributionAcquisitionDocument> acquisition = attribution_acquisition_read(store);
  if (acquisition.outcome == DocumentReadOutcome::present && bound(*acquisition.document)) {
    // The view points into `loaded`, which outlives the lookup below.
    const std::optional<std::string_view> campaign =
        loaded.paid_campaign_id ? std::optional<std::string_view>(*loaded.paid_campaign_id) : std::nullopt;
    loaded.acquisition =
        attribution_acquisition_find_committed(*acquisition.document, touch.document->touch_kind, campaign);
  }
  return loaded;
}

void worker_load_attribution(WorkerContext& c) {
  std::optional<PublishedTouch> touch;
  // The documents are read before the lock is taken, so slow storage does not hold up readers of
  // the shared state.
  if (c.installation && c.host.store) touch = load_bound_attribution(*c.host.store, *c.installation);
  {
    std::lock_guard lock(c.shared->state_lock);
    RuntimeState& s = c.shared->state;
    // An equal touch, including none on both sides, returns without raising the counter or
    // notifying anyone.
    if (s.attribution_touch == touch) return;
    s.attribution_touch = std::move(touch);
    ++s.change_counter;
  }
  c.pending_change_bits |= kChangeAttributionTouch;
}

void worker_install_identity(WorkerContext& c, InstallationState state, std::uint64_t now) {
  c.identity_retry_timer.reset();
  // Must come before the attribution load, which reads the installation from the context.
  c.installation = std::move(state);
  worker_load_attribution(c);
  c.bootstrap_timer = now;
  // A held ID has to be stored again, since its document carries the identity's generation and
  // thumbprint.
  if (c.customer_user_id) c.customer_user_unwritten = true;
  worker_publish_identity(c);
}

Checked<void, SdkError> worker_reload_identity(WorkerContext& c, RootResetReason reason,
                                               std::optional<std::uint64_t> sequence) {
  const std::uint64_t now = monotonic_ms(c);
  // With no identity in memory, one is loaded first, so a reset has something to act on.
  if (!c.installation) {
    Checked<InstallationState, IdentityFailure> loaded = c.host.identity->load_local_state();
    if (!loaded) {
      const SdkError error = identity_sdk_error(loaded.failure());
      if (loaded.failure().kind == IdentityFailureKind::newer_schema) fatal_stop(c, error);
      else c.identity_retry_timer = now + kIdentityRetryMs;
      return error;
    }
    worker_install_identity(c, std::move(*loaded), now);
    // Relies on the order of the enumeration: for reasons before `local_reset` a successful load
    // is enough, and later ones go on to the reset.
    if (reason < RootResetReason::local_reset) return {};
  }
  if (!c.resets) return SdkError::of(SdkErrorKind::internal);

  // The reset is recorded before anything is torn down, so a failed record can still leave the
  // current installation as it is.
  Checked<void, IdentityFailure> recorded = c.resets->begin_reset(reason);
  std::optional<SdkError> record_error;
  if (!recorded) {
    const SdkError error = identity_sdk_error(recorded.failure());
    if (recorded.failure().kind == IdentityFailureKind::newer_schema) {
      fatal_stop(c, error);
      return error;
    }
    // A local reset that cannot be recorded changes nothing and reports the error. Other reasons
    // still end the old installation's work and keep the error for the answer.
    if (reason == RootResetReason::local_reset) return error;
    record_error = error;
  }

  // The old installation's work ends here.
  if (c.seams.event_close) c.seams.event_close(c);
  if (c.seams.fail_held_referral_commands)
    c.seams.fail_held_referral_commands(c, SdkError::not_ready(Failure{"installation identity changed"}));
  if (c.seams.forget_referral_status_sync)
    c.seams.forget_referral_status_sync(c);
  else if (c.seams.cancel_referral_status_sync)
    c.seams.cancel_referral_status_sync(c);
  if (c.seams.paid_state_reset)
    c.seams.paid_state_reset(c);
  else if (c.seams.paid_reset)
    c.seams.paid_reset(c, false);
  // The old identity's timers go before the new one is installed, because
  // `worker_install_identity` arms the bootstrap timer again.
  c.bootstrap_timer.reset();
  c.bootstrap_attempts = 0;
  c.privacy_code_timer.reset();
  c.config_fetch_timer.reset();
  c.referral_sync_timer.reset();
  c.paid_evidence_timer.reset();
  c.config = ConfigSlot{};
  c.config_outcome_code.reset();
  c.config_attempts = 0;
  c.config_terminal = false;
  c.applied_modules.reset();
  c.applied_binding.reset();
  c.installation.reset();

  Checked<void, SdkError> answer;
  bool new_root = false;
  if (record_error) {
    // Nothing creates a new root without a recorded reset; load again later.
    c.identity_retry_timer = now + kIdentityRetryMs;
    answer = *record_error;
  } else {
    Checked<InstallationState, IdentityFailure> created = c.resets->reset_local_state(reason);
    if (created) {
      worker_install_identity(c, std::move(*created), now);
      new_root = true;
    } else {
      // The worker is now without an installation, so this retry is its way back to one.
      c.identity_retry_timer = now + kIdentityRetryMs;
      answer = identity_sdk_error(created.failure());
    }
  }

  // For earlier reasons the customer user ID is kept, and `worker_install_identity` has already
  // marked it for writing under the new identity.
  if (new_root && reason >= RootResetReason::server_origin_changed) {
    std::uint64_t floor = 0;
    {
      std::lock_guard lock(c.shared->state_lock);
      RuntimeState& s = c.shared->state;
      // Without a command sequence the floor is the latest sequence given out, so every ID set so
      // far is dropped. With IDs at 4 and 6 and a reset at 5, the floor is 5: the ID from 6 stays
      // published and its command still applies.
      floor = sequence ? *sequence : s.customer_user_sequence;
      if (s.customer_user_sequence <= floor) s.customer_user_id.reset();
    }
    // The floor only rises, so an older reset cannot let dropped IDs back in.
    c.customer_user_floor = std::max(c.customer_user_floor, floor);
    if (c.customer_user_applied > floor) {
      c.customer_user_unwritten = true;
    } else {
      c.customer_user_id.reset();
      c.customer_user_unwritten = false;
    }
  }
  worker_publish_identity(c);
  reset_published_views(c);
  return answer;
}

// Runs a step whose timer is due: the timer is disarmed first, and a missing
// step leaves it disarmed.
bool run_due(WorkerContext& c, std::optional<std::uint64_t>& timer, std::uint64_t now,
             const std::function<void(WorkerContext&)>& step) {
  if (!due(timer, now)) return false;
  // Clearing the timer after the step would wipe out the deadline the step had just set for its
  // next run.
  timer.reset();
  if (step) step(c);
  // A due timer uses up the pass even when its step is missing.
  return true;
}

void worker_step(WorkerContext& c) {
  if (c.installation) worker_recompute_status(c);
  const std::uint64_t now = monotonic_ms(c);
  if (!c.installation) {
    if (due(c.identity_retry_timer, now)) load_identity(c);
    return;
  }
  // The order of these calls is the priority. Each return leaves the remaining due timers for the
  // next pass, which follows without sleeping.
  if (run_due(c, c.bootstrap_timer, now, c.seams.bootstrap)) return;
  if (run_due(c, c.config_fetch_timer, now, c.seams.config_fetch)) return;
  if (run_due(c, c.referral_commands_timer, now, c.seams.referral_workflow_run)) return;
  if (run_due(c, c.referral_sync_timer, now, c.seams.referral_status_sync)) return;
  if (run_due(c, c.privacy_code_timer, now, c.seams.register_privacy_code)) return;
  if (run_due(c, c.event_reopen_timer, now, c.seams.event_queue_reopen)) return;
  const bool events = due(c.event_delivery_timer, now);
  const bool paid = due(c.paid_evidence_timer, now);
  // When both are due they take turns, so frequent deliveries cannot starve the paid step: events
  // run if paid ran last, and the next pass with both due runs paid.
  if (events && (!paid || !c.events_ran_last)) {
    c.events_ran_last = true;
    run_due(c, c.event_delivery_timer, now, c.seams.event_delivery);
  } else if (paid) {
    c.events_ran_last = false;
    run_due(c, c.paid_evidence_timer, now, c.seams.paid_evidence);
  }
}

void run_worker(WorkerContext& c) {
  RuntimeShared& shared = *c.shared;
  {
    const std::uint64_t now = monotonic_ms(c);
    // The first timer follows how far the installation has come: load the identity, activate it,
    // or fetch the configuration and, if still needed, register the privacy code.
    if (!c.installation) {
      c.identity_retry_timer = now;
    } else if (!c.installation->installation) {
      c.bootstrap_timer = now;
    } else {
      c.config_fetch_timer = now;
      if (!c.installation->privacy_code_registered) c.privacy_code_timer = now;
    }
    worker_publish_identity(c);
    if (c.seams.paid_publish) c.seams.paid_publish(c);
    std::lock_guard lock(shared.state_lock);
    ++shared.state.change_counter;
    c.pending_change_bits |= kChangeStartupState;
  }
  while (!c.exit) {
    TakenWork taken = take_work(shared);
    // The flag and the commands were taken under one lock, so commands queued before the stop
    // still get their answer in the last pass.
    if (taken.stopping) {
      shutdown_sequence(c, std::move(taken.commands));
      break;
    }
    run_queued_commands(c, std::move(taken.commands));
    if (c.exit) break;
    if (c.seams.referral_commands_arrived) c.seams.referral_commands_arrived(c);
    if (c.customer_user_unwritten && c.installation) (void)write_customer_user_document(c);
    if (taken.foreground_request && c.seams.referral_sync_on_foreground) c.seams.referral_sync_on_foreground(c);
    if (taken.delivery_requested) {
      const ClockReading now = c.host.clock->now();
      const EffectiveModules modules = worker_module_set(c, now);
      // Delivery needs an activated installation, a usable configuration and at least one event
      // module. Below, a timer that is already armed is left alone, so a request does not shorten
      // a wait in progress.
      const bool delivery_enabled = c.installation && c.installation->installation &&
                                    worker_config_usable(c, now) &&
                                    (modules.enabled(SdkModule::event_ingestion) || modules.enabled(SdkModule::activity));
      if (!delivery_enabled) worker_recompute_status(c);
      else if (c.seams.event_queue_open && c.seams.event_queue_open(c) && !c.event_delivery_timer)
        c.event_delivery_timer = now.monotonic_ms;
    }

    // Runs before the step, so events stored now can go out with a delivery due in this same pass.
    if (c.seams.event_drain) c.seams.event_drain(c, false);

    worker_step(c);
    if (c.exit) break;

    // Comes before the notifications, so a listener that reads the state finds this pass's views.
    pass_end_publication(c);
    // Several publications in a pass merge into one notification for each kind.
    const std::uint32_t bits = std::exchange(c.pending_change_bits, 0);
    constexpr std::array<std::pair<std::uint32_t, ChangeKind>, 4> kKinds{{
        {kChangeStartupState, ChangeKind::startup_state},
        {kChangeReferralStatus, ChangeKind::referral_status},
        {kChangeSafeRoutes, ChangeKind::safe_routes},
        {kChangeAttributionTouch, ChangeKind::attribution_touch},
    }};
    for (const auto& [bit, kind] : kKinds) {
      if ((bits & bit) != 0) shared.notify_change(kind);
    }

    // The clock is read again because the commands and the step may have taken a while.
    const std::uint64_t now = monotonic_ms(c);
    const std::optional<std::uint64_t> next = earliest_timer(c);
    if (next && *next <= now) continue;
    std::unique_lock lock(shared.state_lock);
    const RuntimeState& s = shared.state;
    // Work may have arrived since the commands were taken. The lock stays held from this check
    // into the wait, so no wake-up can slip in between and be missed.
    if (s.stopping || s.wake || !s.commands.empty() || s.delivery_requested || s.foreground_request ||
        inbox_waiting(c, s, now))
      continue;
    // The test above ensures that `next` is later than `now`, so the subtraction cannot wrap. A
    // timer at 75,000 seen at 10,000 is 65,000 ms away, and the sleep is cut to 60,000.
    const std::uint64_t wait_ms = next ? std::min(*next - now, kLongestSleepMs) : kLongestSleepMs;
    sleep_until_woken(c, lock, std::chrono::milliseconds(wait_ms));
  }
  // Both ways out of the loop, shutdown and a fatal stop, end here, so a thread waiting for the
  // exit is told in either case.
  end_worker(c);
}

}  // namespace mivo
