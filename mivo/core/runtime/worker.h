// The worker: the one thread of a runtime that does slow work. Each pass takes
// the queued commands and runs them (customer user IDs, resets, and through
// seams the referral workflow and safe-route acknowledgements), retries an
// unwritten customer user document, runs at most one due piece of timed work
// (the worker step: loading the identity while there is none, the bootstrap
// exchange), tells the host what changed, and sleeps until the earliest timer,
// at most 60 s, or until woken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivo/core/config/updates.h"
#include "mivo/core/runtime/host_interfaces.h"
#include "mivo/core/runtime/runtime_options.h"
#include "mivo/core/runtime/runtime_shared.h"

namespace mivo {

// Pending change bits of one pass.
inline constexpr std::uint32_t kChangeStartupState = 0x02;
inline constexpr std::uint32_t kChangeReferralStatus = 0x04;
inline constexpr std::uint32_t kChangeSafeRoutes = 0x10;
inline constexpr std::uint32_t kChangeAttributionTouch = 0x20;

struct WorkerContext;

// The installation identity's reset operations, kept behind an interface so the
// worker can be driven without storage.
class IdentityResets {
 public:
  virtual ~IdentityResets() = default;
  // Records the reset and its reason in the identity document.
  virtual Checked<void, IdentityFailure> begin_reset(RootResetReason reason) = 0;
  // Deletes the reset documents and creates the new root identity.
  virtual Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason reason) = 0;
};

// The work of the other subsystems the worker calls. An empty member is work
// that is not available: its commands are answered `internal`.
struct WorkerSeams {
  // Takes a referral workflow command; its outcome goes through
  // `worker_finish_referral_command`, now or in a later pass.
  std::function<void(WorkerContext&, QueuedCommand)> referral_command;
  // Runs after a pass's command step, once every taken command was handed on.
  std::function<void(WorkerContext&)> referral_commands_arrived;
  std::function<Checked<void, SdkError>(WorkerContext&, const std::string& delivery_id)> acknowledge_safe_route;
  // Writes the "customer_user" document for the state, or deletes it (no ID).
  std::function<Checked<void, SdkError>(const std::optional<std::string>& id, const InstallationState* state)>
      write_customer_user;
  // Answers every referral workflow command the workflow still holds.
  std::function<void(WorkerContext&, const SdkError&)> fail_held_referral_commands;

  // The timed steps, each run by `worker_step` when its timer is due: the
  // bootstrap exchange, then those of the other subsystems. The timer is
  // disarmed first and a step re-arms it; a missing step leaves it disarmed.
  std::function<void(WorkerContext&)> bootstrap;
  std::function<void(WorkerContext&)> config_fetch;
  std::function<void(WorkerContext&)> referral_workflow_run;
  std::function<void(WorkerContext&)> referral_status_sync;
  std::function<void(WorkerContext&)> register_privacy_code;
  std::function<void(WorkerContext&)> event_queue_reopen;
  std::function<void(WorkerContext&)> event_delivery;
  std::function<void(WorkerContext&)> paid_evidence;

  // What a change of the applied modules tells the other subsystems.
  // Refreshes the referral failure code (setting the refresh flag first when asked).
  std::function<void(WorkerContext&, bool set_refresh_flag)> referral_refresh_failure_code;
  // Drops start-up referral evidence not yet handed to the workflow.
  std::function<void(WorkerContext&)> discard_startup_referral_evidence;
  // Clears the explicit-code marker; true when it was set.
  std::function<bool(WorkerContext&)> clear_explicit_code_marker;
  std::function<void(WorkerContext&)> cancel_referral_status_sync;
  // The identity changed: cancels the synchronisation and forgets its
  // remembered request and failure word.
  std::function<void(WorkerContext&)> forget_referral_status_sync;
  // Writes the status synchronisation section of the published state (under the lock).
  std::function<void(const WorkerContext&, RuntimeState&)> referral_sync_publish;
  std::function<void(WorkerContext&)> referral_sync_on_config_change;
  // The app came to the foreground: asks for a referral status synchronisation.
  std::function<void(WorkerContext&)> referral_sync_on_foreground;
  // The event runtime: whether activity is on, opening the queue, whether
  // delivery is enabled and the queue open.
  std::function<void(WorkerContext&, bool activity_on)> event_set_activity;
  std::function<void(WorkerContext&)> event_open_queue;
  std::function<bool(const WorkerContext&)> event_queue_open;
  // The open queue takes the identity's activation event when it has one the
  // queue was not yet given (the installation activated after the open).
  std::function<void(WorkerContext&)> event_record_activation;
  // The paid-evidence step: active with empty lists, or reset to inactive.
  std::function<void(WorkerContext&, bool active)> paid_reset;
  std::function<bool(const WorkerContext&)> paid_active;
  // After an identity reload: the paid step's timer, submissions, document and
  // counters dropped; whether it is on and its failure code are kept.
  std::function<void(WorkerContext&)> paid_state_reset;
  // A delivery step had events acknowledged as delivered: their names, for the
  // paid step's new-payable-events check.
  std::function<void(WorkerContext&, const std::vector<std::string>& delivered_names)> paid_events_delivered;
  // A paid touch was stored: the paid step becomes due now.
  std::function<void(WorkerContext&)> paid_schedule_now;
  // Publishes the paid step's status (at worker start).
  std::function<void(WorkerContext&)> paid_publish;
  // The event inbox into the queue: at most 64 events a pass, or every event
  // at shutdown (then the queue is checkpointed and closed).
  std::function<void(WorkerContext&, bool unlimited)> event_drain;
  std::function<void(WorkerContext&)> event_shutdown;
  // The identity changed: the queue closes, its files stay.
  std::function<void(WorkerContext&)> event_close;
  // Writes the event runtime section of the published state (under the lock).
  std::function<void(WorkerContext&, RuntimeState&)> event_publish;
  // The host offers the platform interface the paid step needs.
  bool host_platform = false;
};

// One outcome of a configuration fetch.
enum class FetchOutcomeKind : std::uint8_t {
  new_state,         // a 200 accepted or a 304 revalidated the cached configuration
  recorded_failure,  // api_rejected, invalid_response, config_rollback, config_equivocation
  retryable_failure, // api_retryable, referral_discard_owed, cache_storage_failure
  terminal,          // cache_newer_schema
  key_missing,       // the request could not be signed
};

struct FetchOutcome {
  FetchOutcomeKind kind = FetchOutcomeKind::new_state;
  std::string code;
  std::optional<ConfigState> state;  // new_state only
};

struct WorkerContext {
  std::shared_ptr<RuntimeShared> shared;
  RuntimeHost host;
  ValidatedOptions settings;
  std::optional<InstallationState> installation;
  std::optional<StartupEvidence> pending_evidence;
  WorkerSeams seams;
  std::shared_ptr<IdentityResets> resets;

  std::optional<std::string> customer_user_id;
  bool customer_user_unwritten = false;
  std::uint64_t customer_user_floor = 0;
  std::uint64_t customer_user_applied = 0;

  std::optional<std::uint64_t> identity_retry_timer;
  std::optional<std::uint64_t> bootstrap_timer;
  std::uint32_t bootstrap_attempts = 0;
  std::optional<std::uint64_t> privacy_code_timer;
  std::optional<std::uint64_t> config_fetch_timer;
  std::optional<std::uint64_t> referral_commands_timer;
  std::optional<std::uint64_t> referral_sync_timer;
  std::optional<std::uint64_t> event_reopen_timer;
  std::optional<std::uint64_t> event_delivery_timer;
  // The hold-off before inbox events are stored again; counts while the queue is open.
  std::optional<std::uint64_t> event_persist_timer;
  std::optional<std::uint64_t> paid_evidence_timer;
  bool events_ran_last = false;

  // The SDK configuration: the slot (state and static last error), the code of
  // the last fetch outcome, the retry count (0 to 7), and whether a terminal
  // outcome stopped fetching. The applied module set (none: unknown) and
  // binding are what the last refresh handed on.
  ConfigSlot config;
  std::optional<std::string> config_outcome_code;
  std::uint32_t config_attempts = 0;
  bool config_terminal = false;
  std::optional<EffectiveModules> applied_modules;
  // The binding text (the configuration's binding as JSON) and version.
  std::optional<std::pair<std::string, std::int32_t>> applied_binding;
  std::uint32_t pending_change_bits = 0;
  bool exit = false;
};

// Completes a referral workflow command the worker held: answers its waiter
// and releases its place under the limit of 64.
void worker_finish_referral_command(WorkerContext& context, const std::shared_ptr<CommandWaiter>& waiter,
                                    Checked<void, SdkError> outcome);

// The command step: the taken commands in queue order.
void run_queued_commands(WorkerContext& context, std::vector<QueuedCommand> commands);

// Writes or deletes the "customer_user" document; a failure leaves the
// document marked unwritten so that every later pass tries again.
Checked<void, SdkError> write_customer_user_document(WorkerContext& context);

// Reloads or resets the installation identity for `reason`.
Checked<void, SdkError> worker_reload_identity(WorkerContext& context, RootResetReason reason,
                                               std::optional<std::uint64_t> sequence);

// Makes a loaded or newly created installation state current, with the
// attribution touch stored for it.
void worker_install_identity(WorkerContext& context, InstallationState state, std::uint64_t now);

// The attribution the documents hold for `state`: the stored touch when its
// bootstrap generation and key thumbprint are the state's, with the committed
// acquisition of its kind and campaign when the acquisition document is bound
// to the state too. A document that cannot be read leaves its part absent.
std::optional<PublishedTouch> load_bound_attribution(const DocumentStore& store, const InstallationState& state);

// Publishes the attribution touch stored for the current installation (none
// without one); change bit 0x20 when it differs from the published one.
void worker_load_attribution(WorkerContext& context);

// The thread body: passes until shutdown; then marks the worker ended.
void run_worker(WorkerContext& context);

// One piece of due timed work, the first by priority.
void worker_step(WorkerContext& context);

// Publishes the installation view into the shared state (change bit 0x02).
void worker_publish_identity(WorkerContext& context);

// Reads the host clock's monotonic milliseconds.
std::uint64_t host_monotonic_millis(const WorkerContext& context);

// The configuration side of the worker.
// True when a configuration is held, fresh or stale, and both deadlines lie ahead.
bool worker_config_usable(const WorkerContext& context, const ClockReading& now);
// The module set of a usable configuration; all off otherwise.
EffectiveModules worker_module_set(const WorkerContext& context, const ClockReading& now);
void worker_apply_fetch_outcome(WorkerContext& context, FetchOutcome outcome);
void worker_refresh_config_state(WorkerContext& context);
void worker_recompute_status(WorkerContext& context);
void worker_apply_config_change(WorkerContext& context, const EffectiveModules& modules);
// min(1,000 ms x 2^(attempts - 1), 60,000 ms) x the jitter factor, at least 1 ms.
std::uint64_t config_retry_delay_ms(std::uint32_t attempts, std::uint64_t random);

// min(1,000 ms x 2^attempts, 60,000 ms) x the jitter factor of `random` (8
// bytes read big-endian, >> 11, x 2^-53, + 0.5), in whole ms, at least 1.
std::uint64_t worker_backoff_ms(std::uint32_t attempts, std::uint64_t random);

// The jitter input: 8 bytes of the host's random source, big-endian.
std::uint64_t worker_random_u64(const HostCrypto& crypto);

}  // namespace mivo
