/*
 * Hands the paid document's decoder and validator to the shared read procedure and turns the
 * outcome into a PaidLoad. A storage failure keeps its store error, and the document is moved out
 * after the other outcomes have returned.
 */
#include "mivo/core/runtime/paid_documents.h"

#include "mivo/core/identity/document_io.h"
#include "mivo/core/paid/store/paid_document.h"

namespace mivo {

PaidLoad worker_paid_evidence_read(const DocumentStore& store) {
  DocumentRead<PaidEvidenceDocument> read = paid_evidence_read<PaidEvidenceDocument>(
      store, [](std::string_view text) { return paid_read_evidence_document(text); },
      [](const PaidEvidenceDocument& document) { return paid_validate_document(document); });
  // There is no default label, so a compiler that warns about unhandled enumerators can point at
  // an outcome added later.
  switch (read.outcome) {
    case DocumentReadOutcome::absent: return {.kind = PaidLoadKind::absent};
    case DocumentReadOutcome::storage: return {.kind = PaidLoadKind::storage_failure, .store_error = read.store_error};
    case DocumentReadOutcome::corrupt: return {.kind = PaidLoadKind::unreadable};
    case DocumentReadOutcome::newer: return {.kind = PaidLoadKind::newer_schema};
    case DocumentReadOutcome::present: break;
  }
  return {.kind = PaidLoadKind::document, .document = std::move(read.document)};
}

}  // namespace mivo
