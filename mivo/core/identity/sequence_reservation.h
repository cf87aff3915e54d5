// Reserving event sequence numbers ahead in the identity: one write covers the
// number needed and 1,023 beyond it, so the event runtime stamps most events
// without touching the store. The mark never exceeds 2^53 - 1 and only grows
// within a root.
#pragma once

#include <cstdint>

#include "mivo/core/checked.h"
#include "mivo/core/host/document_store.h"
#include "mivo/core/identity/documents.h"

namespace mivo {

// N + 1023, saturating at 2^64 - 1, then capped at 2^53 - 1.
std::uint64_t sequence_reservation_mark(std::uint64_t needed);

// Makes `identity.sequence_reserved` at least `needed`, writing the identity
// when it must grow. `identity` changes only after a successful write.
Checked<void, DocumentWriteError> identity_reserve_event_sequence(const DocumentStore& store,
                                                                  IdentityDocument& identity, std::uint64_t needed);

}  // namespace mivo
