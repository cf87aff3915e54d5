// The changes the worker makes to the stored paid-evidence document: bringing
// it in line with the current installation, recording the paid touch, adding
// subjects for pending conversions, keeping the attestation key binding and
// recording the outcome of an evidence round. Each works on a copy and writes
// the whole document only when the copy differs from what is stored; on any
// failure the stored bytes stay as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/paid/schedule/schedule.h"
#include "mivo/core/paid/store/paid_store.h"

namespace mivo {

struct PaidIdentityBinding {
  std::string bootstrap_generation;
  std::string key_thumbprint;
  std::string installation_id;
};

enum class PaidUpdateFailureKind : std::uint8_t {
  newer_schema,
  unreadable,  // the stored document, or the one to be written, fails its checks
  store,       // the store's failure, in `store_error`
  time_out_of_range,  // the wall clock lies in the year 10000 or later
};

struct PaidUpdateFailure {
  PaidUpdateFailureKind kind = PaidUpdateFailureKind::unreadable;
  std::optional<StoreError> store_error;
};

template <class T>
using PaidUpdate = Checked<T, PaidUpdateFailure>;

// The stored document when it belongs to the installation; absent otherwise.
PaidUpdate<std::optional<PaidEvidenceDocument>> paid_load_bound_document(const DocumentStore& store,
                                                                         const PaidIdentityBinding& binding);

// Run at the start of each paid step: adds the install subject while the touch
// is paid, replaces or deletes a document of another installation, expires old
// subjects, and writes only when something changed.
PaidUpdate<std::optional<PaidEvidenceDocument>> paid_prepare_document(const DocumentStore& store,
                                                                      const PaidIdentityBinding& binding,
                                                                      bool touch_is_paid, std::int64_t now_ms,
                                                                      const HostCrypto& crypto);

// True when written, false when the same touch was already stored.
PaidUpdate<bool> paid_record_touch(const DocumentStore& store, const PaidIdentityBinding& binding,
                                   const PaidTouchRecord& touch);

// The number of conversion subjects added.
PaidUpdate<std::size_t> paid_record_pending_conversions(const DocumentStore& store, const PaidIdentityBinding& binding,
                                                        const std::vector<PendingConversion>& conversions,
                                                        std::int64_t now_ms, const HostCrypto& crypto);

// Sets (or with none, clears) the attestation key binding.
PaidUpdate<void> paid_store_key_binding(const DocumentStore& store, const PaidIdentityBinding& binding,
                                        const std::optional<Bytes>& bytes);

// Applies a round's outcome to the first active subject with this ID and key.
PaidUpdate<std::optional<PaidEvidenceDocument>> paid_apply_round_outcome(
    const DocumentStore& store, const PaidIdentityBinding& binding, std::string_view subject_id,
    std::string_view attempt_key, const RoundOutcome& outcome, std::int64_t now_ms, std::string_view new_key);

}  // namespace mivo
