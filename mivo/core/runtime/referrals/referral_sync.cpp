/*
 * Advances a small state machine over ReferralSyncState by one pass each time the worker's timer
 * is due. A pass disarms the timer, then cancels, finishes, resends or starts a synchronisation,
 * and whatever must follow is asked for by arming the timer again. Foreground and configuration
 * events record a request and arm the timer, but send nothing themselves. A round that succeeds
 * stays in st.running until the next pass ends it, and that pass arms the timer again for requests
 * recorded meanwhile.
 */
#include "mivo/core/runtime/referrals/referral_sync.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "mivo/core/referral/referral_failpoint.h"
#include "mivo/core/requests/worker_steps.h"
#include "mivo/core/saturating.h"

namespace mivo {
namespace {

bool requests_recorded(const ReferralSyncState& st) {
  return st.config_request || st.foreground_request || st.pending_retry.has_value();
}

void arm_now(WorkerContext& c) { c.referral_sync_timer = host_monotonic_millis(c); }

// The identity of a request-started synchronisation; none without an
// installation record or an applied configuration binding.
std::optional<SyncRequestKey> sync_request_key(const WorkerContext& c) {
  if (!c.installation || !c.installation->installation || !c.applied_binding) return std::nullopt;
  const InstallationRecord& record = *c.installation->installation;
  // A negative version counts as 0, since a plain cast would turn -1 into 4294967295.
  const std::int32_t version = c.applied_binding->second;
  return SyncRequestKey{.installation_id = record.installation_id,
                        .server_origin = c.settings.server_origin,
                        .product_family_id = record.product_family_id,
                        .bootstrap_generation = c.installation->bootstrap_generation,
                        .config_version = version < 0 ? 0U : static_cast<std::uint32_t>(version)};
}

// A failure of a running synchronisation: a request failure, or one of the
// cached referral state.
using SyncFailure = std::variant<RequestFailure, ReferralStateError>;

std::string_view failure_word(const SyncFailure& failure) {
  if (const auto* request = std::get_if<RequestFailure>(&failure)) return sync_failure_word(*request);
  return sync_failure_word(std::get<ReferralStateError>(failure));
}

// Only a request failure can earn a delay; a cached-state failure leaves it empty and ends the
// synchronisation at once. sync_retry_delay also counts the failure in st.attempt, so the attempt
// saved for a pending retry is already the advanced one: 1 after the first failure.
void running_failed(WorkerContext& c, ReferralSyncState& st, const SyncFailure& failure) {
  const std::uint64_t random = worker_random_u64(*c.host.crypto);
  std::optional<SyncDelay> delay;
  if (const auto* request = std::get_if<RequestFailure>(&failure)) delay = sync_retry_delay(st.attempt, *request, random);
  if (!delay) {
    st.running.reset();
    st.last_failure_code = std::string(failure_word(failure));
    // A request recorded during the run armed no timer, so without this it would wait for some
    // later event.
    if (requests_recorded(st)) arm_now(c);
    return;
  }
  // Fractions of a millisecond are dropped: 1 s and 240,999,999 ns give 1,240 ms.
  const std::uint64_t delay_ms = delay->seconds * 1000 + delay->nanoseconds / 1'000'000;
  const std::uint64_t now = host_monotonic_millis(c);
  // A request-started run gives up its round and goes back through start_sync, which weighs the
  // retry against the cooldown; hence the timer is set to now and not to the due time. A
  // configuration-started run keeps its round, and its timer leads a later pass straight back to
  // status_exchange.
  if (st.request_started) {
    st.running.reset();
    st.pending_retry = PendingSyncRetry{.attempt = st.attempt, .due_ms = saturating_add(now, delay_ms)};
    c.referral_sync_timer = now;
    return;
  }
  c.referral_sync_timer = saturating_add(now, delay_ms);
}

// One status request of the running synchronisation and what follows it.
void status_exchange(WorkerContext& c, ReferralSyncState& st) {
  StatusSyncRound& round = *st.running;
  ApiRequest api{.path = std::string(kReferralStatusPath),
                 .accepted = {200},
                 .query = "installation_id=" + round.binding.installation_id,
                 .method = HttpMethod::get,
                 .signing = SigningMode::v2};
  // The sender gets a bare pointer, so this shared pointer must keep the key alive until the
  // request is done.
  const std::shared_ptr<const InstallationKey> key = c.host.identity ? c.host.identity->installation_key() : nullptr;
  SignedRequestResult result = build_signed_request(worker_request_sender(c, key.get()), api);
  // The reload may clear st.running through the forget step, which leaves round dangling; nothing
  // here may use it afterwards.
  if (std::holds_alternative<KeyUnavailable>(result)) {
    (void)worker_reload_identity(c, RootResetReason::key_lost, std::nullopt);
    return;
  }
  if (auto* failure = std::get_if<RequestFailure>(&result)) {
    running_failed(c, st, std::move(*failure));
    return;
  }
  // The configuration may have expired during the exchange. Checking before the store work keeps
  // such an answer out of the cache.
  if (!referral_sync_conditions(c)) {
    cancel_referral_status_sync(c, st);
    return;
  }
  std::variant<ReferralStatus, RequestFailure> parsed =
      parse_referral_status_response(std::get<HttpResponse>(result));
  if (auto* failure = std::get_if<RequestFailure>(&parsed)) {
    running_failed(c, st, std::move(*failure));
    return;
  }
  if (!c.host.store) {
    running_failed(c, st, ReferralStateError::store_failed(StoreError{StoreErrorKind::io, 0}));
    return;
  }
  referral_failpoint_hit("before_cache_write");
  // On success the round's view holds the new status, which is published from there. A failure
  // here is a cached-state failure and gets no retry.
  ReferralStateResult<ReferralStateView> applied =
      sync_apply_status_response(round, *c.host.store, std::get<ReferralStatus>(parsed));
  if (!applied) {
    running_failed(c, st, applied.failure());
    return;
  }
  sync_finish(round);
  // Checked again after the store work: a cancellation here leaves the new status cached but
  // unpublished. Cancelling destroys the round, so the return must follow.
  if (!referral_sync_conditions(c)) {
    cancel_referral_status_sync(c, st);
    return;
  }
  worker_publish_referral_status(c, round.view.status);
  arm_now(c);
}

// Ends a finished synchronisation.
void finish_running(WorkerContext& c, ReferralSyncState& st) {
  // The round is moved out first because its view is still needed after the reset.
  StatusSyncRound round = std::move(*st.running);
  st.running.reset();
  st.attempt = 0;
  st.last_failure_code.reset();
  worker_publish_referral_status(c, round.view.status);
  if (requests_recorded(st)) arm_now(c);
}

// Starts a synchronisation when one is asked for and may go now.
void start_sync(WorkerContext& c, ReferralSyncState& st) {
  const std::uint64_t now = host_monotonic_millis(c);
  bool request_started = false;
  if (st.foreground_request || st.pending_retry) {
    const std::optional<SyncRequestKey> key = sync_request_key(c);
    if (!key) {
      st.foreground_request = false;
      st.pending_retry.reset();
      return;
    }
    const std::uint64_t retry_wait = st.pending_retry && st.pending_retry->due_ms > now ? st.pending_retry->due_ms - now : 0;
    // Both limits must have passed. With a retry due in 2,000 ms and 50,000 ms of cooldown left,
    // the wait is 50,000 ms.
    const std::uint64_t wait = std::max(retry_wait, sync_cooldown_remaining(st.remembered, *key, now));
    if (wait == 0) {
      // Remembered at the start, not on success, so a failed request uses up the cooldown as well.
      sync_remember_request(st.remembered, *key, now);
      request_started = true;
    } else if (!st.config_request) {
      // A waiting configuration request skips this branch and starts now, without regard to the
      // cooldown; the foreground request or retry stays recorded for a later pass.
      c.referral_sync_timer = saturating_add(now, wait);
      return;
    }
  } else if (!st.config_request) {
    return;
  }

  const std::optional<ReferralStateBinding> binding = referral_state_binding(c);
  if (!binding) return;
  ReferralStateResult<StatusSyncRound> started =
      c.host.store ? sync_start(*c.host.store, *binding)
                   : ReferralStateResult<StatusSyncRound>(ReferralStateError::store_failed(StoreError{StoreErrorKind::io, 0}));
  // Every request is dropped and no timer is armed, so a failing store is not tried again until
  // the next event.
  if (!started) {
    st.config_request = false;
    st.foreground_request = false;
    st.pending_retry.reset();
    st.last_failure_code = std::string(sync_failure_word(started.failure()));
    return;
  }
  st.running = std::move(started).value();
  st.attempt = 0;
  st.request_started = request_started;
  if (request_started) {
    // One start consumes one request. A pending retry goes first and carries its attempt count
    // over; a foreground request recorded beside it stays for another synchronisation.
    if (st.pending_retry) {
      st.attempt = st.pending_retry->attempt;
      st.pending_retry.reset();
    } else {
      st.foreground_request = false;
    }
  } else {
    st.config_request = false;
  }
  worker_publish_referral_status(c, st.running->view.status);
  status_exchange(c, st);
}

}  // namespace

std::optional<ReferralStateBinding> referral_state_binding(const WorkerContext& c) {
  if (!c.installation || !c.installation->installation) return std::nullopt;
  const InstallationRecord& record = *c.installation->installation;
  return ReferralStateBinding{.bootstrap_generation = c.installation->bootstrap_generation,
                              .installation_key_thumbprint = c.installation->key_thumbprint,
                              .installation_id = record.installation_id,
                              .product_family_id = record.product_family_id,
                              .server_origin = c.settings.server_origin};
}

void worker_publish_referral_status(WorkerContext& c, const std::optional<ReferralStatus>& status) {
  // Copied before locking and moved in afterwards, which keeps the copying outside the lock.
  std::optional<ReferralStatus> copy = status;
  {
    std::lock_guard lock(c.shared->state_lock);
    std::optional<ReferralStatus>& published = c.shared->state.referral_status;
    // The comparison dereferences both values only when both are present; two empty ones count as
    // the same.
    const bool same = published.has_value() == copy.has_value() && (!copy || referral_status_equal(*published, *copy));
    if (same) return;
    published = std::move(copy);
    ++c.shared->state.change_counter;
  }
  c.pending_change_bits |= kChangeReferralStatus;
}

bool referral_sync_conditions(const WorkerContext& c) {
  if (!c.installation || !c.installation->installation) return false;
  // One clock reading serves both checks, so they judge the same moment.
  const ClockReading now = c.host.clock->now();
  return worker_config_usable(c, now) && worker_module_set(c, now).enabled(SdkModule::sdk);
}

void run_referral_status_sync(WorkerContext& c, ReferralSyncState& st) {
  // Disarmed before anything else, because the steps below arm the timer anew; a pass that arms
  // nothing leaves the synchronisation idle.
  c.referral_sync_timer.reset();
  if (!referral_sync_conditions(c)) {
    cancel_referral_status_sync(c, st);
    return;
  }
  if (st.running) {
    if (st.running->phase == StatusSyncPhase::finished) finish_running(c, st);
    else status_exchange(c, st);
    return;
  }
  start_sync(c, st);
}

// The published status stays as it is, and keeping the remembered request means a cancellation
// does not shorten the cooldown.
void cancel_referral_status_sync(WorkerContext& c, ReferralSyncState& st) {
  st.running.reset();
  c.referral_sync_timer.reset();
  st.pending_retry.reset();
  st.attempt = 0;
  st.config_request = false;
  st.foreground_request = false;
}

void forget_referral_status_sync(WorkerContext& c, ReferralSyncState& st) {
  cancel_referral_status_sync(c, st);
  st.remembered.reset();
  st.last_failure_code.reset();
}

void referral_sync_on_foreground(WorkerContext& c, ReferralSyncState& st) {
  if (!referral_sync_conditions(c)) return;
  st.foreground_request = true;
  // While a round runs, the flag is enough: the end of the round arms the timer for it.
  if (st.running) return;
  const std::uint64_t now = host_monotonic_millis(c);
  // This may pull the timer ahead of a pending retry's due time, but start_sync works out the
  // remaining wait again and sets it back.
  if (!c.referral_sync_timer || *c.referral_sync_timer > now) c.referral_sync_timer = now;
}

void referral_sync_on_config_change(WorkerContext& c, ReferralSyncState& st) {
  if (!referral_sync_conditions(c)) return;
  // The cache is read only when idle with no configuration request recorded, so repeated changes
  // do not load it again. A failed load is passed over here; the request is still recorded.
  if (!st.running && !st.config_request && c.host.store) {
    if (const std::optional<ReferralStateBinding> binding = referral_state_binding(c)) {
      ReferralStateResult<ReferralStateLoad> loaded = referral_state_load_or_discard(*c.host.store, *binding);
      if (loaded) {
        switch (loaded->outcome) {
          case ReferralStateLoadOutcome::loaded:
            worker_publish_referral_status(c, loaded->view ? loaded->view->status : std::nullopt);
            break;
          // An unusable cache only leaves its word; the published status is untouched, and a
          // synchronisation that finishes clears the word.
          case ReferralStateLoadOutcome::newer_schema:
            st.last_failure_code = "cache_newer_schema";
            break;
          case ReferralStateLoadOutcome::discarded:
            st.last_failure_code = "cache_unreadable";
            break;
        }
      }
    }
  }
  st.config_request = true;
  if (!st.running) arm_now(c);
}

// A configuration-started run waiting for its retry shows as active, while a request-started one
// shows as pending, because its round has been dropped.
void referral_sync_publish_view(const ReferralSyncState& st, RuntimeState& published) {
  published.referral_sync.active = st.running.has_value();
  published.referral_sync.pending = requests_recorded(st);
  published.referral_sync.last_failure_code = st.last_failure_code;
}

// Each step holds a share of the state, so it lives as long as the seams do, even if the caller
// drops the returned pointer.
std::shared_ptr<ReferralSyncState> install_referral_sync_steps(WorkerSeams& seams) {
  auto state = std::make_shared<ReferralSyncState>();
  seams.referral_status_sync = [state](WorkerContext& c) { run_referral_status_sync(c, *state); };
  seams.cancel_referral_status_sync = [state](WorkerContext& c) { cancel_referral_status_sync(c, *state); };
  seams.forget_referral_status_sync = [state](WorkerContext& c) { forget_referral_status_sync(c, *state); };
  seams.referral_sync_on_foreground = [state](WorkerContext& c) { referral_sync_on_foreground(c, *state); };
  seams.referral_sync_on_config_change = [state](WorkerContext& c) { referral_sync_on_config_change(c, *state); };
  seams.referral_sync_publish = [state](const WorkerContext&, RuntimeState& published) {
    referral_sync_publish_view(*state, published);
  };
  return state;
}

}  // namespace mivo
