// What the worker does with the queue's files when the queue cannot be used:
// a damaged file is set aside under a quarantine name (only the newest such
// generation is kept), and a queue of another installation generation is
// deleted outright. Also the back-off between failed attempts to open the
// queue, store events or deliver them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mivo/core/checked.h"

namespace mivo {

// The file-system calls that move the queue's files aside; a test replaces them
// to fail a call or to end the process between two renames.
struct QueueFileCalls {
  // Renames within one folder, replacing the target; 0 or the error number.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Flushes a folder so that the renames in it survive a power loss; 0 or the
  // error number.
  std::function<int(const std::string& folder)> sync_folder;
};

const QueueFileCalls& system_queue_file_calls();

// min(250 ms * 2^(n-1), 30,000 ms) after the n-th consecutive failure; n above
// 64 gives 30,000 ms, and 0 counts as the first.
std::uint64_t events_backoff_ms(std::uint32_t failures);

// Deletes every "<name>.corrupt-…" entry beside the queue file, then renames
// the file, "-wal", "-shm" and "-journal" (in that order, a missing one
// skipped) to "<name>.corrupt-<now_ms><suffix>", replacing what is there, and
// flushes the folder.
Checked<void> quarantine_corrupt_queue(const std::string& path, std::uint64_t now_ms,
                                       const QueueFileCalls& calls = system_queue_file_calls());

// Run before the queue is opened. A quarantine cut short between its renames
// leaves "-wal", "-shm" or "-journal" beside no queue file; they belong to the
// damaged file already set aside and must never be read into a fresh queue
// opened at the path. They are renamed to the newest quarantined generation's
// name plus their suffix ("<name>.corrupt-<now_ms>" when there is none) and the
// folder is flushed. With the queue file present nothing moves.
Checked<void> set_aside_orphaned_companions(const std::string& path, std::uint64_t now_ms,
                                            const QueueFileCalls& calls = system_queue_file_calls());

// Removes the queue file and its "-wal", "-shm" and "-journal" files; failures
// are ignored.
void delete_queue_files(const std::string& path);

}  // namespace mivo
