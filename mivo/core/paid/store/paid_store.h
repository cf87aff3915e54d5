// Loading and saving the paid-evidence document through the host's document
// store: read whole, checked on load and on save, never rewritten when it is
// newer or unreadable.
#pragma once

#include <optional>
#include <string>

#include "mivo/core/host/document_store.h"
#include "mivo/core/paid/wire/paid_records.h"

namespace mivo {

inline constexpr std::string_view kPaidDocumentName = "paid_evidence";

enum class PaidLoadKind : std::uint8_t { document, absent, newer_schema, unreadable, storage_failure };

struct PaidLoad {
  PaidLoadKind kind = PaidLoadKind::absent;
  std::optional<PaidEvidenceDocument> document;  // with `document`
  std::optional<StoreError> store_error;         // with `storage_failure`
};

// Exactly one of: a checked document, absent, newer schema, unreadable (the
// reason is dropped), or the store's failure.
PaidLoad paid_evidence_read(const DocumentStore& store);

struct PaidSaveFailure {
  std::string message;                    // a check's message, "document does not serialize",
                                          // "document exceeds its size limit"; empty with a store error
  std::optional<StoreError> store_error;  // the store refused the write
};

// Checks, serialises, refuses more than 65,536 bytes, then stores; on any
// failure the stored bytes stay as they were.
Checked<void, PaidSaveFailure> paid_evidence_write(const DocumentStore& store, const PaidEvidenceDocument& document);

}  // namespace mivo
