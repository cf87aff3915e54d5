// The paid-evidence document as the worker loads it: through the same stored
// document procedures as the identity documents (store, frame, schema version,
// then the document's own decoder and checks), with the answer in the paid
// store's terms. Saving goes through the paid store's own writer, whose byte
// form the document fixes.
#pragma once

#include "mivo/core/host/document_store.h"
#include "mivo/core/paid/store/paid_store.h"

namespace mivo {

PaidLoad worker_paid_evidence_read(const DocumentStore& store);

}  // namespace mivo
