/*
 * Decides at load whether the stored identity, the installation key and the privacy code still
 * belong together, and replaces all three with a new root when they do not. A reset first writes
 * an identity marked `reset_pending`, then deletes, then creates the new root, whose identity
 * write clears the marker; a load that meets the marker runs the deletion and creation again.
 * Updates to a loaded state work on a copy of the identity, write it and only then assign it to
 * the state. Failures from the store, keys, protector and validation are folded into IdentityError
 * and returned at once.
 */
#include "mivo/core/identity/identity.h"

#include <algorithm>
#include <array>
#include <utility>

#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/identity/sequence_reservation.h"
#include "mivo/core/text/identifiers.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/checks/public_jwk.h"

namespace mivo {
namespace {

// The documents a reset for "local_reset" or "privacy_deletion" deletes, in order.
constexpr std::array<std::string_view, 7> kResetDocuments = {
    "referral_workflow", "referral_state",  "sdk_config_cache", "attribution_touch",
    "attribution_acquisition", "paid_evidence", "customer_user"};

IdentityError storage_error(StoreError e) { return IdentityError{.kind = IdentityErrorKind::storage, .store_error = e}; }
IdentityError key_error(KeyError e) { return IdentityError{.kind = IdentityErrorKind::key, .key_error = e}; }
IdentityError newer_error() { return IdentityError{.kind = IdentityErrorKind::newer_schema}; }
// `message` has meaning for this kind alone; the other builders leave it empty, and
// `identity_failure` supplies their text.
IdentityError invalid_error(Failure message) {
  return IdentityError{.kind = IdentityErrorKind::invalid, .message = message};
}

// A `store_error` means the store refused the write; without one the document failed validation
// and the message says why.
IdentityError from_write(const DocumentWriteError& e) {
  return e.store_error ? storage_error(*e.store_error) : invalid_error(e.message);
}

// The secret protection case leaves the switch and shares the final return, so every path yields a
// value while the switch still names each kind.
IdentityError from_privacy(const PrivacyCodeFailure& e) {
  switch (e.kind) {
    case PrivacyCodeFailureKind::storage: return storage_error(e.store_error);
    case PrivacyCodeFailureKind::invalid: return invalid_error(e.message);
    case PrivacyCodeFailureKind::secret_protection: break;
  }
  return IdentityError{.kind = IdentityErrorKind::secret_protection};
}

// The members are filled by position: crypto, protector, store.
PrivacyCodeHost privacy_host(const IdentityHost& host) { return {host.crypto, host.protector, host.store}; }

// Used both when a root is made and when a load checks the key, so the two must go through the
// same JWK form; otherwise an intact key would look like a mismatch and cause a reset.
std::string key_thumbprint_of(const P256Bytes& point, const HostCrypto& crypto) {
  return jwk_thumbprint(public_jwk_from_point(point), crypto);
}

// Supplies both the bootstrap generation of a new root and the activation event ID.
std::string new_uuid(const HostCrypto& crypto) {
  std::array<std::uint8_t, 16> random{};
  crypto.fill_random(random);
  return uuid_v4_from_bytes(random);
}

// Step 2 of the load and of a reset's beginning: stop before anything is
// written when a document beside the identity is of a newer schema.
Checked<void, IdentityError> probe_newer_schemas(const DocumentStore& store) {
  // Covers only the documents beside the identity; callers check the identity's own outcome first.
  // Corrupt text does not count as newer here, so it does not block a load or a reset.
  for (auto probe : {privacy_code_schema_probe, customer_user_schema_probe}) {
    auto probed = probe(store);
    if (!probed.ok()) return storage_error(probed.failure());
    if (probed.value().newer) return newer_error();
  }
  return {};
}

// Builds both forms of a root: the marker, with the old binding and `reset_pending` true, and the
// new root, with a new binding and false. Installation, activation and reserved sequence are not
// carried over, so they end with the old generation.
IdentityDocument root_document(const IdentityBinding& binding, RootResetReason reason, std::string_view origin,
                               bool reset_pending) {
  IdentityDocument d;
  d.schema_version = 1;
  d.bootstrap_generation = binding.bootstrap_generation;
  d.key_thumbprint = binding.key_thumbprint;
  d.root_reset_reason = reason;
  d.reset_pending = reset_pending;
  d.server_origin = std::string(origin);
  return d;
}

// The canonical text of an RFC 3339 UTC timestamp, or the parser's failure.
Checked<std::string, IdentityError> canonical_time(std::string_view text) {
  auto parsed = parse_utc_timestamp(text);
  if (!parsed.ok()) return invalid_error(parsed.failure());
  return format_utc_timestamp(parsed.value());
}

// Step 6 of the load: the privacy code of an identity whose key matched.
Checked<LocalState, IdentityError> finish_load(const IdentityHost& host, LocalState state,
                                               std::string_view server_origin) {
  const IdentityBinding binding = state.binding();
  DocumentRead<PrivacyCodeDocument> read = privacy_code_read(host.store);
  switch (read.outcome) {
    case DocumentReadOutcome::storage: return storage_error(read.store_error);
    case DocumentReadOutcome::newer: return newer_error();
    // An unreadable code document cannot be repaired under the same binding, so the whole root is
    // replaced, key included.
    case DocumentReadOutcome::corrupt:
      return identity_root_reset(host, state.identity, RootResetReason::key_lost, server_origin);
    // Absent is normal after an interruption in `identity_new_root`, which writes the identity
    // before it creates the code. The code is then created below for the existing binding, without
    // a reset.
    case DocumentReadOutcome::absent:
    case DocumentReadOutcome::present: break;
  }
  // Both halves of the binding must match. A code left from another generation or key is treated
  // as absent and gives way to a new one.
  if (read.document && IdentityBinding{read.document->bootstrap_generation, read.document->key_thumbprint} == binding) {
    auto recovered = privacy_code_recover(privacy_host(host), *read.document);
    if (!recovered.ok()) {
      // A protector failure is returned as an error and deletes nothing, so a later load can try
      // the same document again. Any other recovery failure means the code is lost and resets the
      // root.
      if (recovered.failure() == PrivacyCodeRecovery::secret_protection) {
        return IdentityError{.kind = IdentityErrorKind::secret_protection};
      }
      return identity_root_reset(host, state.identity, RootResetReason::key_lost, server_origin);
    }
    state.privacy_code = std::move(*read.document);
    state.plain_code = std::move(recovered).value();
    return state;
  }
  auto created = privacy_code_create(privacy_host(host), binding);
  if (!created.ok()) return from_privacy(created.failure());
  state.privacy_code = std::move(created.value().document);
  state.plain_code = std::move(created.value().code);
  return state;
}

}  // namespace

// Runs for every state, including one dropped on an early error return after its code was filled
// in. A code copied out by `installation_state` is not covered.
LocalState::~LocalState() { wipe_secret(plain_code); }

// The store and key codes stop here: four kinds map to fixed texts, and only `invalid` passes its
// own message on.
IdentityFailure identity_failure(const IdentityError& error) {
  switch (error.kind) {
    case IdentityErrorKind::newer_schema:
      return {IdentityFailureKind::newer_schema, Failure{"identity document has a newer schema"}};
    case IdentityErrorKind::storage: return {IdentityFailureKind::storage, Failure{"identity storage failed"}};
    case IdentityErrorKind::key:
      return {IdentityFailureKind::key_unavailable, Failure{"installation key is unavailable"}};
    case IdentityErrorKind::secret_protection:
      return {IdentityFailureKind::secret_unavailable, Failure{"secret protection is unavailable"}};
    case IdentityErrorKind::invalid: break;
  }
  return {IdentityFailureKind::invalid, error.message};
}

InstallationState installation_state(const LocalState& state) {
  InstallationState out;
  out.bootstrap_generation = state.identity.bootstrap_generation;
  out.key_thumbprint = state.identity.key_thumbprint;
  out.public_point = state.public_point;
  out.privacy_support_code = state.plain_code;
  out.privacy_code_protection = state.privacy_code.protection;
  out.privacy_code_registered = state.privacy_code.registered;
  out.root_reset_reason = state.identity.root_reset_reason;
  out.installation = state.identity.installation;
  out.activated_at = state.identity.activated_at;
  // The event ID stays unset until activation is recorded, even if `activated_at` is already known
  // from a bootstrap.
  if (state.identity.activation_event) out.activation_event_id = state.identity.activation_event->event_id;
  out.sequence_reserved = state.identity.sequence_reserved;
  // A key outside the TPM can be copied off the machine: such an installation
  // vouches less for itself.
  const bool in_tpm = state.key.storage == KeyStorageKind::tpm;
  out.credential_protection = in_tpm ? "tpm" : "software";
  out.lower_confidence = !in_tpm;
  return out;
}

// Works from the least to the most costly doubt: unreadable or newer documents stop the load, a
// pending reset is finished, and only then are key, thumbprint and origin compared. An intact
// identity whose three checks pass goes on to its privacy code.
Checked<LocalState, IdentityError> identity_load_local_state(const IdentityHost& host,
                                                             std::string_view server_origin) {
  DocumentRead<IdentityDocument> read = identity_read(host.store);
  if (read.outcome == DocumentReadOutcome::storage) return storage_error(read.store_error);
  if (read.outcome == DocumentReadOutcome::newer) return newer_error();
  if (auto probed = probe_newer_schemas(host.store); !probed.ok()) return probed.failure();

  std::optional<IdentityDocument>& identity = read.document;  // absent or corrupt: no identity
  // Must come before the key is opened. An interrupted reset may already have deleted the key, and
  // the load would then begin a `key_lost` reset, overwriting the stored reason and skipping the
  // deletions that a local reset or privacy deletion still owes. The new root takes the origin of
  // this load, not the one in the marker.
  if (identity && identity->reset_pending) {
    return identity_reset_local_state(host, identity->root_reset_reason, server_origin);
  }

  auto opened = host.keys.open_key();
  // Only "not found" counts as a lost key. Any other failure is returned, because a reset would
  // delete a key that may still exist.
  if (!opened.ok() && opened.failure() != KeyError::key_not_found) return key_error(opened.failure());
  const bool have_key = opened.ok();

  if (!identity && !have_key) return identity_new_root(host, RootResetReason::first_install, server_origin);
  // A key without a readable identity offers no binding for a marker, so the leftovers are deleted
  // directly. The old key must not serve the new root, and the old code belongs to a generation no
  // longer known.
  if (!identity) {
    if (auto deleted = host.keys.delete_key(); !deleted.ok()) return key_error(deleted.failure());
    if (auto removed = host.store.remove(kPrivacyCodeDocumentName); !removed.ok()) {
      return storage_error(removed.failure());
    }
    return identity_new_root(host, RootResetReason::local_state_lost, server_origin);
  }
  // The identity outlived its key. The marker takes its binding from the document, since there is
  // no key to compute a thumbprint from.
  if (!have_key) {
    const IdentityBinding binding{identity->bootstrap_generation, identity->key_thumbprint};
    if (auto begun = identity_begin_reset(host, binding, RootResetReason::key_lost, server_origin); !begun.ok()) {
      return begun.failure();
    }
    return identity_reset_local_state(host, RootResetReason::key_lost, server_origin);
  }

  LocalState state;
  state.key = std::move(opened).value();
  auto point = state.key.key->public_key();
  if (!point.ok()) return key_error(point.failure());
  state.public_point = point.value();
  // Checked before the origin, so if both differ the recorded reason is `key_mismatch`.
  if (key_thumbprint_of(state.public_point, host.crypto) != identity->key_thumbprint) {
    return identity_root_reset(host, *identity, RootResetReason::key_mismatch, server_origin);
  }
  // Compared byte for byte: an origin differing only in letter case is another origin.
  if (identity->server_origin != server_origin) {
    return identity_root_reset(host, *identity, RootResetReason::server_origin_changed, server_origin);
  }
  // Moved only here, because the resets above still need the document for its binding.
  state.identity = std::move(*identity);
  return finish_load(host, std::move(state), server_origin);
}

// Reads the store again so that it can also be called without a preceding load and still not
// overwrite a newer document. An absent or corrupt identity is simply replaced by the marker. Once
// the write succeeds the reset is committed, and the old installation and activation data are gone
// from the document.
Checked<void, IdentityError> identity_begin_reset(const IdentityHost& host, const IdentityBinding& binding,
                                                  RootResetReason reason, std::string_view server_origin) {
  DocumentRead<IdentityDocument> read = identity_read(host.store);
  if (read.outcome == DocumentReadOutcome::storage) return storage_error(read.store_error);
  if (read.outcome == DocumentReadOutcome::newer) return newer_error();
  if (auto probed = probe_newer_schemas(host.store); !probed.ok()) return probed.failure();
  const IdentityDocument marker = root_document(binding, reason, server_origin, true);
  if (auto written = identity_write(host.store, marker); !written.ok()) return from_write(written.failure());
  return {};
}

// Deletes first and creates last, returning on the first failure. If a marker was written it is
// still there then, and the next load repeats every step from the top, so removing something
// already gone has to count as success. The key and the privacy code go for every reason.
Checked<LocalState, IdentityError> identity_reset_local_state(const IdentityHost& host, RootResetReason reason,
                                                              std::string_view server_origin) {
  // Relies on the order of the enumerators: `local_reset` and those after it clear user data as
  // well. A reset for `key_lost` skips this block and keeps, for example, "customer_user". A new
  // reason must be placed on the correct side.
  if (reason >= RootResetReason::local_reset) {
    for (const std::string_view name : kResetDocuments) {
      if (auto removed = host.store.remove(name); !removed.ok()) return storage_error(removed.failure());
    }
    // Calling an empty std::function throws, so a host without a remover is skipped.
    if (host.remove_queue_files) {
      if (auto removed = host.remove_queue_files(); !removed.ok()) return storage_error(removed.failure());
    }
  }
  if (auto deleted = host.keys.delete_key(); !deleted.ok()) return key_error(deleted.failure());
  if (auto removed = host.store.remove(kPrivacyCodeDocumentName); !removed.ok()) {
    return storage_error(removed.failure());
  }
  return identity_new_root(host, reason, server_origin);
}

// The marker must be on disk before anything is deleted; otherwise an interruption would leave a
// half-deleted root with no record of the reason.
Checked<LocalState, IdentityError> identity_root_reset(const IdentityHost& host, const IdentityDocument& current,
                                                       RootResetReason reason, std::string_view server_origin) {
  const IdentityBinding binding{current.bootstrap_generation, current.key_thumbprint};
  if (auto begun = identity_begin_reset(host, binding, reason, server_origin); !begun.ok()) return begun.failure();
  return identity_reset_local_state(host, reason, server_origin);
}

// The identity write in the middle is the turning point. Stopped before it, a reset still has its
// marker, and a first install leaves a key without an identity; in both cases the next load
// deletes that key and starts over. Stopped after it, the root stands and the next load only adds
// the missing privacy code.
Checked<LocalState, IdentityError> identity_new_root(const IdentityHost& host, RootResetReason reason,
                                                     std::string_view server_origin) {
  auto created = host.keys.create_key();
  if (!created.ok()) return key_error(created.failure());
  LocalState state;
  state.key = std::move(created).value();
  auto point = state.key.key->public_key();
  if (!point.ok()) return key_error(point.failure());
  state.public_point = point.value();

  // The thumbprint comes from the key just created, so the key must exist before the identity can
  // be written.
  const IdentityBinding binding{new_uuid(host.crypto), key_thumbprint_of(state.public_point, host.crypto)};
  IdentityDocument identity = root_document(binding, reason, server_origin, false);
  if (auto written = identity_write(host.store, identity); !written.ok()) return from_write(written.failure());
  state.identity = std::move(identity);

  auto code = privacy_code_create(privacy_host(host), binding);
  if (!code.ok()) return from_privacy(code.failure());
  state.privacy_code = std::move(code.value().document);
  state.plain_code = std::move(code.value().code);
  return state;
}

// Makes up to two writes, the identity and then the registered flag. If the second fails the
// identity is already applied; the same response can be applied again, since its IDs match, and
// the flag is then retried.
Checked<void, IdentityError> identity_apply_bootstrap(const IdentityHost& host, LocalState& state,
                                                      const BootstrapResponse& response) {
  IdentityDocument updated = state.identity;
  std::int64_t state_version = response.state_version;
  if (updated.installation) {
    const InstallationRecord& current = *updated.installation;
    // These three IDs are fixed for the life of a generation. A response that changes one is
    // refused before anything is written, and only a new root can take on another installation.
    if (current.installation_id != response.installation_id ||
        current.product_family_id != response.product_family_id ||
        current.app_variant_id != response.app_variant_id) {
      return invalid_error(Failure{"bootstrap changed the installation within its generation"});
    }
    // The version never goes backwards: with 9 stored and 7 in the response, 9 is kept.
    state_version = std::max(state_version, current.state_version);
  }
  updated.installation = InstallationRecord{.installation_id = response.installation_id,
                                            .product_family_id = response.product_family_id,
                                            .app_variant_id = response.app_variant_id,
                                            .personal_link = response.personal_link,
                                            .referral_code = response.referral_code,
                                            .policy_version = response.policy_version,
                                            .state_version = state_version};
  // The first activation time wins; later responses do not move it and their time is not even
  // parsed.
  if (!updated.activated_at && response.activated_at) {
    auto canonical = canonical_time(*response.activated_at);
    if (!canonical.ok()) return canonical.failure();
    updated.activated_at = std::move(canonical).value();
  }
  if (auto written = identity_write(host.store, updated); !written.ok()) return from_write(written.failure());
  state.identity = std::move(updated);

  if (!state.privacy_code.registered) {
    auto marked = privacy_code_mark_registered(host.store, state.privacy_code);
    if (!marked.ok()) return from_privacy(marked.failure());
    state.privacy_code = std::move(marked).value();
  }
  return {};
}

// Safe to repeat: once an event exists the call succeeds without parsing the time or writing, so
// the event ID never changes within a generation. A time already set by a bootstrap is kept and
// `activation_time` ignored. Time and event go out in one write, so an event is never stored
// without its time.
Checked<void, IdentityError> identity_record_activation(const IdentityHost& host, LocalState& state,
                                                        std::string_view activation_time) {
  if (state.identity.activation_event) return {};
  IdentityDocument updated = state.identity;
  if (!updated.activated_at) {
    auto canonical = canonical_time(activation_time);
    if (!canonical.ok()) return canonical.failure();
    updated.activated_at = std::move(canonical).value();
  }
  updated.activation_event = ActivationEventRecord{new_uuid(host.crypto)};
  if (auto written = identity_write(host.store, updated); !written.ok()) return from_write(written.failure());
  state.identity = std::move(updated);
  return {};
}

Checked<void, IdentityError> identity_reserve_event_sequence(const IdentityHost& host, LocalState& state,
                                                             std::uint64_t needed) {
  // Not recursion: the first argument is the store, which selects the overload that does the work
  // on `state.identity`. This one only translates the write error.
  if (auto reserved = identity_reserve_event_sequence(host.store, state.identity, needed); !reserved.ok()) {
    return from_write(reserved.failure());
  }
  return {};
}

}  // namespace mivo
