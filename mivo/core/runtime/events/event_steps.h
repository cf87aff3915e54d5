// The worker's event side: it owns the event queue of the installation the
// worker holds. It opens the queue (setting a damaged file aside), makes the
// event inbox the exported calls fill, moves inbox events into the queue (at
// most 64 a pass, all of them at shutdown), records the activation event,
// delivers batches on its timer with back-off, closes the queue when the
// identity changes and publishes the event runtime section. Everything runs on
// the worker thread; the inbox is touched only under the state lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/upload/queue_files_recovery.h"
#include "mivo/core/runtime/worker.h"

namespace mivo {

struct EventStepParts {
  std::string queue_path;  // the queue's database file in the data directory
  QueueLimits limits{};    // 10,000 events, 32 MiB, batches of 500 events and 1,040,384 bytes
  // How the queue's files are moved aside (the system's calls unless a test
  // steps in).
  QueueFileCalls file_calls = system_queue_file_calls();
};

// Fills the worker's event seams (open, reopen, drain, delivery, activity,
// close, shutdown, publication) with one shared event runtime.
void install_event_steps(WorkerSeams& seams, EventStepParts parts);

// Queues an `sdk.health` event through the event inbox, with the storage
// incident and the TPM failure text when given; nothing when no inbox exists
// (no identity loaded, or the event side is not running). Worker thread only.
void events_post_health(WorkerContext& context, std::optional<std::string> storage_incident,
                        std::optional<std::string> tpm_failure);

}  // namespace mivo
