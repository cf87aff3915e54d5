// What the worker does with the queue's files when the queue cannot be used:
// a damaged file is set aside under a quarantine name (only the newest such
// generation is kept), and a queue of another installation generation is
// deleted outright. Also the back-off between failed attempts to open the
// queue, store events or deliver them.
#pragma once

#include <cstdint>
#include <string>

#include "mivo/core/checked.h"

namespace mivo {

// min(250 ms * 2^(n-1), 30,000 ms) after the n-th consecutive failure; n above
// 64 gives 30,000 ms, and 0 counts as the first.
std::uint64_t events_backoff_ms(std::uint32_t failures);

// Deletes every "<name>.corrupt-…" entry beside the queue file, then renames
// the file, "-wal", "-shm" and "-journal" (in that order, a missing one
// skipped) to "<name>.corrupt-<now_ms><suffix>", replacing what is there.
Checked<void> quarantine_corrupt_queue(const std::string& path, std::uint64_t now_ms);

// Removes the queue file and its "-wal", "-shm" and "-journal" files; failures
// are ignored.
void delete_queue_files(const std::string& path);

}  // namespace mivo
