// The referral state cache: the last accepted referral status of an installation,
// kept under the document name "referral_state" bound to the installation, key,
// bootstrap generation, product family and server origin. Also the rules of a
// status synchronisation: its round, the retry delays and the cooldown of a
// repeated request. Only the worker thread calls these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "mivo/core/checked.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/referral/referral_status.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

inline constexpr std::string_view kReferralStateDocumentName = "referral_state";
inline constexpr std::size_t kReferralStateDocumentLimit = 2'097'152;

struct PersistedReferralState {
  std::uint32_t schema_version = 1;
  ReferralStateBinding binding;
  std::optional<ReferralStatus> status;

  static constexpr std::string_view wire_name = "PersistedReferralState";
  static constexpr auto wire_members() {
    using wire::member;
    using P = PersistedReferralState;
    return std::tuple{member("schema_version", &P::schema_version), member("binding", &P::binding),
                      member("status", &P::status, wire::WhenAbsent::left_out)};
  }
  friend bool operator==(const PersistedReferralState&, const PersistedReferralState&) = default;
};

// The working copy a synchronisation holds and the worker publishes.
struct ReferralStateView {
  ReferralStateBinding binding;
  std::optional<ReferralStatus> status;
  friend bool operator==(const ReferralStateView&, const ReferralStateView&) = default;
};

enum class ReferralStateErrorKind : std::uint8_t {
  invalid,        // `message` says which rule
  newer_schema,   // the stored document has a schema of 2 or more
  unreadable,     // the stored document exists but cannot be used
  unbound,        // no cache bound to the caller's binding is stored
  equivocation,   // a received status repeats the cached version with another core
  store_failed,   // `store` carries the store's failure
};

struct ReferralStateError {
  ReferralStateErrorKind kind = ReferralStateErrorKind::invalid;
  std::string_view message;  // a fixed sentence, for `invalid`
  StoreError store;          // for `store_failed`

  static ReferralStateError invalid(Failure f) { return {.kind = ReferralStateErrorKind::invalid, .message = f.text()}; }
  static ReferralStateError of(ReferralStateErrorKind kind) { return {.kind = kind}; }
  static ReferralStateError store_failed(StoreError e) {
    return {.kind = ReferralStateErrorKind::store_failed, .store = e};
  }
  friend bool operator==(const ReferralStateError&, const ReferralStateError&) = default;
};

template <class T>
using ReferralStateResult = Checked<T, ReferralStateError>;

// "bootstrap generation is invalid", "installation key thumbprint is invalid",
// "product family is invalid", "server origin is invalid"; the installation ID
// is compared with statuses instead.
Checked<void> referral_state_binding_check(const ReferralStateBinding& binding);
bool referral_state_binding_equal(const ReferralStateBinding& a, const ReferralStateBinding& b);
Checked<void> validate_cached_referral_state(const PersistedReferralState& state);

// The stored document, none when nothing is stored.
ReferralStateResult<std::optional<PersistedReferralState>> referral_state_read(const DocumentStore& store);

// The compact text of a checked document; none when it cannot be produced.
using ReferralStateSerializer = std::optional<std::string> (*)(const PersistedReferralState& state);
std::optional<std::string> referral_state_serialize(const PersistedReferralState& state);
ReferralStateResult<std::monostate> referral_state_write(const DocumentStore& store,
                                                         const PersistedReferralState& state);
// The same with the serialising step given, so that its failures can be shown.
ReferralStateResult<std::monostate> referral_state_write_with(const DocumentStore& store,
                                                              const PersistedReferralState& state,
                                                              ReferralStateSerializer serialize);

ReferralStateView referral_state_view(const PersistedReferralState& state);

// The view of the bound document, writing a fresh one (no status) first when
// nothing is stored or the stored one belongs to another binding.
ReferralStateResult<ReferralStateView> referral_state_load_for_binding(const DocumentStore& store,
                                                                       const ReferralStateBinding& binding);

enum class ReferralStateLoadOutcome : std::uint8_t { loaded, newer_schema, discarded };
struct ReferralStateLoad {
  ReferralStateLoadOutcome outcome = ReferralStateLoadOutcome::loaded;
  std::optional<ReferralStateView> view;  // for `loaded`
};
// As above; a newer document is kept, an unreadable one is deleted.
ReferralStateResult<ReferralStateLoad> referral_state_load_or_discard(const DocumentStore& store,
                                                                      const ReferralStateBinding& binding);

// Accepts a received status into the bound cache: an older one is ignored, one
// of the cached version must agree on the core, and nothing is written unless
// something changed. Every failure leaves the stored document as it was.
ReferralStateResult<ReferralStateView> referral_apply_status(const DocumentStore& store,
                                                             const ReferralStateBinding& binding,
                                                             const ReferralStatus& status);
ReferralStateResult<ReferralStateView> referral_apply_status_with(const DocumentStore& store,
                                                                  const ReferralStateBinding& binding,
                                                                  const ReferralStatus& status,
                                                                  ReferralStateSerializer serialize);

// One synchronisation, held by the worker.
enum class StatusSyncPhase : std::uint8_t { awaiting_status, status_applied, finished };
struct StatusSyncRound {
  ReferralStateBinding binding;
  ReferralStateView view;
  StatusSyncPhase phase = StatusSyncPhase::awaiting_status;
};

ReferralStateResult<StatusSyncRound> sync_start(const DocumentStore& store, const ReferralStateBinding& binding);

// The failure of an answer the round does not await, as `invalid`.
inline constexpr Failure kSyncNotAwaiting{"the synchronization is not waiting for this response"};
// On success the round holds the applied view and moves on; on failure it is unchanged.
ReferralStateResult<ReferralStateView> sync_apply_status_response(StatusSyncRound& round, const DocumentStore& store,
                                                                  const ReferralStatus& status);
// Ends the round. The state was written when the status was applied; nothing is written here.
void sync_finish(StatusSyncRound& round);

struct SyncDelay {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const SyncDelay&, const SyncDelay&) = default;
};

// A delay before the next attempt, for a retryable request failure while
// `attempt` is at most 7 (then it is counted up); none otherwise, `attempt` unchanged.
std::optional<SyncDelay> sync_retry_delay(std::uint32_t& attempt, const RequestFailure& failure, std::uint64_t random);

struct SyncRequestKey {
  std::string installation_id;
  std::string server_origin;
  std::string product_family_id;
  std::string bootstrap_generation;
  std::uint32_t config_version = 0;
  friend bool operator==(const SyncRequestKey&, const SyncRequestKey&) = default;
};

struct RememberedSyncRequest {
  SyncRequestKey key;
  std::uint64_t sent_at_ms = 0;  // host monotonic time
};

inline constexpr std::uint64_t kSyncCooldownMs = 60'000;
void sync_remember_request(std::optional<RememberedSyncRequest>& remembered, const SyncRequestKey& key,
                           std::uint64_t now_ms);
// Milliseconds until the same request may be sent again; 0 when it may go now.
std::uint64_t sync_cooldown_remaining(const std::optional<RememberedSyncRequest>& remembered,
                                      const SyncRequestKey& key, std::uint64_t now_ms);

// The failure word the worker records for a synchronisation that failed.
std::string_view sync_failure_word(const ReferralStateError& error);
// For a request failure that got no retry delay.
std::string_view sync_failure_word(const RequestFailure& failure);

}  // namespace mivo
