// The installation identity of the host layer: loading, or making, the
// installation's local state (its key, its bootstrap generation, the privacy
// support code and what the back end returned at bootstrap). The Windows layer
// and the test doubles implement it; it may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/stored/identity_document.h"

namespace mivo {

struct BootstrapResponse;

// The installation's identity as the worker holds it. `installation` is the
// record the bootstrap gave (the stored identity document's), absent before it.
struct InstallationState {
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::array<std::uint8_t, 64> public_point{};  // X||Y of the installation key
  std::string privacy_support_code;
  // The name of the protection the privacy code document stores the code under.
  std::string privacy_code_protection;
  bool privacy_code_registered = false;
  std::optional<RootResetReason> root_reset_reason;
  std::optional<InstallationRecord> installation;
  std::optional<std::string> activated_at;
  // The activation event's ID, once recorded with the activation.
  std::optional<std::string> activation_event_id;
  // The event sequence numbers reserved so far (the reservation's high-water mark).
  std::uint64_t sequence_reserved = 0;
  // How the installation key is protected ("tpm" or "software"), and whether the
  // installation's fraud confidence is lowered.
  std::string credential_protection;
  bool lower_confidence = false;
};

enum class IdentityFailureKind : std::uint8_t { newer_schema, storage, key_unavailable, secret_unavailable, invalid };

struct IdentityFailure {
  IdentityFailureKind kind = IdentityFailureKind::storage;
  Failure message{""};
};

// Loads the installation's identity and local documents, making a new root when
// there is none.
class LocalIdentity {
 public:
  virtual ~LocalIdentity() = default;
  virtual Checked<InstallationState, IdentityFailure> load_local_state() = 0;

  // The worker's identity operations after the load; each changes `state`
  // only after its document was written. An identity that cannot do them
  // refuses them (invalid) and has no key.
  // Stores the record of an accepted bootstrap answer (checked and consistent).
  virtual Checked<void, IdentityFailure> apply_bootstrap(InstallationState& state, const BootstrapResponse& response);
  // Stores the privacy code document with `registered` set.
  virtual Checked<void, IdentityFailure> mark_privacy_code_registered(InstallationState& state);
  // Records the installation's activation at `activation_time` (canonical UTC), once.
  virtual Checked<void, IdentityFailure> record_activation(InstallationState& state, std::string_view activation_time);
  // Makes the reserved event sequence cover `needed` (the identity reserves
  // ahead); `state.sequence_reserved` follows the stored one.
  virtual Checked<void, IdentityFailure> reserve_event_sequence(InstallationState& state, std::uint64_t needed);
  // The opened installation key of the loaded state, if any.
  virtual std::shared_ptr<const InstallationKey> installation_key() const { return nullptr; }
};

inline Checked<void, IdentityFailure> LocalIdentity::apply_bootstrap(InstallationState&, const BootstrapResponse&) {
  return IdentityFailure{IdentityFailureKind::invalid, Failure{"identity cannot apply a bootstrap"}};
}

inline Checked<void, IdentityFailure> LocalIdentity::reserve_event_sequence(InstallationState&, std::uint64_t) {
  return IdentityFailure{IdentityFailureKind::invalid, Failure{"identity cannot reserve event sequence numbers"}};
}

inline Checked<void, IdentityFailure> LocalIdentity::mark_privacy_code_registered(InstallationState&) {
  return IdentityFailure{IdentityFailureKind::invalid, Failure{"identity cannot store the privacy code"}};
}

inline Checked<void, IdentityFailure> LocalIdentity::record_activation(InstallationState&, std::string_view) {
  return IdentityFailure{IdentityFailureKind::invalid, Failure{"identity cannot record an activation"}};
}

}  // namespace mivo
