/*
 * Keeps events in a SQLite file across restarts, numbers them, bounds how much is held and selects
 * events for a batch. Changes to the stored data run inside write_transaction, and helpers such as
 * insert_event and delete_batch_events rely on that, so rows, counters and sequence numbers commit
 * or roll back together. The single queue_state row carries running totals that admission reads
 * instead of scanning the events. open_event_queue comes first: it verifies the file, creates the
 * schema if it is new, and reconciles the binding before returning a queue.
 */
#include "mivo/core/events/queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "mivo/core/events/schema.h"
#include "mivo/core/text/text_rules.h"
#include "mivo/core/wire/event/event.h"

namespace mivo {

// A process-wide hook, shared by every open queue and called with the name of the point reached.
// The points lie inside transactions, before their COMMIT, so work done up to a point is not yet
// durable when the hook runs.
QueueFailpoint queue_failpoint = nullptr;

namespace {

void failpoint(std::string_view point) {
  if (queue_failpoint != nullptr) queue_failpoint(point);
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// SQLite integers are signed 64-bit, so a larger value is held at 2^63 - 1 instead of turning
// negative.
std::int64_t capped(std::uint64_t v) { return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v); }

// Tests before adding, because signed overflow is undefined. It expects b to be zero or more; a
// negative b would overflow the subtraction itself.
std::int64_t add_capped(std::int64_t a, std::int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

// Runs `body` in one queue write transaction: BEGIN IMMEDIATE, the body, COMMIT.
// A failure rolls back when a transaction is still open; the rollback's own
// failure is never reported.
template <class T, class F>
QueueResult<T> write_transaction(EventQueue& queue, bool counted, F&& body) {
  const SqliteConnection& db = queue.connection();
  // IMMEDIATE takes the write lock at once, so what the body reads cannot be changed by another
  // writer before the body writes. With a plain BEGIN the lock would come only at the first write
  // and could fail midway.
  if (QueueResult<void> begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin.failure();
  QueueResult<T> result = body();
  if (!result) {
    // SQLite rolls back by itself on some errors, such as a full disk, and a ROLLBACK without an
    // open transaction would then fail.
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return result;
  }
  // A COMMIT refused because the file is busy leaves the transaction open, so it needs the same
  // rollback as a failed body.
  if (QueueResult<void> commit = db.exec("COMMIT"); !commit) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return commit.failure();
  }
  // Reached after a successful COMMIT, also when the body stored nothing but returned an outcome
  // such as duplicate. Creation and reconciliation pass false, since opening ends with a
  // checkpoint of its own.
  if (counted) queue_count_commit(queue);
  return result;
}

QueueResult<SqliteStatement> prepare(const EventQueue& queue, std::string_view sql) {
  return queue.connection().prepare(sql);
}

// Prepares and runs a statement with integer parameters that gives no rows.
QueueResult<void> run_with(const EventQueue& queue, std::string_view sql, std::initializer_list<std::int64_t> values) {
  QueueResult<SqliteStatement> stmt = prepare(queue, sql);
  if (!stmt) return stmt.failure();
  // Parameters are numbered from 1, so the values must be listed in the order ?1, ?2 and so on.
  int index = 1;
  for (const std::int64_t v : values) stmt->bind(index++, v);
  return stmt->run();
}

// 43 characters are what 32 bytes take in base64url without padding. The ranges are compared
// directly, so the result does not depend on the locale.
bool key_thumbprint_valid(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Runs before the file is touched, so bad arguments leave nothing on disk. The first violation
// found is the one reported.
QueueResult<void> check_binding_and_limits(const QueueBinding& b, const QueueLimits& l) {
  if (!text_is_clean(b.bootstrap_generation, 1, 128)) {
    return QueueError::invalid(Failure{"queue binding generation must be clean UTF-8 within 1..128 bytes"});
  }
  if (!key_thumbprint_valid(b.key_thumbprint)) {
    return QueueError::invalid(Failure{"queue binding key thumbprint must be 43 base64url characters"});
  }
  if (l.max_events < 1 || l.max_events > 10'000) return QueueError::invalid(Failure{"max_events must be 1..10,000"});
  if (l.max_bytes < 1 || l.max_bytes > 33'554'432) {
    return QueueError::invalid(Failure{"max_bytes must be 1 byte..32 MiB"});
  }
  if (l.max_batch_events < 1 || l.max_batch_events > 500) {
    return QueueError::invalid(Failure{"max_batch_events must be 1..500"});
  }
  // The upper bound, 1,040,384 bytes, lies 8 KiB below the 1 MiB that compress_event_batch accepts
  // as a body.
  if (l.max_batch_bytes < 64 || l.max_batch_bytes > 1'040'384) {
    return QueueError::invalid(Failure{"max_batch_bytes must be 64 bytes..1016 KiB"});
  }
  return {};
}

// SQLite would create a missing file with 0644 less the umask; the queue holds
// the installation's events, so it is created private first.
QueueResult<void> create_private_file(const std::string& path) {
  // c_str() would end at an embedded NUL, and a different file from the one named would be opened.
  if (path.find('\0') != std::string::npos) return QueueError::storage(QueueStorageClass::other_failure, 0);
  // O_EXCL makes this create or fail, so an existing queue is neither truncated nor given new
  // permissions. The umask can only take bits away from 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    // The file is left empty, which SQLite treats as a new database.
    return {};
  }
  if (errno == EEXIST) return {};
  return QueueError::storage(QueueStorageClass::cannot_open, 0);
}

QueueResult<void> set_queue_pragmas(const SqliteConnection& db) {
  // When WAL is not possible SQLite reports no error but answers with the mode still in force, so
  // the returned row has to be read and compared.
  QueueResult<SqliteStatement> mode = db.prepare("PRAGMA journal_mode = WAL");
  if (!mode) return mode.failure();
  if (auto r = mode->step_one_row(); !r) return r.failure();
  QueueResult<std::string> text = mode->column_text(0);
  // A failed read becomes an empty string, which fails the comparison below and is reported as a
  // storage error.
  std::string lower = text ? *text : std::string();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower != "wal") return QueueError::storage(QueueStorageClass::other_failure, 0);
  mode = SqliteStatement();
  // Of these, foreign_keys and synchronous belong to the connection and are not kept in the file,
  // so they must be set on each opening. FULL syncs the log at each commit, and secure_delete
  // overwrites deleted content with zeros.
  return db.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON;");
}

struct BuiltPayload {
  std::string bytes;
};

// is_new tells the caller that the index is not stored yet and must go through record_session.
struct SessionIndex {
  std::int64_t index = 0;
  bool is_new = false;
};

// Only reads, so a refused event leaves no trace of its session. A known session keeps its index,
// the first session gets 0, and a further one gets the last index plus one: after 7 comes 8.
// Because the last index is kept in queue_state, a session that was pruned and returns gets a new
// number, not a used one.
QueueResult<SessionIndex> assign_session_index(const EventQueue& queue, std::string_view session_id,
                                               std::optional<std::int64_t> last_session_index) {
  QueueResult<SqliteStatement> stmt = prepare(queue, "SELECT session_index FROM sessions WHERE session_id = ?1");
  if (!stmt) return stmt.failure();
  stmt->bind(1, session_id);
  QueueResult<bool> row = stmt->step();
  if (!row) return row.failure();
  if (*row) {
    QueueResult<std::int64_t> index = stmt->column_count(0);
    if (!index) return index.failure();
    return SessionIndex{*index, false};
  }
  if (!last_session_index) return SessionIndex{0, true};
  // Checked before adding, so an index past kQueueSafeMax is never handed out.
  if (*last_session_index >= static_cast<std::int64_t>(kQueueSafeMax)) {
    return QueueError::of(QueueErrorKind::session_index_exhausted);
  }
  return SessionIndex{*last_session_index + 1, true};
}

// Must share the transaction of the event that opened the session. Pruning happens here because
// the table grows only here; it leaves at most kQueueSessionsKept rows, the new one included.
QueueResult<void> record_session(const EventQueue& queue, std::string_view session_id, std::int64_t index) {
  QueueResult<SqliteStatement> insert =
      prepare(queue, "INSERT INTO sessions (session_id, session_index) VALUES (?1, ?2)");
  if (!insert) return insert.failure();
  insert->bind(1, session_id).bind(2, index);
  if (auto r = insert->run(); !r) return r.failure();
  if (auto r = run_with(queue, "UPDATE queue_state SET last_session_index = ?1 WHERE singleton = 1", {index}); !r) {
    return r.failure();
  }
  // Signed: below index 514 the bound is negative and prunes nothing.
  return run_with(queue, "DELETE FROM sessions WHERE session_index <= ?1", {index - kQueueSessionsKept});
}

// Adds the row and raises both totals in the caller's transaction. If the two drifted apart,
// admit_event would work with wrong totals until the next opening recounts them.
QueueResult<void> insert_event(const EventQueue& queue, std::string_view event_id, std::string_view payload,
                               std::string_view delivery_class, std::uint64_t now_ms) {
  QueueResult<SqliteStatement> insert = prepare(
      queue,
      "INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return insert.failure();
  const std::string key = format_event_idempotency_key(event_id);
  insert->bind(1, event_id).bind(2, std::string_view(key)).bind(3, delivery_class).bind_blob(4, payload).bind(5, capped(now_ms));
  if (auto r = insert->run(); !r) return r.failure();
  return run_with(queue,
                  "UPDATE queue_state SET event_count = event_count + 1, payload_bytes = payload_bytes + ?1 "
                  "WHERE singleton = 1",
                  {static_cast<std::int64_t>(payload.size())});
}

// too_large depends on the payload and the batch limit, not on how full the queue is, so it maps
// to unstorable, while the over_ results can change once events leave. Callers test for fits
// before they call this.
EnqueueOutcome outcome_of(AdmissionResult a) {
  switch (a) {
    case AdmissionResult::over_events: return EnqueueOutcome::over_events;
    case AdmissionResult::over_bytes: return EnqueueOutcome::over_bytes;
    case AdmissionResult::over_events_and_bytes: return EnqueueOutcome::over_events_and_bytes;
    case AdmissionResult::too_large: return EnqueueOutcome::unstorable;
    case AdmissionResult::fits: break;
  }
  return EnqueueOutcome::stored;
}

// The stored row is the same event when ID, key and class agree and the event
// rebuilt at the stored sequence and session index gives the stored bytes.
bool same_stored_event(const PendingEvent& event, std::string_view delivery_class, const std::string& row_event_id,
                       const std::string& row_key, const std::string& row_class, const std::string& payload) {
  if (row_event_id != event.event_id || row_key != format_event_idempotency_key(event.event_id) ||
      row_class != delivery_class) {
    return false;
  }
  // A pending event carries neither sequence nor session index, so both are taken from the stored
  // payload before encoding again. If the stored bytes do not decode, the events count as
  // different and the caller reports a conflict.
  Checked<DecodedEvent> decoded = event_decode_stored(payload);
  if (!decoded) return false;
  Checked<std::string> rebuilt = event_encode_pending(event, decoded->event.sequence, decoded->event.session_index);
  return rebuilt && *rebuilt == payload;
}

}  // namespace

// These names are also the values in the delivery_class column. Changing one would leave rows
// already stored under the old name out of select_batch_events. The return after the switch covers
// a value outside the enum.
std::string_view delivery_class_name(DeliveryClass c) {
  switch (c) {
    case DeliveryClass::system: return "system";
    case DeliveryClass::custom_event: return "custom_event";
    case DeliveryClass::activity: return "activity";
  }
  return "system";
}

// The result of the checkpoint is dropped because the commit before it already stands; a failed
// one only leaves the log longer.
void queue_count_commit(EventQueue& queue) {
  if (++queue.committed_writes_ >= kQueueCheckpointEvery) (void)checkpoint_event_queue(queue);
}

// Must run outside a transaction, as SQLite refuses a checkpoint on a connection that is writing.
// True means the log was moved completely into the file and cut to zero length; false means
// another connection was in the way.
QueueResult<bool> checkpoint_event_queue(EventQueue& queue) {
  // Reset before the attempt, so after a failure the next automatic try comes a full round of
  // commits later and not at each commit.
  queue.committed_writes_ = 0;
  QueueResult<SqliteStatement> stmt = queue.db_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  QueueResult<std::int64_t> busy = stmt->column_int(0);
  if (!busy) return busy.failure();
  return *busy == 0;
}

QueueResult<EventQueue> open_event_queue(const std::string& path, const QueueBinding& binding,
                                         const QueueLimits& limits, std::uint64_t now_ms) {
  if (auto checked = check_binding_and_limits(binding, limits); !checked) return checked.failure();
  if (auto created = create_private_file(path); !created) return created.failure();

  // NOMUTEX turns off SQLite's locking of the connection, so the queue must not be used by two
  // threads at the same time.
  QueueResult<SqliteConnection> db =
      SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return db.failure();
  // Until the file is known to be ours, closing must never fold a log into it.
  if (sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return db->last_error();
  }
  // Waits up to 250 ms for a lock held by another connection before reporting the file as busy.
  sqlite3_busy_timeout(db->handle(), 250);

  QueueResult<SchemaVerdict> verdict = verify_queue_schema(*db);
  if (!verdict) return verdict.failure();
  // The file has passed the check, so closing may fold the log into it again.
  if (sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr) != SQLITE_OK) {
    return db->last_error();
  }
  if (auto pragmas = set_queue_pragmas(*db); !pragmas) return pragmas.failure();

  // The connection now belongs to queue; db is moved from and must not be used below.
  EventQueue queue(binding, std::move(*db), limits);
  // Tables, application ID and version go into one transaction, so an interruption leaves either
  // an empty file, which is set up next time, or a complete one.
  if (*verdict == SchemaVerdict::new_file) {
    const std::string script(kQueueSchemaScript);
    QueueResult<bool> created = write_transaction<bool>(queue, false, [&]() -> QueueResult<bool> {
      if (auto r = queue.connection().exec(script.c_str()); !r) return r.failure();
      if (auto r = queue.connection().exec("PRAGMA application_id = 1096045137; PRAGMA user_version = 1;"); !r) {
        return r.failure();
      }
      failpoint("create");
      return true;
    });
    if (!created) return created.failure();
  }
  // Also writes the queue_state row when there is none yet, which later reads of that row depend
  // on.
  QueueResult<ReconcileCounts> counts = reconcile_queue_binding(queue, now_ms);
  if (!counts) return counts.failure();
  queue.discarded_events_ = counts->discarded_events;
  queue.leases_released_ = counts->leases_released;
  (void)checkpoint_event_queue(queue);
  return queue;
}

// Makes the file agree with the binding given at opening. With the same binding it only corrects
// the totals; with another one it discards events, batches and sessions and starts a new state
// row. Both paths then run maintenance and release leases, in one transaction.
QueueResult<ReconcileCounts> reconcile_queue_binding(EventQueue& queue, std::uint64_t now_ms) {
  return write_transaction<ReconcileCounts>(queue, false, [&]() -> QueueResult<ReconcileCounts> {
    ReconcileCounts counts;
    QueueResult<SqliteStatement> row = prepare(
        queue, "SELECT installation_id, bootstrap_generation, key_thumbprint FROM queue_state WHERE singleton = 1");
    if (!row) return row.failure();
    QueueResult<bool> has_row = row->step();
    if (!has_row) return has_row.failure();
    // A missing state row leaves this false, so it is treated like a changed binding.
    bool same = false;
    if (*has_row) {
      auto id = row->column_text(0);
      auto generation = row->column_text(1);
      auto thumbprint = row->column_text(2);
      if (!id) return id.failure();
      if (!generation) return generation.failure();
      if (!thumbprint) return thumbprint.failure();
      const QueueBinding& b = queue.binding();
      same = *id == b.installation_id && *generation == b.bootstrap_generation && *thumbprint == b.key_thumbprint;
    }
    // Drops the read on queue_state before that table is deleted from below.
    row = SqliteStatement();

    // Has to come before the deletions: it supplies the number of discarded events in one branch
    // and the true totals in the other.
    QueueResult<QueueRecount> recount = recount_queue(queue);
    if (!recount) return recount.failure();
    if (!same) {
      counts.discarded_events = static_cast<std::uint64_t>(recount->events);
      // AUTOINCREMENT's record stays: discarded queue and batch IDs are never reused.
      if (auto r = queue.connection().exec(
              "DELETE FROM events; DELETE FROM batches; DELETE FROM sessions; DELETE FROM queue_state;");
          !r) {
        return r.failure();
      }
      // Starts from zero: the first event gets sequence 1, and the NULL session index makes the
      // first session 0. The NULL activation ID allows an activation to be recorded again for the
      // new binding.
      QueueResult<SqliteStatement> insert = prepare(
          queue,
          "INSERT INTO queue_state (singleton, installation_id, bootstrap_generation, key_thumbprint, last_sequence, "
          "last_session_index, activation_event_id, last_claim_token, maintenance_high_water, quarantine_evictions, "
          "event_count, payload_bytes) VALUES (1, ?1, ?2, ?3, 0, NULL, NULL, 0, 0, 0, 0, 0)");
      if (!insert) return insert.failure();
      insert->bind(1, std::string_view(queue.binding().installation_id))
          .bind(2, std::string_view(queue.binding().bootstrap_generation))
          .bind(3, std::string_view(queue.binding().key_thumbprint));
      if (auto r = insert->run(); !r) return r.failure();
    } else {
      QueueResult<QueueCounters> stored = read_queue_counters(queue);
      if (!stored) return stored.failure();
      // Writes only on a difference, so an orderly reopening does not rewrite the totals.
      if (stored->event_count != recount->events || stored->payload_bytes != recount->payload_bytes) {
        if (auto r = run_with(queue, "UPDATE queue_state SET event_count = ?1, payload_bytes = ?2",
                              {recount->events, recount->payload_bytes});
            !r) {
          return r.failure();
        }
      }
    }
    // Needs the state row, which exists by now in both branches, because the maintenance time is
    // stored there.
    if (auto r = run_queue_maintenance(queue, now_ms); !r) return r.failure();
    // Token and lease are cleared together, so a batch claimed before this opening does not have
    // to wait for its lease to run out.
    if (auto r = queue.connection().exec(
            "UPDATE batches SET claim_token = NULL, lease_until = NULL WHERE state = 'pending' AND claim_token IS NOT NULL");
        !r) {
      return r.failure();
    }
    // changes() reports the most recent statement, so no other write may come between the UPDATE
    // and this line.
    counts.leases_released = static_cast<std::uint64_t>(queue.connection().changes());
    failpoint("reconcile");
    return counts;
  });
}

QueueResult<QueueState> read_queue_state(const EventQueue& queue) {
  QueueResult<SqliteStatement> stmt = prepare(
      queue,
      "SELECT last_sequence, last_session_index, activation_event_id, quarantine_evictions FROM queue_state "
      "WHERE singleton = 1");
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  auto last_sequence = stmt->column_count(0);
  auto last_session = stmt->column_optional_int(1);
  auto activation = stmt->column_optional_text(2);
  auto evictions = stmt->column_count(3);
  if (!last_sequence) return last_sequence.failure();
  if (!last_session) return last_session.failure();
  // NULL stands for no session so far and is valid, but a stored negative index means the file is
  // damaged.
  if (*last_session && **last_session < 0) return QueueError::corrupt(kQueueNegativeNumber);
  if (!activation) return activation.failure();
  if (!evictions) return evictions.failure();
  return QueueState{*last_sequence, *last_session, std::move(*activation), *evictions};
}

// The totals come from queue_state, while the blocked figures are counted from the tables on each
// call. One statement reads them together, so they describe the same moment.
QueueResult<QueueStats> queue_read_stats(const EventQueue& queue) {
  QueueResult<SqliteStatement> stmt = prepare(
      queue,
      "SELECT event_count, payload_bytes, (SELECT COUNT(*) FROM batches WHERE state = 'blocked'), "
      "(SELECT COUNT(*) FROM events e JOIN batches b ON b.batch_id = e.batch_id WHERE b.state = 'blocked'), "
      "quarantine_evictions, last_sequence, activation_event_id IS NOT NULL FROM queue_state WHERE singleton = 1");
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  QueueStats stats;
  // The order must match columns 0 to 5 of the query. The seventh column is a yes or no value and
  // is read apart.
  std::int64_t* targets[] = {&stats.event_count,          &stats.payload_bytes, &stats.blocked_batches,
                             &stats.blocked_events,       &stats.quarantine_evictions, &stats.last_sequence};
  for (int i = 0; i < 6; ++i) {
    QueueResult<std::int64_t> v = stmt->column_count(i);
    if (!v) return v.failure();
    *targets[i] = *v;
  }
  QueueResult<std::int64_t> recorded = stmt->column_int(6);
  if (!recorded) return recorded.failure();
  stats.activation_recorded = *recorded != 0;
  return stats;
}

// A refusal is an outcome, not an error, so its transaction still commits and keeps the
// maintenance done at the start. Errors roll everything back.
QueueResult<EnqueueOutcome> enqueue_event(EventQueue& queue, const PendingEvent& event, std::uint64_t now_ms) {
  // Answered before any transaction starts, so an event of another installation leaves the file
  // untouched.
  if (event.installation_id != queue.binding().installation_id) return EnqueueOutcome::conflict;
  const std::string_view delivery_class = event_kind_delivery_class(event.kind);
  return write_transaction<EnqueueOutcome>(queue, true, [&]() -> QueueResult<EnqueueOutcome> {
    // Expired blocked batches go first, so the space they held already counts as free when the
    // event is admitted.
    QueueResult<std::int64_t> time = advance_maintenance_time(queue, now_ms);
    if (!time) return time.failure();
    if (auto r = evict_expired_blocked_batches(queue, *time); !r) return r.failure();

    {
      // The repeat check precedes numbering, so sending an event twice uses no sequence number. ID
      // or key alone is enough for a match, and same_stored_event then decides between duplicate
      // and conflict. The statement ends with this block, before any writes below.
      QueueResult<SqliteStatement> lookup = prepare(
          queue,
          "SELECT event_id, idempotency_key, delivery_class, payload FROM events WHERE event_id = ?1 OR "
          "idempotency_key = ?2 ORDER BY queue_id LIMIT 1");
      if (!lookup) return lookup.failure();
      const std::string key = format_event_idempotency_key(event.event_id);
      lookup->bind(1, std::string_view(event.event_id)).bind(2, std::string_view(key));
      QueueResult<bool> found = lookup->step();
      if (!found) return found.failure();
      if (*found) {
        auto id = lookup->column_text(0);
        auto row_key = lookup->column_text(1);
        auto row_class = lookup->column_text(2);
        auto payload = lookup->column_blob(3);
        if (!id) return id.failure();
        if (!row_key) return row_key.failure();
        if (!row_class) return row_class.failure();
        if (!payload) return payload.failure();
        return same_stored_event(event, delivery_class, *id, *row_key, *row_class, *payload)
                   ? EnqueueOutcome::duplicate
                   : EnqueueOutcome::conflict;
      }
    }

    QueueResult<QueueState> state = read_queue_state(queue);
    if (!state) return state.failure();
    // Checked before adding one, so the highest number ever assigned is kQueueSafeMax itself.
    if (state->last_sequence >= static_cast<std::int64_t>(kQueueSafeMax)) {
      return QueueError::of(QueueErrorKind::sequence_exhausted);
    }
    std::optional<SessionIndex> session;
    if (event.session_id) {
      QueueResult<SessionIndex> assigned = assign_session_index(queue, *event.session_id, state->last_session_index);
      if (!assigned) return assigned.failure();
      session = *assigned;
    }
    // The sequence is part of the payload, so it is needed before encoding, but it is stored only
    // after admission. With last_sequence 41 the event is encoded as 42; if the queue is full, 41
    // stays and the next event takes 42, leaving no gap.
    const std::int64_t sequence = state->last_sequence + 1;
    const std::optional<std::uint64_t> session_index =
        session ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(session->index)) : std::nullopt;
    Checked<std::string> payload = event_encode_pending(event, static_cast<std::uint64_t>(sequence), session_index);
    if (!payload) return EnqueueOutcome::unstorable;
    QueueResult<AdmissionResult> admitted = admit_event(queue, payload->size());
    if (!admitted) return admitted.failure();
    if (*admitted != AdmissionResult::fits) return outcome_of(*admitted);

    if (auto r = run_with(queue, "UPDATE queue_state SET last_sequence = ?1 WHERE singleton = 1", {sequence}); !r) {
      return r.failure();
    }
    // A session already in the table keeps its row, so only a new one is written.
    if (session && session->is_new) {
      if (auto r = record_session(queue, *event.session_id, session->index); !r) return r.failure();
    }
    failpoint("enqueue.before_insert");
    if (auto r = insert_event(queue, event.event_id, *payload, delivery_class, now_ms); !r) return r.failure();
    failpoint("enqueue.after_insert");
    return EnqueueOutcome::stored;
  });
}

// Follows the same steps as enqueue_event but stores at most one activation for a binding. A
// payload that cannot be built or cannot fit a batch is an error here, where enqueue_event would
// return unstorable.
QueueResult<ActivationResult> record_activation_event(EventQueue& queue, std::string_view activation_event_id,
                                                      UtcInstant activated_at, const EventVersionContext& versions,
                                                      std::uint64_t now_ms) {
  return write_transaction<ActivationResult>(queue, true, [&]() -> QueueResult<ActivationResult> {
    QueueResult<std::int64_t> time = advance_maintenance_time(queue, now_ms);
    if (!time) return time.failure();
    if (auto r = evict_expired_blocked_batches(queue, *time); !r) return r.failure();
    QueueResult<QueueState> state = read_queue_state(queue);
    if (!state) return state.failure();
    // The ID lives in queue_state and not with the event, so it still blocks a second activation
    // after the event row is gone.
    if (state->activation_event_id) return ActivationResult{ActivationResultKind::already_recorded};
    if (state->last_sequence >= static_cast<std::int64_t>(kQueueSafeMax)) {
      return QueueError::of(QueueErrorKind::sequence_exhausted);
    }
    const std::int64_t sequence = state->last_sequence + 1;
    Checked<std::string> payload = event_build_activation(activation_event_id, queue.binding().installation_id,
                                                          activated_at, static_cast<std::uint64_t>(sequence), versions);
    if (!payload) return QueueError::invalid(payload.failure());
    QueueResult<AdmissionResult> admitted = admit_event(queue, payload->size());
    if (!admitted) return admitted.failure();
    if (*admitted == AdmissionResult::too_large) {
      return QueueError::invalid(Failure{"activation event cannot fit a batch"});
    }
    // Nothing about the activation has been written at this point, so the caller can try again
    // once the queue has room.
    if (*admitted != AdmissionResult::fits) {
      return ActivationResult{ActivationResultKind::not_stored, 0, outcome_of(*admitted)};
    }
    // One UPDATE sets the number and the ID, and the insert follows in the same transaction, so
    // the activation is never marked as recorded without its event.
    QueueResult<SqliteStatement> update = prepare(
        queue, "UPDATE queue_state SET last_sequence = ?1, activation_event_id = ?2 WHERE singleton = 1");
    if (!update) return update.failure();
    update->bind(1, sequence).bind(2, activation_event_id);
    if (auto r = update->run(); !r) return r.failure();
    // The literal must equal delivery_class_name(DeliveryClass::system), or select_batch_events
    // would not find the row.
    if (auto r = insert_event(queue, activation_event_id, *payload, "system", now_ms); !r) return r.failure();
    failpoint("activation");
    return ActivationResult{ActivationResultKind::stored, static_cast<std::uint64_t>(sequence)};
  });
}

// Only moves the sequence up and returns the value in force. With last_sequence 40 a floor of 100
// gives 100, and the next event gets 101; with 150 it changes nothing and returns 150. A floor of
// kQueueSafeMax is accepted, but after it no event can be numbered.
QueueResult<std::uint64_t> raise_sequence_floor(EventQueue& queue, std::uint64_t floor) {
  if (floor > kQueueSafeMax) return QueueError::invalid(Failure{"sequence floor must be a JavaScript-safe integer"});
  return write_transaction<std::uint64_t>(queue, true, [&]() -> QueueResult<std::uint64_t> {
    QueueResult<QueueState> state = read_queue_state(queue);
    if (!state) return state.failure();
    const auto last = static_cast<std::uint64_t>(state->last_sequence);
    if (last >= floor) return last;
    if (auto r = run_with(queue, "UPDATE queue_state SET last_sequence = ?1 WHERE singleton = 1",
                          {static_cast<std::int64_t>(floor)});
        !r) {
      return r.failure();
    }
    failpoint("floor");
    return floor;
  });
}

// Decides without writing, so the caller must insert in the same transaction for the answer to
// hold. The batch limit comes first and needs no query; the first half of its test keeps the
// addition from wrapping.
QueueResult<AdmissionResult> admit_event(const EventQueue& queue, std::uint64_t payload_length) {
  if (payload_length > std::numeric_limits<std::uint64_t>::max() - kBatchFrameBytes ||
      payload_length + kBatchFrameBytes > queue.limits().max_batch_bytes) {
    return AdmissionResult::too_large;
  }
  QueueResult<QueueCounters> counters = read_queue_counters(queue);
  if (!counters) return counters.failure();
  // Counts the new event too: with max_events 10,000, a queue of 9,999 still takes one, and a
  // queue of 10,000 does not.
  const bool over_events = static_cast<std::uint64_t>(counters->event_count) + 1 > queue.limits().max_events;
  const bool over_bytes = static_cast<std::uint64_t>(counters->payload_bytes) + payload_length > queue.limits().max_bytes;
  if (over_events && over_bytes) return AdmissionResult::over_events_and_bytes;
  if (over_events) return AdmissionResult::over_events;
  if (over_bytes) return AdmissionResult::over_bytes;
  return AdmissionResult::fits;
}

QueueResult<QueueCounters> read_queue_counters(const EventQueue& queue) {
  QueueResult<SqliteStatement> stmt = prepare(queue, "SELECT event_count, payload_bytes FROM queue_state WHERE singleton = 1");
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  auto count = stmt->column_count(0);
  auto bytes = stmt->column_count(1);
  if (!count) return count.failure();
  if (!bytes) return bytes.failure();
  return QueueCounters{*count, *bytes};
}

// Scans the events table, so it serves opening and quarantine trimming, not each enqueue. The LEFT
// JOIN keeps events that are in no batch, and COALESCE turns the NULL sum of an empty table into
// 0. A blocked batch without events is not counted.
QueueResult<QueueRecount> recount_queue(const EventQueue& queue) {
  QueueResult<SqliteStatement> stmt = prepare(
      queue,
      "SELECT COUNT(e.queue_id), COALESCE(SUM(length(e.payload)), 0), "
      "COUNT(DISTINCT CASE WHEN b.state = 'blocked' THEN b.batch_id END), "
      "COUNT(CASE WHEN b.state = 'blocked' THEN 1 END) "
      "FROM events e LEFT JOIN batches b ON b.batch_id = e.batch_id");
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  QueueRecount out;
  std::int64_t* targets[] = {&out.events, &out.payload_bytes, &out.blocked_batches, &out.blocked_events};
  for (int i = 0; i < 4; ++i) {
    QueueResult<std::int64_t> v = stmt->column_count(i);
    if (!v) return v.failure();
    *targets[i] = *v;
  }
  return out;
}

// Keeps maintenance time from running backwards when the clock is set back: with 1000 stored and
// 900 given it returns 1000 and writes nothing. A later time is stored and returned.
QueueResult<std::int64_t> advance_maintenance_time(const EventQueue& queue, std::uint64_t now_ms) {
  QueueResult<SqliteStatement> stmt = prepare(queue, "SELECT maintenance_high_water FROM queue_state WHERE singleton = 1");
  if (!stmt) return stmt.failure();
  if (auto r = stmt->step_one_row(); !r) return r.failure();
  QueueResult<std::int64_t> stored = stmt->column_count(0);
  if (!stored) return stored.failure();
  const std::int64_t now = capped(now_ms);
  if (*stored >= now) return *stored;
  if (auto r = run_with(queue, "UPDATE queue_state SET maintenance_high_water = ?1 WHERE singleton = 1", {now}); !r) {
    return r.failure();
  }
  return now;
}

QueueResult<void> run_queue_maintenance(const EventQueue& queue, std::uint64_t now_ms) {
  QueueResult<std::int64_t> time = advance_maintenance_time(queue, now_ms);
  if (!time) return time.failure();
  return evict_expired_blocked_batches(queue, *time);
}

QueueResult<void> evict_expired_blocked_batches(const EventQueue& queue, std::int64_t time_ms) {
  // Below this no batch can be old enough, and the cutoff computed further down would be negative.
  if (time_ms < kBlockedRetentionMs) return {};
  // IDs are collected before anything is deleted, because changing a table while a SELECT on it is
  // being stepped can skip or repeat rows.
  std::vector<std::int64_t> ids;
  {
    QueueResult<SqliteStatement> stmt = prepare(
        queue,
        "SELECT batch_id FROM batches WHERE state = 'blocked' AND blocked_at <= ?1 "
        "ORDER BY blocked_at, created_at, batch_id");
    if (!stmt) return stmt.failure();
    stmt->bind(1, time_ms - kBlockedRetentionMs);
    while (true) {
      QueueResult<bool> row = stmt->step();
      if (!row) return row.failure();
      if (!*row) break;
      QueueResult<std::int64_t> id = stmt->column_int(0);
      if (!id) return id.failure();
      ids.push_back(*id);
    }
  }
  for (const std::int64_t id : ids) {
    if (auto r = evict_blocked_batch(queue, id); !r) return r;
  }
  return {};
}

// Removes expired batches, then whole batches from the oldest on until the blocked events fit the
// cap. With a cap of 500, 620 events in batches of 100 go to 520 and then 420, where it stops.
QueueResult<void> evict_blocked_batches(const EventQueue& queue, std::int64_t time_ms, std::uint32_t max_events) {
  if (auto r = evict_expired_blocked_batches(queue, time_ms); !r) return r;
  QueueResult<QueueRecount> recount = recount_queue(queue);
  if (!recount) return recount.failure();
  std::int64_t count = recount->blocked_events;
  // A quarter of the event limit, at most 1,000: a limit of 2,000 gives 500, 10,000 gives 1,000,
  // and below 4 the cap is 0.
  const std::int64_t cap = std::min<std::int64_t>(max_events / 4, 1'000);
  if (count <= cap) return {};
  std::vector<std::pair<std::int64_t, std::int64_t>> listed;
  {
    // The inner join leaves out batches without events, since removing them would not lower the
    // count.
    QueueResult<SqliteStatement> stmt = prepare(
        queue,
        "SELECT b.batch_id, COUNT(e.queue_id) FROM batches b JOIN events e ON e.batch_id = b.batch_id "
        "WHERE b.state = 'blocked' GROUP BY b.batch_id ORDER BY b.blocked_at, b.created_at, b.batch_id");
    if (!stmt) return stmt.failure();
    while (true) {
      QueueResult<bool> row = stmt->step();
      if (!row) return row.failure();
      if (!*row) break;
      auto id = stmt->column_int(0);
      auto events = stmt->column_count(1);
      if (!id) return id.failure();
      if (!events) return events.failure();
      listed.emplace_back(*id, *events);
    }
  }
  for (const auto& [id, events] : listed) {
    if (auto r = evict_blocked_batch(queue, id); !r) return r;
    count = std::max<std::int64_t>(count - events, 0);
    if (count <= cap) break;
  }
  return {};
}

// Events go before their batch row, so no event is left pointing at a missing batch.
QueueResult<void> evict_blocked_batch(const EventQueue& queue, std::int64_t batch_id) {
  QueueResult<std::int64_t> deleted = delete_batch_events(queue, batch_id);
  if (!deleted) return deleted.failure();
  if (auto r = run_with(queue, "DELETE FROM batches WHERE batch_id = ?1 AND state = 'blocked'", {batch_id}); !r) {
    return r;
  }
  // Also catches a batch that exists but is not blocked. The error makes the surrounding
  // transaction roll back, which restores the events deleted above.
  if (queue.connection().changes() != 1) {
    return QueueError::corrupt(Failure{"a blocked batch vanished while it was evicted"});
  }
  failpoint("eviction");
  // Counts events, not batches. The CASE holds the total at 2^63 - 1, since SQLite would turn an
  // overflowing integer sum into a floating-point value.
  return run_with(queue,
                  "UPDATE queue_state SET quarantine_evictions = CASE WHEN quarantine_evictions > "
                  "9223372036854775807 - ?1 THEN 9223372036854775807 ELSE quarantine_evictions + ?1 END "
                  "WHERE singleton = 1",
                  {*deleted});
}

// RETURNING gives one row for each deleted event, so the count and the bytes describe exactly what
// was removed. Both are taken off the totals in the same transaction. An unknown batch gives 0 and
// leaves the totals as they are.
QueueResult<std::int64_t> delete_batch_events(const EventQueue& queue, std::int64_t batch_id) {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  {
    QueueResult<SqliteStatement> stmt = prepare(queue, "DELETE FROM events WHERE batch_id = ?1 RETURNING length(payload)");
    if (!stmt) return stmt.failure();
    stmt->bind(1, batch_id);
    while (true) {
      QueueResult<bool> row = stmt->step();
      if (!row) return row.failure();
      if (!*row) break;
      QueueResult<std::int64_t> length = stmt->column_count(0);
      if (!length) return length.failure();
      ++rows;
      bytes = add_capped(bytes, *length);
    }
  }
  if (auto r = run_with(queue,
                        "UPDATE queue_state SET event_count = event_count - ?1, payload_bytes = payload_bytes - ?2 "
                        "WHERE singleton = 1",
                        {rows, bytes});
      !r) {
    return r.failure();
  }
  return rows;
}

// Picks the allowed class whose oldest unbatched event came first, then takes that class's events
// in queue order up to both limits. It only reads; the caller has to assign the events to a batch.
// With nothing waiting, the class in the result stays empty.
QueueResult<BatchSelection> select_batch_events(const EventQueue& queue, std::array<bool, 3> allowed,
                                                std::uint32_t max_batch_events, std::uint32_t max_batch_bytes) {
  std::optional<DeliveryClass> chosen;
  std::int64_t oldest = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // allowed is indexed by the numeric value of DeliveryClass, so its order must follow the enum.
    if (!allowed[i]) continue;
    const auto c = static_cast<DeliveryClass>(i);
    QueueResult<SqliteStatement> stmt =
        prepare(queue, "SELECT MIN(queue_id) FROM events WHERE batch_id IS NULL AND delivery_class = ?1");
    if (!stmt) return stmt.failure();
    stmt->bind(1, delivery_class_name(c));
    // MIN without matching rows still gives one row, holding NULL, so an empty class is not an
    // error here.
    if (auto r = stmt->step_one_row(); !r) return r.failure();
    QueueResult<std::optional<std::int64_t>> first = stmt->column_optional_int(0);
    if (!first) return first.failure();
    if (*first && (!chosen || **first < oldest)) {
      chosen = c;
      oldest = **first;
    }
  }
  BatchSelection selection;
  if (!chosen) return selection;
  selection.delivery_class = chosen;
  QueueResult<SqliteStatement> stmt = prepare(
      queue,
      "SELECT queue_id, length(payload) FROM events WHERE batch_id IS NULL AND delivery_class = ?1 "
      "ORDER BY queue_id LIMIT ?2");
  if (!stmt) return stmt.failure();
  stmt->bind(1, delivery_class_name(*chosen)).bind(2, static_cast<std::int64_t>(max_batch_events));
  std::uint64_t size = kBatchFrameBytes;
  while (true) {
    QueueResult<bool> row = stmt->step();
    if (!row) return row.failure();
    if (!*row) break;
    auto id = stmt->column_int(0);
    auto length = stmt->column_count(1);
    if (!id) return id.failure();
    if (!length) return length.failure();
    // Each event after the first costs one byte more for the separator: lengths 300 and 200 add
    // 300 and then 201 to the frame.
    size += static_cast<std::uint64_t>(*length) + (selection.queue_ids.empty() ? 0 : 1);
    // Stops at the first event that does not fit and does not look for a smaller one behind it,
    // which keeps the queue order. If even the first is too large, the class is set but queue_ids
    // is empty.
    if (size > max_batch_bytes) break;
    selection.queue_ids.push_back(*id);
  }
  return selection;
}

}  // namespace mivo
