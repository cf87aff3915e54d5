/*
 * Keeps one loaded LocalState and hands it, with the services, to the identity operations, turning
 * their failures into IdentityFailure. load_local_state fills the state and reset_local_state
 * drops and refills it. The operations that take an InstallationState work on the loaded state,
 * update the caller's copy from it, and answer kNotLoaded while nothing is loaded.
 */
#include "mivo/windows/stored_identity.h"

#include "mivo/core/identity/privacy_code.h"

namespace mivo::windows {

StoredIdentity::StoredIdentity(IdentityServices services, std::string server_origin)
    : services_(std::move(services)), server_origin_(std::move(server_origin)) {}

// Dereferences the four service pointers, so none of them may be null when an operation runs.
IdentityHost StoredIdentity::identity_host() const {
  return IdentityHost{*services_.store, *services_.keys, *services_.protector, *services_.crypto,
                      services_.queue_path, services_.remove_queue_files};
}

Checked<InstallationState, IdentityFailure> StoredIdentity::load_local_state() {
  // Only a successful load is kept; after a failure the state stays empty and the next call tries
  // again.
  if (!state_) {
    auto loaded = identity_load_local_state(identity_host(), server_origin_);
    if (!loaded.ok()) return identity_failure(loaded.failure());
    state_ = std::move(loaded).value();
  }
  return installation_state(*state_);
}

Checked<void, IdentityFailure> StoredIdentity::begin_reset(RootResetReason reason) {
  // The reset is bound to the loaded root through binding(), so a state must be present first.
  if (!state_) {
    if (auto loaded = load_local_state(); !loaded.ok()) return loaded.failure();
  }
  auto begun = identity_begin_reset(identity_host(), state_->binding(), reason, server_origin_);
  if (!begun.ok()) return identity_failure(begun.failure());
  return {};
}

Checked<InstallationState, IdentityFailure> StoredIdentity::reset_local_state(RootResetReason reason) {
  auto reset = identity_reset_local_state(identity_host(), reason, server_origin_);
  // The old root is gone either way; a failed reset leaves its marker for the next load.
  state_.reset();
  // After a failure nothing is loaded, so the worker's operations answer kNotLoaded until a load
  // or reset succeeds.
  if (!reset.ok()) return identity_failure(reset.failure());
  state_ = std::move(reset).value();
  return installation_state(*state_);
}

namespace {

// Shared by the four operations that need a loaded state.
const IdentityFailure kNotLoaded{IdentityFailureKind::invalid, Failure{"identity is not loaded"}};

}  // namespace

Checked<void, IdentityFailure> StoredIdentity::apply_bootstrap(InstallationState& state,
                                                               const BootstrapResponse& response) {
  if (!state_) return kNotLoaded;
  auto applied = identity_apply_bootstrap(identity_host(), *state_, response);
  // A failed registration keeps the applied identity: `state` follows either way.
  state = installation_state(*state_);
  if (!applied.ok()) return identity_failure(applied.failure());
  return {};
}

Checked<void, IdentityFailure> StoredIdentity::mark_privacy_code_registered(InstallationState& state) {
  if (!state_) return kNotLoaded;
  // An already registered code skips the write to the store, so the call can be repeated.
  if (!state_->privacy_code.registered) {
    auto marked = privacy_code_mark_registered(*services_.store, state_->privacy_code);
    if (!marked.ok()) {
      // Only a storage failure keeps its kind; every other one becomes invalid. Neither state has
      // changed at this point.
      return IdentityFailure{marked.failure().kind == PrivacyCodeFailureKind::storage ? IdentityFailureKind::storage
                                                                                      : IdentityFailureKind::invalid,
                             Failure{"privacy support code cannot be stored"}};
    }
    state_->privacy_code = std::move(marked).value();
  }
  state.privacy_code_registered = true;
  return {};
}

Checked<void, IdentityFailure> StoredIdentity::reserve_event_sequence(InstallationState& state, std::uint64_t needed) {
  if (!state_) return kNotLoaded;
  auto reserved = identity_reserve_event_sequence(identity_host(), *state_, needed);
  // Copied before the result is checked, so `state` matches the loaded identity even when the
  // reservation fails.
  state.sequence_reserved = state_->identity.sequence_reserved;
  if (!reserved.ok()) return identity_failure(reserved.failure());
  return {};
}

Checked<void, IdentityFailure> StoredIdentity::record_activation(InstallationState& state,
                                                                 std::string_view activation_time) {
  if (!state_) return kNotLoaded;
  auto recorded = identity_record_activation(identity_host(), *state_, activation_time);
  // Unlike in apply_bootstrap, a failure returns before `state` is touched.
  if (!recorded.ok()) return identity_failure(recorded.failure());
  state = installation_state(*state_);
  return {};
}

std::shared_ptr<const InstallationKey> StoredIdentity::installation_key() const {
  // The caller shares ownership, so a key it holds outlives a reset that drops the state; null
  // while nothing is loaded.
  return state_ ? state_->key.key : nullptr;
}

}  // namespace mivo::windows
