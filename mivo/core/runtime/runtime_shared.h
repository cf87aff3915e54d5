// The state one started runtime shares between the host's calls and its worker
// thread. Every member of `RuntimeState` is read and written under the state
// lock; the notifier has its own lock (never held together with the state
// lock); the exit flag and its condition tell shutdown that the worker ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/runtime/change_notifier.h"
#include "mivo/core/runtime/sdk_error.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo {

// What the views show of the installation's identity.
struct IdentityView {
  std::string key_thumbprint;
  std::optional<std::string> installation_id;
  std::optional<std::string> personal_link;
  std::optional<std::string> referral_code;
  std::optional<std::string> activated_at;
  std::optional<RootResetReason> root_reset_reason;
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
  std::uint64_t change_counter = 0;
  bool ready = false;
  std::optional<SdkError> referral_error;
  std::optional<SdkError> event_error;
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

class RuntimeShared {
 public:
  RuntimeShared(std::shared_ptr<const HostClock> clock, std::shared_ptr<const HostCrypto> crypto,
                std::unique_ptr<ChangeNotifier> notifier)
      : clock(std::move(clock)), crypto(std::move(crypto)), notifier_(std::move(notifier)) {}

  const std::shared_ptr<const HostClock> clock;
  const std::shared_ptr<const HostCrypto> crypto;

  // The clock the worker sleeps on; none sleeps in steady real time. Tests set a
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
