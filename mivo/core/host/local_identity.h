// The installation identity of the host layer: loading, or making, the
// installation's local state (its key, its bootstrap generation, the privacy
// support code and what the back end returned at bootstrap). The Windows layer
// and the test doubles implement it; it may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mivo/core/checked.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/stored/identity_document.h"

namespace mivo {

// The installation's identity as the worker holds it. `installation` is the
// record the bootstrap gave (the stored identity document's), absent before it.
struct InstallationState {
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::array<std::uint8_t, 64> public_point{};  // X||Y of the installation key
  std::string privacy_support_code;
  bool privacy_code_registered = false;
  std::optional<RootResetReason> root_reset_reason;
  std::optional<InstallationRecord> installation;
  std::optional<std::string> activated_at;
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
};

}  // namespace mivo
