// The installation identity's life cycle: loading (and repairing) the local
// state at runtime start, the root reset with its reasons and its resumable
// marker, a new root, applying a checked bootstrap response, recording
// activation and reserving event sequence numbers. Every state change is one
// write of "installation_identity"; the in-memory state changes only after that
// write succeeded. The operations are not thread-safe: the runtime calls them
// on its start path and afterwards only on its worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/core/host/local_identity.h"
#include "mivo/core/host/secret_protector.h"
#include "mivo/core/identity/bootstrap_response.h"
#include "mivo/core/identity/documents.h"

namespace mivo {

// Removes the event queue's files: the database, its "-wal", "-shm" and
// "-journal" companions and the copies set aside as damaged. An absent file is
// no failure.
using QueueFileRemover = std::function<Checked<void, StoreError>()>;

// The services the identity operations use, lent by the runtime's host.
struct IdentityHost {
  const DocumentStore& store;
  const KeyProvider& keys;
  const SecretProtector& protector;
  const HostCrypto& crypto;
  std::string queue_path;  // the event queue's database file
  QueueFileRemover remove_queue_files;  // bound to `queue_path`; none removes nothing
};

// The loaded identity of one started runtime.
struct LocalState {
  IdentityDocument identity;
  OpenedInstallationKey key;
  P256Bytes public_point{};
  PrivacyCodeDocument privacy_code;
  std::string plain_code;  // canonical, 28 characters; a secret, wiped with the state

  LocalState() = default;
  LocalState(const LocalState&) = default;
  LocalState(LocalState&&) noexcept = default;
  LocalState& operator=(const LocalState&) = default;
  LocalState& operator=(LocalState&&) noexcept = default;
  ~LocalState();

  IdentityBinding binding() const { return {identity.bootstrap_generation, identity.key_thumbprint}; }
};

enum class IdentityErrorKind : std::uint8_t {
  newer_schema,       // an identity, privacy-code or customer-user document of a newer schema
  storage,            // a document or queue file could not be read, written or deleted
  key,                // the installation key could not be opened, created, deleted or read
  secret_protection,  // the protector failed for another reason than unreadable data
  invalid,            // a document did not validate, a changed installation, a bad timestamp
};

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::storage;
  StoreError store_error{};                  // with `storage`
  KeyError key_error = KeyError::key_failure;  // with `key`
  Failure message{""};                       // with `invalid`
};

// The runtime's view of an identity failure.
IdentityFailure identity_failure(const IdentityError& error);
// The runtime's view of a loaded state (the plain code copied; the caller owns it).
InstallationState installation_state(const LocalState& state);

// Loads the local state for `server_origin`, making a new root or finishing an
// interrupted reset where needed; the result is always one consistent root.
Checked<LocalState, IdentityError> identity_load_local_state(const IdentityHost& host, std::string_view server_origin);

// Writes the reset marker for `binding`: until a new root replaces it, every
// load finishes the reset with `reason`.
Checked<void, IdentityError> identity_begin_reset(const IdentityHost& host, const IdentityBinding& binding,
                                                  RootResetReason reason, std::string_view server_origin);

// Deletes what the reason asks for, the key and the privacy code, then makes a
// new root.
Checked<LocalState, IdentityError> identity_reset_local_state(const IdentityHost& host, RootResetReason reason,
                                                              std::string_view server_origin);

// `identity_begin_reset` for `current`'s binding, then `identity_reset_local_state`.
Checked<LocalState, IdentityError> identity_root_reset(const IdentityHost& host, const IdentityDocument& current,
                                                       RootResetReason reason, std::string_view server_origin);

// A new key, a new bootstrap generation, the identity written and a new
// privacy support code.
Checked<LocalState, IdentityError> identity_new_root(const IdentityHost& host, RootResetReason reason,
                                                     std::string_view server_origin);

// Applies a bootstrap response that passed `check_bootstrap_identity` and
// `bootstrap_response_consistent`, then marks the privacy code registered.
Checked<void, IdentityError> identity_apply_bootstrap(const IdentityHost& host, LocalState& state,
                                                      const BootstrapResponse& response);

// Sets `activated_at` (when missing) and a new activation event ID, once.
Checked<void, IdentityError> identity_record_activation(const IdentityHost& host, LocalState& state,
                                                        std::string_view activation_time);

// Makes `sequence_reserved` at least `needed` (N + 1023, saturating, capped at 2^53 - 1).
Checked<void, IdentityError> identity_reserve_event_sequence(const IdentityHost& host, LocalState& state,
                                                             std::uint64_t needed);

}  // namespace mivo
