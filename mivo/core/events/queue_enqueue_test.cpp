/*
 * Drives the queue through its public functions on a real SQLite file and checks both the returned
 * outcomes and the rows left behind. The fixture holds the queue under test and, on demand, a
 * second plain connection to the same file. Tests use that connection to plant states that would
 * be slow or impossible to reach by enqueueing, and to read columns the queue does not report.
 * Rows planted this way bypass the stored counters, so a test that later depends on the counters
 * sets them in the same SQL. Both handles belong to the path current when they were opened, so a
 * test that changes the path drops the raw connection and opens the queue again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::RawConnection;
using testing::TempDir;

using testing::kBinding;
using testing::kNow;
// In milliseconds, like the times passed to the queue; 7 * kDay is 604,800,000, the eviction age
// the tests below check.
constexpr std::uint64_t kDay = 86'400'000;

// The number goes into the last twelve hex digits and the variant into the first eight, so
// uuid(10) ends in 00000000000a. Events use variant 0 and sessions variant 1, which keeps event 1
// and session 1 from sharing an ID.
std::string uuid(int n, int variant = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", variant, n);
  return buf;
}

// The result depends only on the arguments: two calls with the same ones build equal events, and a
// different n changes the event ID. The installation ID must be the one in kBinding, because an
// event of another installation is answered with conflict.
PendingEvent screen_event(int n, std::optional<int> session = std::nullopt, std::string name = "screen.view") {
  PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0.22631";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = uuid(n);
  e.installation_id = kBinding.installation_id;
  e.event_name = std::move(name);
  if (session) e.session_id = "session-" + uuid(*session, 1);
  e.occurred_at = UtcInstant::from_unix_millis(1'700'000'000'000).value();
  e.kind = EventKind::custom;
  return e;
}

// The members depend on their order: dir_ must come before path_, whose initializer uses it.
// Destruction runs backwards, so raw_ and queue_ close their connections before dir_ is destroyed.
class QueueTest : public ::testing::Test {
 protected:
  // Drops the previous queue before opening the next, so a test can reopen the same file with
  // other limits without two queues on it. It returns void because ASSERT_TRUE needs a function it
  // can leave with a plain return.
  void open(QueueLimits limits = {}) {
    queue_.reset();
    QueueResult<EventQueue> q = open_event_queue(path_, kBinding, limits, kNow);
    ASSERT_TRUE(q) << static_cast<int>(q.failure().kind) << " " << q.failure().message.text();
    queue_.emplace(std::move(*q));
  }
  // For calls that must yield an outcome: an engine error fails the test here and comes back as
  // unstorable. Tests that expect an error call enqueue_event directly and look at its failure.
  EnqueueOutcome enqueue(const PendingEvent& e, std::uint64_t now = kNow) {
    QueueResult<EnqueueOutcome> r = enqueue_event(*queue_, e, now);
    EXPECT_TRUE(r);
    return r ? *r : EnqueueOutcome::unstorable;
  }
  QueueStats stats() { return *queue_read_stats(*queue_); }
  // Opened at first use and then kept, so it stays on the file path_ named at that moment. After a
  // change of path_, raw_ has to be reset or the SQL goes to the old file.
  RawConnection& raw() {
    if (!raw_) raw_.emplace(path_);
    return *raw_;
  }
  // A batch of the given events in state blocked at `blocked_at`.
  std::int64_t block(std::vector<int> events, std::int64_t blocked_at, std::int64_t created_at = 1) {
    // Plants the batch directly, since these tests have no delivery that could fail and block one.
    // Attaching events to a batch changes neither their number nor their bytes, so the stored
    // counters stay right.
    EXPECT_TRUE(raw().exec(
        "INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at, blocked_at) VALUES "
        "('custom_event', 'blocked', 1, 0, " + std::to_string(created_at) + ", " + std::to_string(blocked_at) + ")"))
        << raw().error();
    // Batch IDs grow, so the largest one belongs to the row just inserted.
    const std::int64_t id = raw().query_int("SELECT MAX(batch_id) FROM batches");
    for (const int n : events) {
      EXPECT_TRUE(raw().exec("UPDATE events SET batch_id = " + std::to_string(id) + " WHERE event_id = '" + uuid(n) + "'"));
    }
    return id;
  }
  // Compares the counters kept in queue_state with totals computed from the event rows, which
  // catches an operation that changes one without the other.
  void expect_counters_match_recount() {
    const QueueRecount r = *recount_queue(*queue_);
    const QueueStats s = stats();
    EXPECT_EQ(s.event_count, r.events);
    EXPECT_EQ(s.payload_bytes, r.payload_bytes);
  }

  TempDir dir_;
  std::string path_ = dir_.file("event_queue.sqlite3");
  std::optional<EventQueue> queue_;
  std::optional<RawConnection> raw_;
};

// An event seen before is a duplicate only if its content matches too; the same ID with other
// content is a conflict. Neither answer may use up a sequence number or add to the event count.
TEST_F(QueueTest, DuplicateAndConflict) {
  open();
  const PendingEvent first = screen_event(1, 7);
  EXPECT_EQ(enqueue(first), EnqueueOutcome::stored);
  EXPECT_EQ(enqueue(first), EnqueueOutcome::duplicate);
  EXPECT_EQ(stats().last_sequence, 1);
  EXPECT_EQ(stats().event_count, 1);

  struct Case {
    const char* what;
    PendingEvent e;
  };
  // Each variant keeps the ID of the stored event and changes one property, so a conflict can only
  // come from comparing that property.
  PendingEvent renamed = first;
  renamed.event_name = "other";
  PendingEvent activity = first;
  activity.kind = EventKind::activity;
  PendingEvent other_session = first;
  other_session.session_id = "session-" + uuid(8, 1);
  // An event whose ID is the stored idempotency key's tail cannot exist, so the
  // key clash is planted: a row whose key is this event's key.
  ASSERT_TRUE(raw().exec("INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) "
                         "VALUES ('planted', 'evt-" + uuid(9) + "', 'custom_event', x'7b7d', 1)"));
  const Case cases[] = {
      {"same ID, other name", renamed},
      {"same ID, other class", activity},
      {"same ID, other session", other_session},
      {"key held by another row", screen_event(9)},
  };
  // Read after the planting, so the comparison below covers just the four refused events.
  const std::int64_t sequence = stats().last_sequence;
  for (const Case& c : cases) EXPECT_EQ(enqueue(c.e), EnqueueOutcome::conflict) << c.what;
  EXPECT_EQ(stats().last_sequence, sequence);

  // Another installation: refused before any transaction, even when full.
  PendingEvent foreign = screen_event(2);
  foreign.installation_id = "ins_fedcba9876543210fedcba9876543210";
  // The raw connection now holds the write lock. An enqueue that began a write transaction would
  // fail as busy, so the answer conflict shows that the installation is compared first.
  ASSERT_TRUE(raw().exec("BEGIN IMMEDIATE"));
  EXPECT_EQ(enqueue(foreign), EnqueueOutcome::conflict);
  ASSERT_TRUE(raw().exec("ROLLBACK"));
}

// A session gets the next index when its first event is stored, starting at 0, and later events of
// that session reuse it. Here session 100 gets 0, session 101 gets 1, and the third event changes
// nothing.
TEST_F(QueueTest, SessionIndexes) {
  open();
  EXPECT_EQ(enqueue(screen_event(1, 100)), EnqueueOutcome::stored);
  EXPECT_EQ(enqueue(screen_event(2, 101)), EnqueueOutcome::stored);
  EXPECT_EQ(enqueue(screen_event(3, 100)), EnqueueOutcome::stored);
  EXPECT_EQ(raw().query_int("SELECT session_index FROM sessions WHERE session_id = 'session-" + uuid(100, 1) + "'"), 0);
  EXPECT_EQ(*read_queue_state(*queue_)->last_session_index, 1);
  // A new session at index 5 prunes nothing (5 - 514 is negative, not a wrapped huge number).
  ASSERT_TRUE(raw().exec("UPDATE queue_state SET last_session_index = 4"));
  // The index goes from 4 to 5, and the rows of sessions 100, 101 and 102 all remain.
  EXPECT_EQ(enqueue(screen_event(4, 102)), EnqueueOutcome::stored);
  EXPECT_EQ(raw().query_int("SELECT COUNT(*) FROM sessions"), 3);

  // 515 new sessions: the first one's row goes, and it comes back with a new index.
  TempDir other;
  path_ = other.file("q.sqlite3");
  // Must be dropped before the first raw() below, which would otherwise still write into the first
  // file.
  raw_.reset();
  open();
  // Sessions 0..513 as 514 earlier new sessions left them, then the 515th.
  for (int s = 0; s < 514; ++s) {
    ASSERT_TRUE(raw().exec("INSERT INTO sessions VALUES ('session-" + uuid(s, 1) + "', " + std::to_string(s) + ")"));
  }
  ASSERT_TRUE(raw().exec("UPDATE queue_state SET last_session_index = 513"));
  // Session 1 is already among the planted rows, so no index is given out and nothing is pruned.
  EXPECT_EQ(enqueue(screen_event(1'000, 1)), EnqueueOutcome::stored);
  EXPECT_EQ(raw().query_int("SELECT COUNT(*) FROM sessions"), 514);
  // This session gets index 514. Rows up to 514 - 514 = 0 are pruned, so index 0 goes, indexes 1
  // to 514 stay, and the count is 514 again.
  EXPECT_EQ(enqueue(screen_event(1'514, 514)), EnqueueOutcome::stored);
  EXPECT_EQ(raw().query_int("SELECT COUNT(*) FROM sessions"), 514);
  EXPECT_EQ(raw().query_int("SELECT MIN(session_index) FROM sessions"), 1);
  // The row of session 0 was pruned above, so the session counts as new and gets 515 rather than
  // its former 0.
  EXPECT_EQ(enqueue(screen_event(5'000, 0)), EnqueueOutcome::stored);
  EXPECT_EQ(raw().query_int("SELECT session_index FROM sessions WHERE session_id = 'session-" + uuid(0, 1) + "'"), 515);
}

// Sequences and session indexes end at the largest integer JavaScript holds exactly. Reaching the
// end is an error of its own kind, not a wrap to a lower number.
TEST_F(QueueTest, SequenceExhaustionAndFloor) {
  open();
  // The floor only rises: asking for 10 after 25 returns 25, and the next stored event gets 26.
  EXPECT_EQ(*raise_sequence_floor(*queue_, 25), 25u);
  EXPECT_EQ(*raise_sequence_floor(*queue_, 10), 25u);
  EXPECT_EQ(enqueue(screen_event(1)), EnqueueOutcome::stored);
  EXPECT_EQ(stats().last_sequence, 26);
  QueueResult<std::uint64_t> too_high = raise_sequence_floor(*queue_, kQueueSafeMax + 1);
  EXPECT_EQ(too_high.failure().message.text(), "sequence floor must be a JavaScript-safe integer");
  // The maximum itself is a valid floor, but no number follows it, so both the enqueue and the
  // activation below must fail.
  EXPECT_EQ(*raise_sequence_floor(*queue_, kQueueSafeMax), kQueueSafeMax);
  QueueResult<EnqueueOutcome> exhausted = enqueue_event(*queue_, screen_event(2), kNow);
  EXPECT_EQ(exhausted.failure().kind, QueueErrorKind::sequence_exhausted);
  const EventVersionContext versions{.app_version = "2.4.0", .os_version = "10.0", .sdk_version = "1.0.0",
                                     .platform_version = "windows"};
  QueueResult<ActivationResult> activation = record_activation_event(
      *queue_, uuid(50), UtcInstant::from_unix_millis(1).value(), versions, kNow);
  EXPECT_EQ(activation.failure().kind, QueueErrorKind::sequence_exhausted);
  expect_counters_match_recount();

  // Session indexes run out the same way.
  ASSERT_TRUE(raw().exec("UPDATE queue_state SET last_sequence = 30, last_session_index = 9007199254740991"));
  QueueResult<EnqueueOutcome> no_session = enqueue_event(*queue_, screen_event(3, 1), kNow);
  EXPECT_EQ(no_session.failure().kind, QueueErrorKind::session_index_exhausted);
  // Sequence 31 was available, but the failed enqueue must not keep it: the whole write is undone.
  EXPECT_EQ(stats().last_sequence, 30);
}

// The activation event is subject to the same limits as other events, but is recorded at most once
// per queue. A refusal for lack of room must not count as recorded, or the event could never be
// stored later.
TEST_F(QueueTest, ActivationStoredOnce) {
  open({.max_events = 2});
  const EventVersionContext versions{.app_version = "2.4.0", .os_version = "10.0", .sdk_version = "1.0.0",
                                     .platform_version = "windows"};
  const UtcInstant at = UtcInstant::from_unix_millis(1'700'000'000'123).value();
  ASSERT_EQ(enqueue(screen_event(1)), EnqueueOutcome::stored);
  ASSERT_EQ(enqueue(screen_event(2)), EnqueueOutcome::stored);
  // The call itself succeeds; the full queue is reported in the result, with the limit that was
  // hit as its reason.
  QueueResult<ActivationResult> r = record_activation_event(*queue_, uuid(50), at, versions, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ActivationResultKind::not_stored);
  EXPECT_EQ(r->reason, EnqueueOutcome::over_events);
  EXPECT_FALSE(stats().activation_recorded);

  // Makes room for one event. The raw DELETE does not touch the counters, so they are set to match
  // the remaining row.
  ASSERT_TRUE(raw().exec("DELETE FROM events WHERE event_id = '" + uuid(1) + "'; UPDATE queue_state SET event_count = 1, payload_bytes = (SELECT SUM(length(payload)) FROM events)"));
  r = record_activation_event(*queue_, uuid(50), at, versions, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ActivationResultKind::stored);
  // Sequences 1 and 2 went to the screen events, so 3 shows that the refused attempt used none.
  EXPECT_EQ(r->sequence, 3u);
  EXPECT_EQ(raw().query("SELECT delivery_class FROM events WHERE event_id = '" + uuid(50) + "'"), "system");
  // A different event ID makes no difference once an activation is recorded, and the ID of the
  // first one is kept.
  r = record_activation_event(*queue_, uuid(51), at, versions, kNow);
  EXPECT_EQ(r->kind, ActivationResultKind::already_recorded);
  EXPECT_EQ(*read_queue_state(*queue_)->activation_event_id, uuid(50));
  expect_counters_match_recount();
}

// Tells apart an event that can never be sent, because it fits no batch, from one that only lacks
// room now and may be offered again.
TEST_F(QueueTest, AdmissionLimits) {
  // max_batch_bytes 64: a 51-byte payload fits, 52 bytes can never fit a batch.
  open({.max_events = 10, .max_batch_bytes = 64});
  // A batch of one event adds 13 bytes around the payload: 13 + 51 = 64 just fits, 13 + 52 = 65
  // does not.
  EXPECT_EQ(*admit_event(*queue_, 51), AdmissionResult::fits);
  EXPECT_EQ(*admit_event(*queue_, 52), AdmissionResult::too_large);
  EXPECT_EQ(enqueue(screen_event(1)), EnqueueOutcome::unstorable);
  EXPECT_EQ(stats().last_sequence, 0);

  // Limits belong to the opening and not to the file, so the same file can be reopened with a
  // larger batch size.
  open({.max_events = 10, .max_bytes = 5'000});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(enqueue(screen_event(i)), EnqueueOutcome::stored);
  const QueueStats full = stats();
  EXPECT_EQ(enqueue(screen_event(10), kNow + 5), EnqueueOutcome::over_events);
  // The refusal is an answer: its transaction committed the maintenance time.
  EXPECT_EQ(raw().query_int("SELECT maintenance_high_water FROM queue_state"), static_cast<std::int64_t>(kNow + 5));
  // Ten of ten events are stored, and 5,000 more bytes on top of their payloads exceed max_bytes,
  // so both limits are reported together.
  EXPECT_EQ(*admit_event(*queue_, 5'000), AdmissionResult::over_events_and_bytes);
  // Neither the refused enqueue nor the admission question may change the statistics.
  EXPECT_EQ(stats(), full);
  // Room made: the same event is stored, with the next sequence.
  ASSERT_TRUE(raw().exec("UPDATE events SET batch_id = NULL; DELETE FROM events WHERE event_id = '" + uuid(0) +
                         "'; UPDATE queue_state SET event_count = 9, payload_bytes = (SELECT SUM(length(payload)) FROM events)"));
  EXPECT_EQ(enqueue(screen_event(10)), EnqueueOutcome::stored);
  // Ten events were stored before, so 11 shows that the refusals left no gap in the sequence.
  EXPECT_EQ(stats().last_sequence, 11);

}

TEST_F(QueueTest, MaintenanceTimeAndAgeEviction) {
  open();
  ASSERT_TRUE(raw().exec("UPDATE queue_state SET maintenance_high_water = 2000000"));
  // Maintenance time never runs backwards: a clock that reports 1,000,000 after 2,000,000 gets the
  // stored value back, and only a later time moves it.
  EXPECT_EQ(*advance_maintenance_time(*queue_, 1'000'000), 2'000'000);
  EXPECT_EQ(*advance_maintenance_time(*queue_, 3'000'000), 3'000'000);
  EXPECT_EQ(raw().query_int("SELECT maintenance_high_water FROM queue_state"), 3'000'000);

  for (int i = 0; i < 4; ++i) ASSERT_EQ(enqueue(screen_event(i), 1), EnqueueOutcome::stored);
  // Both batches are blocked at the same moment and differ only in creation time, so both must
  // fall due together.
  const std::int64_t later = block({2, 3}, 1'000, 5);
  const std::int64_t earlier = block({0, 1}, 1'000, 2);
  struct Step {
    std::int64_t time;
    std::int64_t remaining;
  };
  // Due at 1,000 + 604,800,000 = 604,801,000. One millisecond earlier all four events are still
  // there; at that exact time both batches go.
  const Step steps[] = {{604'799'999, 4}, {604'800'999, 4}, {604'801'000, 0}};
  for (const Step& s : steps) {
    ASSERT_TRUE(evict_expired_blocked_batches(*queue_, s.time));
    EXPECT_EQ(stats().event_count, s.remaining) << s.time;
  }
  // The counter counts events, not batches: two batches of two events give 4.
  EXPECT_EQ(stats().quarantine_evictions, 4);
  EXPECT_EQ(raw().query_int("SELECT COUNT(*) FROM batches WHERE batch_id IN (" + std::to_string(earlier) + "," +
                            std::to_string(later) + ")"),
            0);
  expect_counters_match_recount();
  // Seven days after blocking, the next enqueue evicts as part of its own transaction.
  ASSERT_EQ(enqueue(screen_event(10)), EnqueueOutcome::stored);
  block({10}, static_cast<std::int64_t>(kNow));
  ASSERT_EQ(enqueue(screen_event(11), kNow + 7 * kDay), EnqueueOutcome::stored);
  // Event 10 left with its batch, and event 11 was stored in the same call.
  EXPECT_EQ(stats().event_count, 1);
}

// Blocked events may fill only part of the queue, and whole batches are dropped until they fit.
TEST_F(QueueTest, VolumeEvictionCaps) {
  struct Case {
    std::uint32_t max_events;
    std::int64_t blocked_after;  // events left in blocked batches
  };
  // The results follow a cap of a quarter of max_events, rounded down: 1,000 gives 250 and keeps
  // all 6, 10 gives 2 and keeps one batch, 3 gives 0 and keeps none.
  const Case cases[] = {{1'000, 6}, {10, 2}, {3, 0}};
  for (const Case& c : cases) {
    TempDir d;
    path_ = d.file("q.sqlite3");
    raw_.reset();
    open({.max_events = 10'000});
    for (int i = 0; i < 6; ++i) ASSERT_EQ(enqueue(screen_event(i)), EnqueueOutcome::stored);
    block({0, 1}, 10, 1);
    block({2, 3}, 20, 1);
    block({4, 5}, 30, 1);
    // The time 100 is far below seven days, so age cannot cause an eviction here. The cap follows
    // the max_events argument, not the limit the queue was opened with.
    ASSERT_TRUE(evict_blocked_batches(*queue_, 100, c.max_events));
    EXPECT_EQ(stats().blocked_events, c.blocked_after) << c.max_events;
    EXPECT_EQ(stats().quarantine_evictions, 6 - c.blocked_after) << c.max_events;
    expect_counters_match_recount();
    // Closes the queue before d goes out of scope at the end of the pass.
    queue_.reset();
  }
  // 10,000 events gives a cap of 1000, not 2500.
  TempDir d;
  path_ = d.file("q.sqlite3");
  raw_.reset();
  open();
  // Plants 1,002 events of 2 bytes each, hence payload_bytes 2004. The batch blocked first gets 2
  // events and the later one gets 1,000.
  ASSERT_TRUE(raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1002) "
      "INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) "
      "SELECT 'e' || i, 'evt-e' || i, 'custom_event', x'7b7d', 1 FROM n;"
      "UPDATE queue_state SET event_count = 1002, payload_bytes = 2004;"
      "INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at, blocked_at) VALUES "
      "('custom_event', 'blocked', 1, 0, 1, 5), ('custom_event', 'blocked', 1, 0, 1, 6);"
      "UPDATE events SET batch_id = 1 WHERE queue_id <= 2; UPDATE events SET batch_id = 2 WHERE queue_id > 2;"));
  ASSERT_TRUE(evict_blocked_batches(*queue_, 100, 10'000));
  // Dropping the batch blocked first brings 1,002 down to exactly 1,000. Dropping the later one
  // instead would leave 2, so this also checks the order.
  EXPECT_EQ(stats().blocked_events, 1'000);
  EXPECT_EQ(stats().event_count, 1'000);
}

// A selection takes the class of the oldest event among the enabled classes, then gathers events
// of that class alone in queue order, up to the event and byte limits.
TEST_F(QueueTest, BatchSelection) {
  open();
  ASSERT_EQ(enqueue(screen_event(1)), EnqueueOutcome::stored);  // custom_event, oldest
  PendingEvent system = screen_event(2);
  system.kind = EventKind::system;
  system.event_name = "sdk.health";
  PendingEvent activity = screen_event(3);
  activity.kind = EventKind::activity;
  activity.event_name = "app.foreground";
  PendingEvent activity2 = screen_event(4);
  activity2.kind = EventKind::activity;
  activity2.event_name = "app.foreground";
  ASSERT_EQ(enqueue(activity), EnqueueOutcome::stored);
  ASSERT_EQ(enqueue(system), EnqueueOutcome::stored);
  ASSERT_EQ(enqueue(activity2), EnqueueOutcome::stored);

  // The queue IDs are 1 custom_event, 2 activity, 3 system and 4 activity. The second flag
  // switches custom_event off, so ID 2 is the oldest left, and ID 3 is passed over because its
  // class differs.
  BatchSelection s = *select_batch_events(*queue_, {true, false, true}, 500, 1'040'384);
  EXPECT_EQ(s.delivery_class, DeliveryClass::activity);
  EXPECT_EQ(s.queue_ids, (std::vector<std::int64_t>{2, 4}));
  s = *select_batch_events(*queue_, {true, true, true}, 500, 1'040'384);
  EXPECT_EQ(s.delivery_class, DeliveryClass::custom_event);
  s = *select_batch_events(*queue_, {false, false, false}, 500, 1'040'384);
  EXPECT_FALSE(s.delivery_class);
  s = *select_batch_events(*queue_, {true, false, true}, 1, 1'040'384);
  EXPECT_EQ(s.queue_ids, (std::vector<std::int64_t>{2}));

  // 40, 40 and 10 bytes under 100: 13 + 40 = 53, + 41 = 94, + 11 = 105 stops.
  ASSERT_TRUE(raw().exec(
      "DELETE FROM events; INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at) VALUES "
      "('a', 'evt-a', 'system', zeroblob(40), 1), ('b', 'evt-b', 'system', zeroblob(40), 1), "
      "('c', 'evt-c', 'system', zeroblob(10), 1);"));
  s = *select_batch_events(*queue_, {true, true, true}, 500, 100);
  EXPECT_EQ(s.queue_ids.size(), 2u);
  // The first event needs 13 + 40 = 53 bytes and the limit is 52. The class is still reported with
  // an empty list, which differs from having nothing eligible, where no class is set.
  s = *select_batch_events(*queue_, {true, true, true}, 500, 52);
  EXPECT_EQ(s.delivery_class, DeliveryClass::system);
  EXPECT_TRUE(s.queue_ids.empty());
}

// The write-ahead log is emptied by a checkpoint after every 64 committed writes, whatever their
// outcome, and the count then starts again.
TEST_F(QueueTest, CheckpointEvery64CountedCommits) {
  open();
  const std::string wal = path_ + "-wal";
  for (int i = 0; i < 63; ++i) ASSERT_EQ(enqueue(screen_event(i)), EnqueueOutcome::stored);
  // Exactly 63, so opening the queue does not count.
  EXPECT_EQ(queue_->committed_writes(), 63u);
  const auto wal_size = [&] { return testing::read_file(wal).size(); };
  EXPECT_GT(wal_size(), 0u);
  ASSERT_EQ(enqueue(screen_event(63)), EnqueueOutcome::stored);
  EXPECT_EQ(queue_->committed_writes(), 0u);
  // A log of zero bytes shows that the checkpoint truncated the file and did not merely copy its
  // pages back.
  EXPECT_EQ(wal_size(), 0u);
  // A refused event still counts; a checkpoint that cannot complete fails nothing.
  EXPECT_EQ(enqueue(screen_event(0)), EnqueueOutcome::duplicate);
  EXPECT_EQ(queue_->committed_writes(), 1u);
  RawConnection reader(path_);
  // BEGIN alone takes no lock in SQLite; the SELECT starts the read transaction whose snapshot
  // keeps the log from being emptied.
  ASSERT_TRUE(reader.exec("BEGIN; SELECT COUNT(*) FROM events;"));
  for (int i = 100; i < 163; ++i) ASSERT_EQ(enqueue(screen_event(i)), EnqueueOutcome::stored);
  // The duplicate and these 63 make 64. The count returns to 0 although the reader blocked the
  // checkpoint, so it is not attempted again at the very next write.
  EXPECT_EQ(queue_->committed_writes(), 0u);
  // An incomplete checkpoint is reported as false and not as an error; once the reader ends, the
  // same call completes.
  EXPECT_EQ(*checkpoint_event_queue(*queue_), false);
  ASSERT_TRUE(reader.exec("COMMIT"));
  EXPECT_EQ(*checkpoint_event_queue(*queue_), true);
}

}  // namespace
}  // namespace mivo
