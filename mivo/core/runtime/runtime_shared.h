// The state one started runtime shares between the host's calls and its worker
// thread. Every member of `RuntimeState` is read and written under the state
// lock; the notifier has its own lock (never held together with the state
// lock); the exit flag and its condition tell shutdown that the worker ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

struct RuntimeState {
  IdentityView identity;
  std::string privacy_support_code;
  std::optional<std::string> startup_block_reason;
  std::optional<std::string> last_error_code;
  std::optional<std::string> config_last_error_code;
  std::uint64_t change_counter = 0;
  bool ready = false;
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
