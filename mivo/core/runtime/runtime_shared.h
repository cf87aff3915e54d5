// The state one started runtime shares between the host's calls and its worker
// thread. Every member of `RuntimeState` is read and written under the state
// lock; the notifier has its own lock (never held together with the state
// lock); the exit flag and its condition tell shutdown that the worker ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/paid/schedule/attempt_key.h"
#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/referral/referral_status.h"
#include "mivo/core/wire/checks/safe_route.h"
#include "mivo/core/runtime/change_notifier.h"
#include "mivo/core/runtime/sdk_error.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/event/intake.h"

namespace mivo {

// What the views show of the installation's identity.
struct IdentityView {
  std::string key_thumbprint;
  std::optional<std::string> installation_id;
  std::optional<std::string> personal_link;
  std::optional<std::string> referral_code;
  std::optional<std::string> activated_at;
  std::optional<RootResetReason> root_reset_reason;
  // As the identity reports them; empty while none is loaded.
  std::string credential_protection;
  std::string fraud_confidence;
  std::uint64_t sequence_reserved = 0;
};

// The installation's attribution as the views show it; no kind reads "none".
struct PublishedTouch {
  std::optional<TouchKind> touch_kind;
  std::optional<std::string> paid_network_id;
  std::optional<std::string> paid_campaign_id;
  std::optional<Acquisition> acquisition;
  friend bool operator==(const PublishedTouch&, const PublishedTouch&) = default;
};

// The event side as the worker last published it.
struct EventRuntimeView {
  bool active = false;
  std::string status = "stopped";
  std::optional<std::string> code;
  std::uint64_t pending_persistence = 0;
  std::uint64_t queued_events = 0;
  std::uint64_t blocked_events = 0;
  std::uint64_t last_sequence = 0;
  std::optional<std::string> last_delivery_code;
  std::optional<std::string> storage_incident;
  friend bool operator==(const EventRuntimeView&, const EventRuntimeView&) = default;
};

struct ReferralCommandView {
  std::uint64_t pending = 0;
  std::optional<std::string> last_failure_code;
  bool incoming_link_rejected = false;
  friend bool operator==(const ReferralCommandView&, const ReferralCommandView&) = default;
};

struct ReferralSyncView {
  bool active = false;
  bool pending = false;
  std::optional<std::string> last_failure_code;
  friend bool operator==(const ReferralSyncView&, const ReferralSyncView&) = default;
};

struct PrivacyCodeStatus {
  std::string protection;
  bool registered = false;
  std::optional<std::string> last_registration_error_code;
};

// The paid-evidence step's status; absent when the step is not configured and
// the host gave no overrides.
struct PaidEvidenceStatus {
  bool active = false;
  std::optional<std::string> debug_overrides;  // "active" or "ignored"
  std::vector<PaidSubjectView> subjects;
  std::optional<std::string> last_failure_code;
  friend bool operator==(const PaidEvidenceStatus&, const PaidEvidenceStatus&) = default;
};

// A caller's slot for the outcome of one queued command: the first outcome
// wins, later ones are discarded. Shared between the caller and the command.
struct CommandWaiter {
  std::mutex lock;
  std::condition_variable filled;
  std::optional<Checked<void, SdkError>> slot;
};

enum class CommandKind : std::uint8_t {
  incoming_link,
  redeem_referral_code,
  claim_installer_token,
  continue_without_referral_code,
  acknowledge_safe_route,
  set_customer_user_id,
  reset_local_state,
};

inline bool is_referral_command(CommandKind kind) { return kind <= CommandKind::continue_without_referral_code; }

struct QueuedCommand {
  CommandKind kind = CommandKind::continue_without_referral_code;
  // Referral commands: the binding copied when the command was queued.
  std::string key_thumbprint;
  std::optional<std::string> installation_id;
  // The link, code or token; the delivery ID of an acknowledgement.
  std::string text;
  std::string source;
  // Customer user ID commands: the ID (none clears it).
  std::optional<std::string> customer_user_id;
  // Customer user ID and reset commands: the customer user sequence.
  std::uint64_t sequence = 0;
  std::shared_ptr<CommandWaiter> waiter;
};

// The SDK configuration's switch for the whole library.
enum class SdkSwitch : std::uint8_t { off, on, no_configuration };

struct ModuleSwitches {
  SdkSwitch sdk = SdkSwitch::off;
  bool referrals = false;
  bool event_ingestion = false;
  bool activity = false;
  bool campaign_share_assets = false;
  bool paid_attribution = false;
  friend bool operator==(const ModuleSwitches&, const ModuleSwitches&) = default;
};

inline constexpr std::size_t kCommandQueueLimit = 64;
inline constexpr std::uint64_t kReferralCommandLimit = 64;

struct RuntimeState {
  std::optional<std::uint64_t> config_monotonic_deadline_ms;
  std::optional<std::uint64_t> config_wall_deadline_ms;
  std::string config_word = "unavailable";
  ModuleSwitches modules;
  IdentityView identity;
  std::optional<std::string> customer_user_id;
  std::string privacy_support_code;
  std::optional<std::string> startup_block_reason;
  std::optional<std::string> last_error_code;
  std::optional<std::string> config_last_error_code;
  std::optional<std::int32_t> config_version;
  std::optional<std::uint32_t> policy_version;
  std::vector<SafeRouteDelivery> safe_routes;
  std::optional<PublishedTouch> attribution_touch;
  std::optional<ReferralStatus> referral_status;
  EventRuntimeView event_runtime;
  ReferralCommandView referral_commands;
  ReferralSyncView referral_sync;
  PrivacyCodeStatus privacy_code;
  std::optional<PaidEvidenceStatus> paid_evidence;
  std::uint64_t change_counter = 0;
  bool ready = false;
  std::optional<SdkError> referral_error;
  std::optional<SdkError> event_error;
  // Events accepted by track and mark_activity and not yet stored; present
  // once the worker has opened the event queue. The envelope context every
  // event carries besides its own members.
  std::optional<EventIntake> inbox;
  EventVersionContext event_versions;
  std::deque<QueuedCommand> commands;
  std::uint64_t referral_commands_held = 0;
  std::uint64_t customer_user_sequence = 0;
  std::uint64_t pending_resets = 0;
  std::optional<SdkError> fatal_error;
  bool stopping = false;
  bool foreground = false;
  bool foreground_request = false;
  bool delivery_requested = false;
  bool wake = false;
};

// Waits on `condition` (with `held`, a lock of its mutex) until `done()` holds
// or `timeout` has passed on `clock`; no clock waits in steady real time. On a
// fake clock a timer of that clock ends the wait, so tests move time instead of
// sleeping. Returns `done()`.
bool wait_on_clock(norvale::Clock* clock, std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                   std::chrono::nanoseconds timeout, const std::function<bool()>& done);

class RuntimeShared {
 public:
  RuntimeShared(std::shared_ptr<const HostClock> clock, std::shared_ptr<const HostCrypto> crypto,
                std::unique_ptr<ChangeNotifier> notifier)
      : clock(std::move(clock)), crypto(std::move(crypto)), notifier_(std::move(notifier)) {}

  const std::shared_ptr<const HostClock> clock;
  const std::shared_ptr<const HostCrypto> crypto;

  // The clock every wait of the runtime runs on (the worker's sleep, the
  // waiting commands, shutdown); none waits in steady real time. Tests set a
  // fake clock that their `HostClock` also reads.
  norvale::Clock* wait_clock = nullptr;

  std::mutex state_lock;
  RuntimeState state;
  std::condition_variable wake_condition;

  std::mutex exit_lock;
  bool exited = false;
  std::condition_variable exit_condition;

  // Sets the wake flag, releases the held state lock and signals the worker.
  void wake_worker(std::unique_lock<std::mutex>& held);
  // Calls the notifier, if any, under the notifier lock.
  void notify_change(ChangeKind kind);
  // Removes the notifier, waiting for a running callback to return.
  void clear_change_notifier();

 private:
  std::mutex notifier_lock_;
  std::unique_ptr<ChangeNotifier> notifier_;
};

}  // namespace mivo
