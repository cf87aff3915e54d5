/*
 * Reserves event sequence numbers in blocks, so that the identity document is not written for
 * every event.
 */
#include "mivo/core/identity/sequence_reservation.h"

#include <algorithm>
#include <limits>

namespace mivo {

std::uint64_t sequence_reservation_mark(std::uint64_t needed) {
  constexpr std::uint64_t kAhead = 1023;
  // Compares before adding, because the unsigned sum would wrap to a small number.
  const std::uint64_t sum =
      needed > std::numeric_limits<std::uint64_t>::max() - kAhead ? std::numeric_limits<std::uint64_t>::max()
                                                                   : needed + kAhead;
  return std::min(sum, kMaxSequence);
}

Checked<void, DocumentWriteError> identity_reserve_event_sequence(const DocumentStore& store,
                                                                  IdentityDocument& identity, std::uint64_t needed) {
  // A mark of 1024, reserved for number 1, covers requests up to 1024 without another write.
  if (identity.sequence_reserved >= needed) return {};
  IdentityDocument updated = identity;
  updated.sequence_reserved = sequence_reservation_mark(needed);
  if (auto written = identity_write(store, updated); !written.ok()) return written.failure();
  // Assigned only after the write, so memory never claims numbers that were not stored.
  identity = std::move(updated);
  return {};
}

}  // namespace mivo
