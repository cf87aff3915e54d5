// The durable event queue: one SQLite file that holds every tracked event until
// the back end has acknowledged it. Opening verifies (or creates) the file and
// reconciles it with the installation it belongs to; every change runs in one
// write transaction that is all or nothing; events are refused, never dropped,
// when the queue is full, and only batches given up on (blocked) are evicted.
// One EventQueue is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/events/sqlite_db.h"
#include "mivo/core/time/utc_instant.h"
#include "mivo/core/wire/event/intake.h"

namespace mivo {

// The queue file in the data directory, and its full path there (joined with
// "/": this system's separator).
inline constexpr std::string_view kQueueFileName = "event_queue.sqlite3";
inline std::string queue_file_path(std::string_view data_directory) {
  return std::string(data_directory) + "/" + std::string(kQueueFileName);
}

inline constexpr std::uint64_t kQueueSafeMax = 9'007'199'254'740'991;
inline constexpr std::uint32_t kQueueCheckpointEvery = 64;
inline constexpr std::int64_t kQueueSessionsKept = 514;
inline constexpr std::uint64_t kBatchFrameBytes = 13;
inline constexpr std::int64_t kBlockedRetentionMs = 604'800'000;

struct QueueBinding {
  std::string installation_id;
  std::string bootstrap_generation;
  std::string key_thumbprint;
};

struct QueueLimits {
  std::uint32_t max_events = 10'000;
  std::uint64_t max_bytes = 33'554'432;
  std::uint32_t max_batch_events = 500;
  std::uint32_t max_batch_bytes = 1'040'384;
};

class EventQueue {
 public:
  const QueueBinding& binding() const { return binding_; }
  const QueueLimits& limits() const { return limits_; }
  const SqliteConnection& connection() const { return db_; }
  std::uint64_t discarded_events() const { return discarded_events_; }
  std::uint64_t leases_released() const { return leases_released_; }
  std::uint32_t committed_writes() const { return committed_writes_; }

 private:
  friend QueueResult<EventQueue> open_event_queue(const std::string&, const QueueBinding&, const QueueLimits&,
                                                  std::uint64_t);
  friend QueueResult<bool> checkpoint_event_queue(EventQueue&);
  friend void queue_count_commit(EventQueue&);
  EventQueue(QueueBinding b, SqliteConnection db, QueueLimits l)
      : binding_(std::move(b)), db_(std::move(db)), limits_(l) {}

  QueueBinding binding_;
  SqliteConnection db_;
  QueueLimits limits_;
  std::uint64_t discarded_events_ = 0;
  std::uint64_t leases_released_ = 0;
  std::uint32_t committed_writes_ = 0;
};

// The eleven steps: binding and limits first (nothing touches the file before
// they pass), then open, verify, configure, create when new, reconcile and
// checkpoint. A missing file is created with mode 0600 before SQLite opens it.
QueueResult<EventQueue> open_event_queue(const std::string& path, const QueueBinding& binding,
                                         const QueueLimits& limits, std::uint64_t now_ms);

// TRUNCATE checkpoint; true when it completed. The commit counter restarts at 0.
QueueResult<bool> checkpoint_event_queue(EventQueue& queue);

// One counted commit: at 64 a checkpoint runs and its result is ignored.
void queue_count_commit(EventQueue& queue);

// A hook the crash tests set to stop the process at a named point inside a
// write ("create", "reconcile", "enqueue.before_insert", "enqueue.after_insert",
// "activation", "floor", "eviction"). Null, and never set, outside tests.
using QueueFailpoint = void (*)(std::string_view point);
extern QueueFailpoint queue_failpoint;

// --- Events, sessions, sequence and counters ---------------------------------

enum class EnqueueOutcome : std::uint8_t {
  over_events,
  over_bytes,
  over_events_and_bytes,
  stored,
  duplicate,
  conflict,
  unstorable,
};

enum class ActivationResultKind : std::uint8_t { stored, already_recorded, not_stored };

struct ActivationResult {
  ActivationResultKind kind = ActivationResultKind::stored;
  std::uint64_t sequence = 0;                         // with stored
  EnqueueOutcome reason = EnqueueOutcome::over_events;  // with not_stored
};

struct QueueState {
  std::int64_t last_sequence = 0;
  std::optional<std::int64_t> last_session_index;
  std::optional<std::string> activation_event_id;
  std::int64_t quarantine_evictions = 0;
};

struct QueueStats {
  std::int64_t event_count = 0;
  std::int64_t payload_bytes = 0;
  std::int64_t blocked_batches = 0;
  std::int64_t blocked_events = 0;
  std::int64_t quarantine_evictions = 0;
  std::int64_t last_sequence = 0;
  bool activation_recorded = false;
  friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

struct ReconcileCounts {
  std::uint64_t discarded_events = 0;
  std::uint64_t leases_released = 0;
};

// Run by open_event_queue only.
QueueResult<ReconcileCounts> reconcile_queue_binding(EventQueue& queue, std::uint64_t now_ms);

QueueResult<EnqueueOutcome> enqueue_event(EventQueue& queue, const PendingEvent& event, std::uint64_t now_ms);

QueueResult<ActivationResult> record_activation_event(EventQueue& queue, std::string_view activation_event_id,
                                                      UtcInstant activated_at, const EventVersionContext& versions,
                                                      std::uint64_t now_ms);

QueueResult<std::uint64_t> raise_sequence_floor(EventQueue& queue, std::uint64_t floor);

QueueResult<QueueState> read_queue_state(const EventQueue& queue);
QueueResult<QueueStats> queue_read_stats(const EventQueue& queue);

// --- Limits, eviction and maintenance (inside the caller's transaction) ------

enum class AdmissionResult : std::uint8_t { fits, over_events, over_bytes, over_events_and_bytes, too_large };

struct QueueCounters {
  std::int64_t event_count = 0;
  std::int64_t payload_bytes = 0;
};

struct QueueRecount {
  std::int64_t events = 0;
  std::int64_t payload_bytes = 0;
  std::int64_t blocked_batches = 0;
  std::int64_t blocked_events = 0;
};

enum class DeliveryClass : std::uint8_t { system, custom_event, activity };
std::string_view delivery_class_name(DeliveryClass c);

struct BatchSelection {
  std::optional<DeliveryClass> delivery_class;  // none: nothing to batch
  std::vector<std::int64_t> queue_ids;
};

QueueResult<AdmissionResult> admit_event(const EventQueue& queue, std::uint64_t payload_length);
QueueResult<QueueCounters> read_queue_counters(const EventQueue& queue);
QueueResult<QueueRecount> recount_queue(const EventQueue& queue);
QueueResult<std::int64_t> advance_maintenance_time(const EventQueue& queue, std::uint64_t now_ms);
QueueResult<void> run_queue_maintenance(const EventQueue& queue, std::uint64_t now_ms);
QueueResult<void> evict_expired_blocked_batches(const EventQueue& queue, std::int64_t time_ms);
QueueResult<void> evict_blocked_batches(const EventQueue& queue, std::int64_t time_ms, std::uint32_t max_events);
QueueResult<void> evict_blocked_batch(const EventQueue& queue, std::int64_t batch_id);
QueueResult<std::int64_t> delete_batch_events(const EventQueue& queue, std::int64_t batch_id);
QueueResult<BatchSelection> select_batch_events(const EventQueue& queue, std::array<bool, 3> allowed,
                                                std::uint32_t max_batch_events, std::uint32_t max_batch_bytes);

}  // namespace mivo
