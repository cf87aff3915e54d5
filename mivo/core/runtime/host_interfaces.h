// The host interfaces the runtime uses so far, beside `HostCrypto` and
// `HttpTransport`: the clock, and the installation identity of the host layer
// (loading, or making, the installation's local state). The Windows layer and
// the test doubles implement them; every object may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo {

struct ClockReading {
  std::optional<std::string> boot_id;
  std::uint64_t wall_ms = 0;       // since 1970-01-01T00:00:00Z; 0 before it
  std::uint64_t monotonic_ms = 0;  // since boot, suspend included
};

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual ClockReading now() const = 0;
};

// The installation record that a bootstrap gives; absent before it.
struct InstallationRecord {
  std::string installation_id;
  std::string personal_link;
  std::string referral_code;
  std::int64_t policy_version = 0;
};

// The installation's identity as the worker holds it.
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

// The host interfaces of one runtime. The worker owns them and releases them
// when it ends; `resources` holds what must live exactly that long (the data
// directory with its instance lock).
struct RuntimeHost {
  std::shared_ptr<const HostCrypto> crypto;
  std::shared_ptr<const HostClock> clock;
  std::unique_ptr<HttpTransport> transport;
  std::unique_ptr<LocalIdentity> identity;
  std::shared_ptr<void> resources;
};

}  // namespace mivo
