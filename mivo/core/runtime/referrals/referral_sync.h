// The worker's referral status synchronisation: keeps the installation's
// referral status in step with the back end. A synchronisation is asked for by
// a configuration change or by the app coming to the foreground; it loads the
// cached referral state and publishes it, sends one signed GET
// "/v1/referral-status", folds the answer into the cache and publishes the new
// status. Request-started synchronisations of one installation and
// configuration go out at most once a minute; failed requests are retried
// with growing delays, eight times at most.
//
// Worker thread only. The shared state lock is taken only to publish; no lock
// is held during the exchange or the store work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/referral/referral_state.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {

inline constexpr std::string_view kReferralStatusPath = "/v1/referral-status";

struct PendingSyncRetry {
  std::uint32_t attempt = 0;
  std::uint64_t due_ms = 0;  // host monotonic time
};

// The synchronisation's state. The timer is the worker's `referral_sync_timer`.
struct ReferralSyncState {
  std::optional<StatusSyncRound> running;
  bool config_request = false;
  bool foreground_request = false;
  std::optional<PendingSyncRetry> pending_retry;
  // The running synchronisation was started by the foreground request or a
  // pending retry, not by a configuration change.
  bool request_started = false;
  std::uint32_t attempt = 0;
  std::optional<std::string> last_failure_code;
  std::optional<RememberedSyncRequest> remembered;
};

// The binding of the cached referral state to the current installation; none
// before bootstrap. The product family is the installation record's, the
// server origin the start options'.
std::optional<ReferralStateBinding> referral_state_binding(const WorkerContext& context);

// Replaces the published referral status when it differs (change bit 0x04).
void worker_publish_referral_status(WorkerContext& context, const std::optional<ReferralStatus>& status);

// An installation state with its record, a usable configuration and module
// "sdk" on, each read at this moment.
bool referral_sync_conditions(const WorkerContext& context);

// The step, run when the referral status sync timer is due.
void run_referral_status_sync(WorkerContext& context, ReferralSyncState& state);
// Drops the running synchronisation and every request; keeps the failure word
// and the remembered request.
void cancel_referral_status_sync(WorkerContext& context, ReferralSyncState& state);
// The installation identity changed: cancels, and forgets the remembered
// request and the failure word.
void forget_referral_status_sync(WorkerContext& context, ReferralSyncState& state);
void referral_sync_on_foreground(WorkerContext& context, ReferralSyncState& state);
void referral_sync_on_config_change(WorkerContext& context, ReferralSyncState& state);

// The `referral_state_sync` values of the published state (under its lock).
void referral_sync_publish_view(const ReferralSyncState& state, RuntimeState& published);

// Fills the worker's status synchronisation seams over one state, which is returned.
std::shared_ptr<ReferralSyncState> install_referral_sync_steps(WorkerSeams& seams);

}  // namespace mivo
