// The installation identity kept in the data directory: the runtime's identity
// interface over the identity operations, with the document store, the key
// provider, the "dpapi_user" protector and the crypto it was built with. It
// holds the one loaded local state of its runtime; like the operations it is
// used from the start path and then from the worker thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mivo/core/host/document_store.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/core/host/local_identity.h"
#include "mivo/core/host/secret_protector.h"
#include "mivo/core/identity/identity.h"
#include "mivo/core/runtime/worker.h"

namespace mivo::windows {

struct IdentityServices {
  std::shared_ptr<const DocumentStore> store;
  std::shared_ptr<const KeyProvider> keys;
  std::shared_ptr<const SecretProtector> protector;
  std::shared_ptr<const HostCrypto> crypto;
  std::string queue_path;
  QueueFileRemover remove_queue_files;
};

class StoredIdentity final : public LocalIdentity, public IdentityResets {
 public:
  StoredIdentity(IdentityServices services, std::string server_origin);

  // Loads once; later calls return the loaded state.
  Checked<InstallationState, IdentityFailure> load_local_state() override;
  // A reset of the loaded root (a load first when none is loaded).
  Checked<void, IdentityFailure> begin_reset(RootResetReason reason) override;
  Checked<InstallationState, IdentityFailure> reset_local_state(RootResetReason reason) override;
  // The worker's operations on the loaded state; `state` follows the stored one.
  Checked<void, IdentityFailure> apply_bootstrap(InstallationState& state, const BootstrapResponse& response) override;
  Checked<void, IdentityFailure> mark_privacy_code_registered(InstallationState& state) override;
  Checked<void, IdentityFailure> record_activation(InstallationState& state, std::string_view activation_time) override;
  Checked<void, IdentityFailure> reserve_event_sequence(InstallationState& state, std::uint64_t needed) override;
  std::shared_ptr<const InstallationKey> installation_key() const override;

  // For the worker's identity operations (apply bootstrap, activation, sequence).
  IdentityHost identity_host() const;
  LocalState* state() { return state_ ? &*state_ : nullptr; }

 private:
  IdentityServices services_;
  std::string server_origin_;
  std::optional<LocalState> state_;
};

}  // namespace mivo::windows
