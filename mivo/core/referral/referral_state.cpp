/*
 * Keeps one installation's referral status in a document store and sets the rules for refreshing
 * it. Reads check the schema version, decode and validate; writes validate, serialize and check
 * the size before the store is touched. A round begins with sync_start, which loads or creates the
 * document for a binding, and then takes one status through sync_apply_status_response, which
 * compares it with the cached one and writes only what is new. The retry and cooldown helpers
 * touch no store: their state lives in the attempt counter and remembered request that the caller
 * passes in.
 */
#include "mivo/core/referral/referral_state.h"

#include <algorithm>
#include <string>
#include <utility>

#include "mivo/core/json/stored_document.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/decode.h"

namespace mivo {
namespace {

using Error = ReferralStateError;
using Kind = ReferralStateErrorKind;

// Accepts exactly 43 characters of the URL-safe base64 alphabet, so '+', '/' and '=' padding are
// all refused.
bool thumbprint_valid(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// The view borrows the buffer, so the Bytes must outlive every use of it.
std::string_view bytes_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

// Stops at the first bad field, so the order of the checks decides which message a binding with
// several faults gets.
Checked<void> referral_state_binding_check(const ReferralStateBinding& b) {
  if (!text_is_clean(b.bootstrap_generation, 1, 128)) return Failure{"bootstrap generation is invalid"};
  if (!thumbprint_valid(b.installation_key_thumbprint)) return Failure{"installation key thumbprint is invalid"};
  if (!text_is_clean(b.product_family_id, 1, 128)) return Failure{"product family is invalid"};
  if (!text_is_clean(b.server_origin, 1, 2048)) return Failure{"server origin is invalid"};
  return {};
}

bool referral_state_binding_equal(const ReferralStateBinding& a, const ReferralStateBinding& b) { return a == b; }

// Runs on both the read and the write path, so a rule added here also makes documents already
// stored under the old rules unreadable.
Checked<void> validate_cached_referral_state(const PersistedReferralState& state) {
  if (state.schema_version != 1) return Failure{"referral state cache schema is unsupported"};
  if (Checked<void> c = referral_state_binding_check(state.binding); !c) return c;
  if (state.status) {
    if (Checked<void> c = validate_referral_status(*state.status); !c) return c;
    if (state.status->installation_id != state.binding.installation_id) {
      return Failure{"cached status installation mismatch"};
    }
  }
  return {};
}

ReferralStateResult<std::optional<PersistedReferralState>> referral_state_read(const DocumentStore& store) {
  Checked<std::optional<Bytes>, StoreError> read = store.read(kReferralStateDocumentName, kReferralStateDocumentLimit);
  if (!read) {
    // An oversized document counts as unreadable, which lets referral_state_load_or_discard delete
    // it. Other store failures keep their own kind and never lead to a deletion.
    if (read.failure().kind == StoreErrorKind::document_too_large) return Error::of(Kind::unreadable);
    return Error::store_failed(read.failure());
  }
  if (!read->has_value()) return std::optional<PersistedReferralState>();
  const std::string_view text = bytes_text(**read);
  // The version is taken before the full decode, because a newer schema might not decode as this
  // type and would then be reported as unreadable and deleted.
  const Checked<std::uint32_t> version = stored_document_schema_version(text, kReferralStateDocumentLimit);
  if (!version) return Error::of(Kind::unreadable);
  // Version 0 passes this test and is refused by the validation below, so it ends as unreadable.
  if (*version >= 2) return Error::of(Kind::newer_schema);
  Checked<PersistedReferralState> state =
      wire::json_decode_document<PersistedReferralState>(text, kReferralStateDocumentLimit);
  if (!state || !validate_cached_referral_state(*state)) return Error::of(Kind::unreadable);
  return std::optional<PersistedReferralState>(std::move(state).value());
}

// Builds the JSON by hand, so its keys must stay in step with wire_members, which the read path
// decodes by. An absent status leaves the key out instead of writing null.
std::optional<std::string> referral_state_serialize(const PersistedReferralState& state) {
  std::string out = "{\"schema_version\":" + std::to_string(state.schema_version) + ",\"binding\":";
  write_referral_state_binding(state.binding, out);
  if (state.status) {
    out += ",\"status\":";
    if (!write_referral_status(*state.status, out)) return std::nullopt;
  }
  out += '}';
  return out;
}

ReferralStateResult<std::monostate> referral_state_write_with(const DocumentStore& store,
                                                              const PersistedReferralState& state,
                                                              ReferralStateSerializer serialize) {
  if (Checked<void> c = validate_cached_referral_state(state); !c) return Error::invalid(c.failure());
  const std::optional<std::string> text = serialize(state);
  if (!text) return Error::invalid(Failure{"referral state cache does not serialize"});
  // The same limit bounds the read, so a document accepted here is not too large to load again. A
  // text of exactly the limit passes.
  if (text->size() > kReferralStateDocumentLimit) {
    return Error::invalid(Failure{"referral state cache exceeds its size bound"});
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (Checked<void, StoreError> written = store.write(kReferralStateDocumentName, bytes); !written) {
    return Error::store_failed(written.failure());
  }
  return std::monostate{};
}

ReferralStateResult<std::monostate> referral_state_write(const DocumentStore& store,
                                                         const PersistedReferralState& state) {
  return referral_state_write_with(store, state, &referral_state_serialize);
}

ReferralStateView referral_state_view(const PersistedReferralState& state) {
  return ReferralStateView{.binding = state.binding, .status = state.status};
}

// A failed read returns before the write, so a newer or unreadable document is never replaced by a
// fresh one here. A readable document of another binding is overwritten, and its cached status is
// lost.
ReferralStateResult<ReferralStateView> referral_state_load_for_binding(const DocumentStore& store,
                                                                       const ReferralStateBinding& binding) {
  if (Checked<void> c = referral_state_binding_check(binding); !c) return Error::invalid(c.failure());
  ReferralStateResult<std::optional<PersistedReferralState>> read = referral_state_read(store);
  if (!read) return read.failure();
  if (read->has_value() && referral_state_binding_equal((*read)->binding, binding)) {
    return referral_state_view(**read);
  }
  const PersistedReferralState fresh{.schema_version = 1, .binding = binding, .status = std::nullopt};
  if (ReferralStateResult<std::monostate> w = referral_state_write(store, fresh); !w) return w.failure();
  return referral_state_view(fresh);
}

ReferralStateResult<ReferralStateLoad> referral_state_load_or_discard(const DocumentStore& store,
                                                                      const ReferralStateBinding& binding) {
  ReferralStateResult<ReferralStateView> loaded = referral_state_load_for_binding(store, binding);
  if (loaded) return ReferralStateLoad{.outcome = ReferralStateLoadOutcome::loaded, .view = std::move(loaded).value()};
  const ReferralStateError& e = loaded.failure();
  if (e.kind == Kind::newer_schema) return ReferralStateLoad{.outcome = ReferralStateLoadOutcome::newer_schema};
  // Only this kind deletes the document. The result carries no view, and the fresh document is
  // written by the next load for the binding.
  if (e.kind == Kind::unreadable) {
    if (Checked<void, StoreError> removed = store.remove(kReferralStateDocumentName); !removed) {
      return Error::store_failed(removed.failure());
    }
    return ReferralStateLoad{.outcome = ReferralStateLoadOutcome::discarded};
  }
  // Invalid bindings and store failures go back to the caller as errors, with nothing removed.
  return e;
}

ReferralStateResult<ReferralStateView> referral_apply_status_with(const DocumentStore& store,
                                                                  const ReferralStateBinding& binding,
                                                                  const ReferralStatus& s,
                                                                  ReferralStateSerializer serialize) {
  if (Checked<void> c = referral_state_binding_check(binding); !c) return Error::invalid(c.failure());
  ReferralStateResult<std::optional<PersistedReferralState>> read = referral_state_read(store);
  if (!read) return read.failure();
  // No document is created here, so referral_state_load_for_binding must have succeeded for this
  // binding beforehand.
  if (!read->has_value() || !referral_state_binding_equal((*read)->binding, binding)) return Error::of(Kind::unbound);
  const PersistedReferralState& cached = **read;
  if (s.installation_id != binding.installation_id) {
    return Error::invalid(Failure{"referral status does not match the installation"});
  }
  if (Checked<void> c = validate_referral_status(s); !c) return Error::invalid(c.failure());
  if (cached.status) {
    const ReferralStatus& c = *cached.status;
    // A late answer is a success without a write: with version 7 cached, a received 6 returns the
    // view of 7.
    if (s.state_version < c.state_version) return referral_state_view(cached);
    if (s.state_version == c.state_version) {
      // At an equal version a different core is an error. If the core agrees but other parts
      // differ, control falls through and the new status is stored.
      if (!referral_status_core_equal(s, c)) return Error::of(Kind::equivocation);
      if (referral_status_equal(s, c)) return referral_state_view(cached);
    }
  }
  // Works on a copy, which keeps the cached schema version and binding and replaces only the
  // status.
  PersistedReferralState next = cached;
  next.status = s;
  if (ReferralStateResult<std::monostate> w = referral_state_write_with(store, next, serialize); !w) {
    return w.failure();
  }
  return referral_state_view(next);
}

ReferralStateResult<ReferralStateView> referral_apply_status(const DocumentStore& store,
                                                             const ReferralStateBinding& binding,
                                                             const ReferralStatus& status) {
  return referral_apply_status_with(store, binding, status, &referral_state_serialize);
}

// May write to the store, since loading creates the document when none is bound. The round keeps
// the binding so that the answer is applied to the same cache.
ReferralStateResult<StatusSyncRound> sync_start(const DocumentStore& store, const ReferralStateBinding& binding) {
  ReferralStateResult<ReferralStateView> view = referral_state_load_for_binding(store, binding);
  if (!view) return view.failure();
  return StatusSyncRound{.binding = binding, .view = std::move(view).value(), .phase = StatusSyncPhase::awaiting_status};
}

ReferralStateResult<ReferralStateView> sync_apply_status_response(StatusSyncRound& round, const DocumentStore& store,
                                                                  const ReferralStatus& status) {
  // A round takes one successful answer. A failed one leaves the phase as it was, so another can
  // still be applied.
  if (round.phase != StatusSyncPhase::awaiting_status) return Error::invalid(kSyncNotAwaiting);
  ReferralStateResult<ReferralStateView> applied = referral_apply_status(store, round.binding, status);
  if (!applied) return applied;
  round.view = *applied;
  round.phase = StatusSyncPhase::status_applied;
  return applied;
}

void sync_finish(StatusSyncRound& round) { round.phase = StatusSyncPhase::finished; }

// Doubles the delay with each attempt, up to a cap, and adds a random part of less than a quarter.
// Starting from 0, the counter allows eight delays. With attempt 0 and random 1234, attempt
// becomes 1, the delay is 1000 ms, the extra is 1234 % 250 = 234, and the result is 1 s and
// 234,000,000 ns.
std::optional<SyncDelay> sync_retry_delay(std::uint32_t& attempt, const RequestFailure& failure, std::uint64_t random) {
  if (!failure.retryable || attempt > 7) return std::nullopt;
  attempt += 1;
  // The cap first applies when attempt becomes 6, where 500 << 6 gives 32,000. It comes before the
  // random part, so the longest total is 37,499 ms.
  const std::uint64_t delay = std::min<std::uint64_t>(std::uint64_t{500} << attempt, 30'000);
  // The delay is at least 1000 here, so the divisor is never zero.
  const std::uint64_t total = delay + random % (delay / 4);
  return SyncDelay{.seconds = total / 1000, .nanoseconds = static_cast<std::uint32_t>((total % 1000) * 1'000'000)};
}

// Only the latest request is kept, so remembering a different key ends the cooldown of the earlier
// one.
void sync_remember_request(std::optional<RememberedSyncRequest>& remembered, const SyncRequestKey& key,
                           std::uint64_t now_ms) {
  remembered = RememberedSyncRequest{.key = key, .sent_at_ms = now_ms};
}

std::uint64_t sync_cooldown_remaining(const std::optional<RememberedSyncRequest>& remembered,
                                      const SyncRequestKey& key, std::uint64_t now_ms) {
  if (!remembered || !(remembered->key == key)) return 0;
  // A clock reading before the sending time counts as no time elapsed, giving the full cooldown
  // instead of an unsigned wrap to a huge value that would end it. Sent at 100,000 and asked at
  // 130,000, the answer is 30,000 ms; at 160,000 it is 0.
  const std::uint64_t elapsed = now_ms >= remembered->sent_at_ms ? now_ms - remembered->sent_at_ms : 0;
  return elapsed < kSyncCooldownMs ? kSyncCooldownMs - elapsed : 0;
}

std::string_view sync_failure_word(const ReferralStateError& error) {
  // With no default case, compilers can warn when a new kind is left out. The last three kinds
  // share the general word after the switch.
  switch (error.kind) {
    case Kind::newer_schema:
      return "cache_newer_schema";
    case Kind::unreadable:
      return "cache_unreadable";
    case Kind::equivocation:
      return "state_equivocation";
    case Kind::invalid:
    case Kind::unbound:
    case Kind::store_failed:
      break;
  }
  return "state_sync_failure";
}

std::string_view sync_failure_word(const RequestFailure& failure) {
  // A retryable failure gets here only once its delays are used up, hence the word; the other was
  // never due a retry.
  return failure.retryable ? "retry_exhausted" : "api_rejected";
}

}  // namespace mivo
