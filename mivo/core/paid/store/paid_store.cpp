/*
 * Moves the paid-evidence document between memory and the host's store and sorts what can go
 * wrong. A load passes through the store, a size check, a look at the schema version, the strict
 * reader and the validation, and the first stage that fails decides the kind. A save runs
 * validation, serialising and the size check before it touches the store.
 */
#include "mivo/core/paid/store/paid_store.h"

#include "mivo/core/json/stored_document.h"
#include "mivo/core/paid/store/paid_document.h"

namespace mivo {

PaidLoad paid_evidence_read(const DocumentStore& store) {
  const Checked<std::optional<Bytes>, StoreError> read = store.read(kPaidDocumentName, kPaidDocumentLimit);
  if (!read) {
    // An oversized document is a fault of the content, so it is not reported as a storage failure.
    if (read.failure().kind == StoreErrorKind::document_too_large) return {.kind = PaidLoadKind::unreadable};
    return {.kind = PaidLoadKind::storage_failure, .store_error = read.failure()};
  }
  if (!*read) return {.kind = PaidLoadKind::absent};
  const Bytes& bytes = **read;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked again because a store may ignore the limit it was given.
  if (text.size() > kPaidDocumentLimit) return {.kind = PaidLoadKind::unreadable};
  // The version is read before the strict reader runs, which would refuse a later schema's unknown
  // members and hide a newer document as unreadable.
  const Checked<std::uint32_t> schema = stored_document_schema_version(text, kPaidDocumentLimit);
  if (!schema) return {.kind = PaidLoadKind::unreadable};
  if (*schema >= 2) return {.kind = PaidLoadKind::newer_schema};
  wire::ReadResult<PaidEvidenceDocument> document = paid_read_evidence_document(text);
  if (!document || !paid_validate_document(*document)) return {.kind = PaidLoadKind::unreadable};
  return {.kind = PaidLoadKind::document, .document = std::move(*document)};
}

Checked<void, PaidSaveFailure> paid_evidence_write(const DocumentStore& store, const PaidEvidenceDocument& document) {
  if (const Checked<void> valid = paid_validate_document(document); !valid) {
    return PaidSaveFailure{.message = std::string(valid.failure().text())};
  }
  std::string text;
  paid_write_evidence_document(document, text);
  if (text.empty()) return PaidSaveFailure{.message = "document does not serialize"};
  if (text.size() > kPaidDocumentLimit) return PaidSaveFailure{.message = "document exceeds its size limit"};
  // A view into `text`, valid while this function runs.
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (const Checked<void, StoreError> written = store.write(kPaidDocumentName, bytes); !written) {
    return PaidSaveFailure{.store_error = written.failure()};
  }
  return {};
}

}  // namespace mivo
