/*
 * Keeps the life of an upload batch in the queue database: events are grouped into a pending
 * batch, claimed under a lease, and then acknowledged, retried, blocked or released. A claim
 * writes a fresh token into the batch row, and each settlement matches on batch id, token and
 * pending state, so a caller whose lease was taken over gets false and leaves the batch alone.
 * Scheduling looks at the oldest pending batch of each allowed class, and a class that has one
 * gets no new batch. Apart from the plain release of a lease, the public operations that write run
 * in one immediate transaction, so an error midway leaves the tables as they were.
 */
#include "mivo/core/events/upload/event_batches.h"

#include <algorithm>
#include <limits>

namespace mivo {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kAttemptsMax = 2'147'483'647;

// SQLite integers are signed 64-bit, so a larger unsigned time is pinned to the maximum instead of
// turning negative.
std::int64_t capped(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
}
// The comparison comes before the addition, which therefore cannot overflow: with a ten below the
// maximum and b = 30 the result is the maximum. It relies on b not being negative.
std::int64_t add_capped(std::int64_t a, std::int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

// BEGIN IMMEDIATE, the body, COMMIT; a failure rolls back while a transaction
// is open. Every commit is counted, also one that changed nothing.
template <class T, class F>
QueueResult<T> counted_transaction(EventQueue& queue, F&& body) {
  const SqliteConnection& db = queue.connection();
  // IMMEDIATE takes the write lock before the body reads anything, so no other connection can
  // change a batch between the check and the update that depends on it.
  if (QueueResult<void> begin = db.exec("BEGIN IMMEDIATE"); !begin) return begin.failure();
  QueueResult<T> result = body();
  if (!result) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail too.
    // The result of the rollback is dropped so that the caller sees the original failure.
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return result;
  }
  // A body that returned false still gets here and commits; only a failure rolls back. A COMMIT
  // can itself fail and leave the transaction open, which would make the next BEGIN fail, hence
  // the second rollback.
  if (QueueResult<void> commit = db.exec("COMMIT"); !commit) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return commit.failure();
  }
  queue_count_commit(queue);
  return result;
}

// Reverses delivery_class_name by trying the three classes in turn. Text that matches none gives
// an empty result, which the caller treats as corruption.
std::optional<DeliveryClass> class_from_text(std::string_view text) {
  for (std::size_t i = 0; i < 3; ++i) {
    const auto c = static_cast<DeliveryClass>(i);
    if (delivery_class_name(c) == text) return c;
  }
  return std::nullopt;
}

bool none_allowed(AllowedClasses allowed) { return !allowed[0] && !allowed[1] && !allowed[2]; }

// Hands out a token one higher than the last, so a batch that is claimed again no longer matches
// its earlier holder. It has to run inside the caller's transaction, so that a failed claim also
// takes back the increment.
QueueResult<std::int64_t> next_claim_token(const EventQueue& queue) {
  QueueResult<SqliteStatement> stmt = queue.connection().prepare(
      "UPDATE queue_state SET last_claim_token = last_claim_token + 1 WHERE singleton = 1 RETURNING last_claim_token");
  if (!stmt) return stmt.failure();
  QueueResult<bool> row = stmt->step();
  if (!row) return row.failure();
  if (!*row) return QueueError::corrupt(kQueueSchemaBreach);
  QueueResult<std::int64_t> token = stmt->column_count(0);
  if (!token) return token.failure();
  // Steps once more to run the statement to its end, so it is not still active when the
  // surrounding transaction commits.
  if (auto done = stmt->step(); !done) return done.failure();
  return *token;
}

// Reads the batch back through its new token and joins the stored payloads into the request body.
// The caller must have written the claim and the membership in the same transaction, or the first
// query finds no row and the queue is reported corrupt.
QueueResult<ClaimedBatch> load_claimed_batch(const EventQueue& queue, std::int64_t batch_id, std::int64_t token,
                                             std::int64_t lease_until) {
  ClaimedBatch batch;
  batch.batch_id = batch_id;
  batch.claim_token = token;
  batch.lease_until = lease_until;
  {
    QueueResult<SqliteStatement> stmt = queue.connection().prepare(
        "SELECT attempts, delivery_class FROM batches WHERE batch_id = ?1 AND claim_token = ?2 AND state = 'pending'");
    if (!stmt) return stmt.failure();
    stmt->bind(1, batch_id).bind(2, token);
    QueueResult<bool> row = stmt->step();
    if (!row) return row.failure();
    if (!*row) return QueueError::corrupt(kQueueSchemaBreach);
    QueueResult<std::int64_t> attempts = stmt->column_int(0);
    QueueResult<std::string> text = stmt->column_text(1);
    if (!attempts) return attempts.failure();
    if (!text) return text.failure();
    const std::optional<DeliveryClass> c = class_from_text(*text);
    if (!c) return QueueError::corrupt(Failure{"a stored delivery class is unknown"});
    batch.delivery_class = *c;
    // Values outside the range are clamped rather than refused: -1 becomes 0 and 2147483648
    // becomes 2147483647, so the conversion to 32 bits cannot wrap.
    batch.attempts = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*attempts, 0, kAttemptsMax));
  }
  QueueResult<SqliteStatement> stmt = queue.connection().prepare(
      "SELECT event_id, delivery_class, payload FROM events WHERE batch_id = ?1 ORDER BY queue_id");
  if (!stmt) return stmt.failure();
  stmt->bind(1, batch_id);
  // Payloads are inserted byte for byte, separated by commas: A and B give {"events":[A,B]}. Since
  // rows come in queue_id order, a batch sent again has the same body as long as its rows are
  // unchanged.
  batch.body = "{\"events\":[";
  while (true) {
    QueueResult<bool> row = stmt->step();
    if (!row) return row.failure();
    if (!*row) break;
    QueueResult<std::string> id = stmt->column_text(0);
    QueueResult<std::string> text = stmt->column_text(1);
    QueueResult<std::string> payload = stmt->column_blob(2);
    if (!id) return id.failure();
    if (!text) return text.failure();
    if (!payload) return payload.failure();
    if (*text != delivery_class_name(batch.delivery_class)) {
      return QueueError::corrupt(Failure{"a batch's events and the batch disagree on the delivery class"});
    }
    // Checked before the append, so the 501st row ends the load and the body does not grow past
    // the limit.
    if (batch.event_ids.size() >= kBatchMaxEvents) {
      return QueueError::corrupt(Failure{"a claimed batch must hold 1..500 events"});
    }
    if (!batch.event_ids.empty()) batch.body += ',';
    batch.body += *payload;
    batch.event_ids.push_back(std::move(*id));
  }
  batch.body += "]}";
  if (batch.event_ids.empty()) return QueueError::corrupt(Failure{"a claimed batch must hold 1..500 events"});
  return batch;
}

}  // namespace

// Accepts 1 to 64 characters, a lowercase letter followed by lowercase letters, digits or
// underscores: http_error passes, Http and 5xx do not. The test for empty comes first because
// code[0] is read after it.
bool batch_code_valid(std::string_view code) {
  if (code.empty() || code.size() > 64 || code[0] < 'a' || code[0] > 'z') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Yields at most one entry for each allowed class, its oldest pending batch, with batch_id
// deciding between equal creation times. No entry means that the class has no pending batch, and
// both callers rely on that. It may write corrected times, so call it inside a transaction.
QueueResult<std::vector<BatchScheduleEntry>> pending_batch_schedule(EventQueue& queue, AllowedClasses allowed,
                                                                    std::uint64_t now_ms) {
  const std::int64_t now = capped(now_ms);
  const std::int64_t margin90 = add_capped(now, kBatchRebaseAttemptMarginMs);
  const std::int64_t margin180 = add_capped(now, kBatchRebaseLeaseMarginMs);
  std::vector<BatchScheduleEntry> entries;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!allowed[i]) continue;
    BatchScheduleEntry entry;
    entry.delivery_class = static_cast<DeliveryClass>(i);
    {
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "SELECT batch_id, next_attempt_at, lease_until, created_at FROM batches "
          "WHERE state = 'pending' AND delivery_class = ?1 ORDER BY created_at, batch_id LIMIT 1");
      if (!stmt) return stmt.failure();
      stmt->bind(1, delivery_class_name(entry.delivery_class));
      QueueResult<bool> row = stmt->step();
      if (!row) return row.failure();
      if (!*row) continue;
      QueueResult<std::int64_t> id = stmt->column_int(0);
      QueueResult<std::int64_t> next = stmt->column_int(1);
      QueueResult<std::optional<std::int64_t>> lease = stmt->column_optional_int(2);
      QueueResult<std::int64_t> created = stmt->column_int(3);
      if (!id) return id.failure();
      if (!next) return next.failure();
      if (!lease) return lease.failure();
      if (!created) return created.failure();
      // The sums and comparisons that follow assume times of zero or more, so a negative one is
      // reported as corruption and not repaired.
      if (*next < 0 || *created < 0 || (*lease && **lease < 0)) return QueueError::corrupt(kQueueNegativeNumber);
      entry.batch_id = *id;
      entry.next_attempt_at = *next;
      entry.lease_until = *lease;
      entry.created_at = *created;
    }
    bool changed = false;
    // A time further ahead than its margin does not fit the current clock, as happens after the
    // wall clock was set back, and would hold the batch up for too long. It is reset to now, which
    // makes the batch due in this same pass; a time exactly on the margin is kept.
    if (entry.next_attempt_at > margin90) {
      entry.next_attempt_at = now;
      changed = true;
    }
    if (entry.lease_until && *entry.lease_until > margin180) {
      entry.lease_until = now;
      changed = true;
    }
    if (changed) {
      // Both columns are written even if one changed; the other gets its old value again, and an
      // absent lease stays NULL.
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "UPDATE batches SET next_attempt_at = ?1, lease_until = ?2 WHERE batch_id = ?3 AND state = 'pending'");
      if (!stmt) return stmt.failure();
      stmt->bind(1, entry.next_attempt_at).bind_optional(2, entry.lease_until).bind(3, entry.batch_id);
      if (auto r = stmt->run(); !r) return r.failure();
      if (queue.connection().changes() != 1) {
        return QueueError::corrupt(Failure{"a pending batch vanished while it was rebased"});
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// Tries a pending batch first and builds a new one only if none is due. An empty result means that
// nothing can be sent right now, while allowing no class at all is an error here, unlike in
// next_delivery_time.
QueueResult<std::optional<ClaimedBatch>> claim_batch(EventQueue& queue, std::uint64_t now_ms, AllowedClasses allowed) {
  if (none_allowed(allowed)) return QueueError::invalid(Failure{"at least one event delivery class must be allowed"});
  const std::int64_t now = capped(now_ms);
  return counted_transaction<std::optional<ClaimedBatch>>(queue, [&]() -> QueueResult<std::optional<ClaimedBatch>> {
    QueueResult<std::int64_t> effective = advance_maintenance_time(queue, static_cast<std::uint64_t>(now));
    if (!effective) return effective.failure();
    // Expired blocked batches go first, judged by the effective time that was just returned.
    // Scheduling and the new lease use the caller's time instead.
    if (auto r = evict_expired_blocked_batches(queue, *effective); !r) return r.failure();
    QueueResult<std::vector<BatchScheduleEntry>> entries =
        pending_batch_schedule(queue, allowed, static_cast<std::uint64_t>(now));
    if (!entries) return entries.failure();
    const std::int64_t lease_until = add_capped(now, kBatchLeaseMs);

    const BatchScheduleEntry* due = nullptr;
    for (const BatchScheduleEntry& e : *entries) {
      // Both limits are inclusive: a retry time or lease end equal to now makes the batch
      // available. A batch whose holder disappeared is thus claimed again once its lease runs out,
      // under a new token that invalidates the old one.
      if (e.next_attempt_at > now || (e.lease_until && *e.lease_until > now)) continue;
      // Compares creation time, then batch id, so the oldest due batch wins across classes and
      // ties have a fixed order.
      if (due == nullptr || std::pair(e.created_at, e.batch_id) < std::pair(due->created_at, due->batch_id)) due = &e;
    }
    if (due != nullptr) {
      QueueResult<std::int64_t> token = next_claim_token(queue);
      if (!token) return token.failure();
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "UPDATE batches SET claim_token = ?1, lease_until = ?2 WHERE batch_id = ?3 AND state = 'pending'");
      if (!stmt) return stmt.failure();
      stmt->bind(1, *token).bind(2, lease_until).bind(3, due->batch_id);
      if (auto r = stmt->run(); !r) return r.failure();
      if (queue.connection().changes() != 1) {
        return QueueError::corrupt(Failure{"a pending batch vanished while it was claimed"});
      }
      QueueResult<ClaimedBatch> loaded = load_claimed_batch(queue, due->batch_id, *token, lease_until);
      if (!loaded) return loaded.failure();
      return std::optional<ClaimedBatch>(std::move(*loaded));
    }

    AllowedClasses open = allowed;
    // A pending batch closes its class even while it is waiting for a retry or is leased to
    // someone else. Newer events of that class therefore do not overtake the older ones in it.
    for (const BatchScheduleEntry& e : *entries) open[static_cast<std::size_t>(e.delivery_class)] = false;
    if (none_allowed(open)) return std::optional<ClaimedBatch>();
    QueueResult<BatchSelection> selection =
        select_batch_events(queue, open, queue.limits().max_batch_events, queue.limits().max_batch_bytes);
    if (!selection) return selection.failure();
    if (!selection->delivery_class || selection->queue_ids.empty()) return std::optional<ClaimedBatch>();

    QueueResult<std::int64_t> token = next_claim_token(queue);
    if (!token) return token.failure();
    std::int64_t batch_id = 0;
    {
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at, claim_token, "
          "lease_until) VALUES (?1, 'pending', 0, ?2, ?2, ?3, ?4)");
      if (!stmt) return stmt.failure();
      stmt->bind(1, delivery_class_name(*selection->delivery_class)).bind(2, now).bind(3, *token).bind(4, lease_until);
      if (auto r = stmt->run(); !r) return r.failure();
      // Has to be read before another insert on this connection, which would replace the value.
      batch_id = sqlite3_last_insert_rowid(queue.connection().handle());
    }
    {
      // Membership is set by range and not by a list of ids, so the selection must be in ascending
      // order and must not skip a free event of its class. With 3, 5 and 9 selected the range is 3
      // to 9: an event 7 of another class is left out, but a free one of the same class would make
      // four changes instead of three, and the check below fails the claim.
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "UPDATE events SET batch_id = ?1 WHERE delivery_class = ?2 AND batch_id IS NULL "
          "AND queue_id BETWEEN ?3 AND ?4");
      if (!stmt) return stmt.failure();
      stmt->bind(1, batch_id)
          .bind(2, delivery_class_name(*selection->delivery_class))
          .bind(3, selection->queue_ids.front())
          .bind(4, selection->queue_ids.back());
      if (auto r = stmt->run(); !r) return r.failure();
      if (queue.connection().changes() != static_cast<std::int64_t>(selection->queue_ids.size())) {
        return QueueError::corrupt(Failure{"batch membership changed while it was claimed"});
      }
    }
    QueueResult<ClaimedBatch> loaded = load_claimed_batch(queue, batch_id, *token, lease_until);
    if (!loaded) return loaded.failure();
    return std::optional<ClaimedBatch>(std::move(*loaded));
  });
}

// Returns the earliest time at which a claim could succeed, or nothing if there is neither a
// pending batch nor a free event in an allowed class. It needs the counted transaction because the
// schedule may rewrite times.
QueueResult<std::optional<std::int64_t>> next_delivery_time(EventQueue& queue, std::uint64_t now_ms,
                                                            AllowedClasses allowed) {
  if (none_allowed(allowed)) return std::optional<std::int64_t>();
  const std::int64_t now = capped(now_ms);
  return counted_transaction<std::optional<std::int64_t>>(queue, [&]() -> QueueResult<std::optional<std::int64_t>> {
    QueueResult<std::vector<BatchScheduleEntry>> entries =
        pending_batch_schedule(queue, allowed, static_cast<std::uint64_t>(now));
    if (!entries) return entries.failure();
    std::optional<std::int64_t> best;
    AllowedClasses without = allowed;
    for (const BatchScheduleEntry& e : *entries) {
      without[static_cast<std::size_t>(e.delivery_class)] = false;
      // A batch is available once both its retry time and its lease have passed, so the later one
      // counts, and never less than now. With now 1000, a retry at 1500 and a lease until 3000 the
      // result is 3000; the earliest such time over the classes wins.
      std::int64_t due = std::max(now, e.next_attempt_at);
      if (e.lease_until) due = std::max(due, *e.lease_until);
      if (!best || due < *best) best = due;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      // Just the classes without a pending batch are asked for free events, since free events of
      // the others have to wait behind their batch. One free event makes the class due now.
      if (!without[i]) continue;
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "SELECT EXISTS (SELECT 1 FROM events WHERE delivery_class = ?1 AND batch_id IS NULL)");
      if (!stmt) return stmt.failure();
      stmt->bind(1, delivery_class_name(static_cast<DeliveryClass>(i)));
      if (auto r = stmt->step_one_row(); !r) return r.failure();
      QueueResult<std::int64_t> exists = stmt->column_int(0);
      if (!exists) return exists.failure();
      if (*exists != 0 && (!best || now < *best)) best = now;
    }
    return best;
  });
}

QueueResult<bool> acknowledge_batch(EventQueue& queue, const ClaimedBatch& batch) {
  return counted_transaction<bool>(queue, [&]() -> QueueResult<bool> {
    {
      QueueResult<SqliteStatement> stmt = queue.connection().prepare(
          "SELECT EXISTS (SELECT 1 FROM batches WHERE batch_id = ?1 AND claim_token = ?2 AND state = 'pending')");
      if (!stmt) return stmt.failure();
      stmt->bind(1, batch.batch_id).bind(2, batch.claim_token);
      if (auto r = stmt->step_one_row(); !r) return r.failure();
      QueueResult<std::int64_t> held = stmt->column_int(0);
      if (!held) return held.failure();
      // The claim is checked before anything is deleted, because the deletes below go by batch id
      // alone and would also remove a batch that now belongs to another holder.
      if (*held == 0) return false;
    }
    QueueResult<std::int64_t> deleted = delete_batch_events(queue, batch.batch_id);
    if (!deleted) return deleted.failure();
    // The number of deleted events must match what was claimed and sent. A difference is returned
    // as a failure, which rolls the deletion back and so keeps events that may not have been
    // delivered.
    if (*deleted != static_cast<std::int64_t>(batch.event_ids.size())) {
      return QueueError::corrupt(Failure{"acknowledgement did not cover the complete batch"});
    }
    QueueResult<SqliteStatement> stmt = queue.connection().prepare("DELETE FROM batches WHERE batch_id = ?1");
    if (!stmt) return stmt.failure();
    stmt->bind(1, batch.batch_id);
    if (auto r = stmt->run(); !r) return r.failure();
    if (queue.connection().changes() != 1) return QueueError::corrupt(Failure{"acknowledged batch metadata is missing"});
    return true;
  });
}

// Returns the batch to the queue with a later time and one more attempt, and the count stops at
// its maximum. The events stay attached, so the next claim sends the same set. False means that
// the claim had been lost and the row was left alone.
QueueResult<bool> retry_batch(EventQueue& queue, const ClaimedBatch& batch, std::uint64_t next_attempt_at,
                              std::string_view code) {
  if (!batch_code_valid(code)) return QueueError::invalid(Failure{"retry code is invalid"});
  return counted_transaction<bool>(queue, [&]() -> QueueResult<bool> {
    QueueResult<SqliteStatement> stmt = queue.connection().prepare(
        "UPDATE batches SET attempts = min(attempts + 1, 2147483647), next_attempt_at = ?1, claim_token = NULL, "
        "lease_until = NULL, last_error_code = ?2 WHERE batch_id = ?3 AND claim_token = ?4 AND state = 'pending'");
    if (!stmt) return stmt.failure();
    stmt->bind(1, capped(next_attempt_at)).bind(2, code).bind(3, batch.batch_id).bind(4, batch.claim_token);
    if (auto r = stmt->run(); !r) return r.failure();
    return queue.connection().changes() == 1;
  });
}

// Takes the batch out of scheduling, which looks at pending rows alone. The events stay stored and
// attempts keeps its value, until an eviction removes the batch.
QueueResult<bool> block_batch(EventQueue& queue, const ClaimedBatch& batch, std::string_view code,
                              std::uint64_t now_ms) {
  if (!batch_code_valid(code)) return QueueError::invalid(Failure{"blocked code is invalid"});
  return counted_transaction<bool>(queue, [&]() -> QueueResult<bool> {
    QueueResult<std::int64_t> t = advance_maintenance_time(queue, now_ms);
    if (!t) return t.failure();
    QueueResult<SqliteStatement> stmt = queue.connection().prepare(
        "UPDATE batches SET state = 'blocked', last_error_code = ?1, blocked_at = ?2, claim_token = NULL, "
        "lease_until = NULL WHERE batch_id = ?3 AND claim_token = ?4 AND state = 'pending'");
    if (!stmt) return stmt.failure();
    stmt->bind(1, code).bind(2, *t).bind(3, batch.batch_id).bind(4, batch.claim_token);
    if (auto r = stmt->run(); !r) return r.failure();
    // A lost claim is not an error: the transaction still commits and keeps the maintenance time
    // that was advanced above.
    if (queue.connection().changes() != 1) return false;
    // Runs after the update and in the same transaction, so the batch blocked just now is part of
    // what the eviction sees.
    if (auto r = evict_blocked_batches(queue, *t, queue.limits().max_events); !r) return r.failure();
    return true;
  });
}

// Gives up a claim without counting an attempt: attempts and next_attempt_at stay as they are, so
// a batch that was due can be claimed again at once. False means that the token no longer matched.
QueueResult<bool> release_batch_lease(EventQueue& queue, const ClaimedBatch& batch) {
  QueueResult<SqliteStatement> stmt = queue.connection().prepare(
      "UPDATE batches SET claim_token = NULL, lease_until = NULL "
      "WHERE batch_id = ?1 AND claim_token = ?2 AND state = 'pending'");
  if (!stmt) return stmt.failure();
  stmt->bind(1, batch.batch_id).bind(2, batch.claim_token);
  if (auto r = stmt->run(); !r) return r.failure();
  const bool released = queue.connection().changes() == 1;
  // A single statement commits on its own, so there is no transaction wrapper here to count it. As
  // there, the commit is counted even if no row matched.
  queue_count_commit(queue);
  return released;
}

}  // namespace mivo
