// Engine failures injected through the fault VFS: each storage class with its
// extended code, a store without shared memory, and a failing checkpoint. After
// every failure the rows and counters are as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/fault_vfs.h"
#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::FaultCall;

// The fault VFS is this binary's default.
const bool kInstalled = (testing::fault_vfs_install(), true);

using testing::kBinding;
using testing::kNow;

// Each number gives an event with its own ID, so an enqueue in these tests is never answered as a
// duplicate and has to write.
PendingEvent fault_event(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
  PendingEvent e;
  e.app_version = "2.4.0";
  e.os_version = "10.0.22631";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.event_id = id;
  e.installation_id = kBinding.installation_id;
  e.event_name = "screen.view";
  e.occurred_at = UtcInstant::from_unix_millis(1'700'000'000'000).value();
  return e;
}

// Puts the event rows and stored counters into one string, so a single comparison shows whether a
// failed call left part of its work behind. Its connection uses the fault VFS too, so it is called
// only while no fault is armed.
std::string rows(const std::string& path) {
  testing::RawConnection raw(path);
  return raw.query("SELECT group_concat(queue_id || ':' || event_id || ':' || length(payload), ',') FROM events") +
         "|" + raw.query("SELECT last_sequence || ',' || event_count || ',' || payload_bytes FROM queue_state");
}

// Every case starts from a new file with three committed events, injects one failure either while
// opening or while enqueueing, then checks the reported error and that the file still holds the
// same rows.
TEST(QueueFaults, EachStorageClassWithItsCode) {
  ASSERT_TRUE(kInstalled);
  struct Case {
    const char* what;
    FaultCall call;
    int code;
    bool during_open;  // else during an enqueue
    QueueStorageClass storage_class;
  };
  const Case cases[] = {
      {"open", FaultCall::open, SQLITE_CANTOPEN, true, QueueStorageClass::cannot_open},
      {"read", FaultCall::read, SQLITE_IOERR_READ, true, QueueStorageClass::io_failure},
      {"write full", FaultCall::write, SQLITE_FULL, false, QueueStorageClass::disk_full},
      {"write", FaultCall::write, SQLITE_IOERR_WRITE, false, QueueStorageClass::io_failure},
      {"sync", FaultCall::sync, SQLITE_IOERR_FSYNC, false, QueueStorageClass::io_failure},
      {"lock", FaultCall::lock, SQLITE_IOERR_LOCK, true, QueueStorageClass::io_failure},
      {"shared memory", FaultCall::shm, SQLITE_IOERR_SHMMAP, true, QueueStorageClass::io_failure},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("event_queue.sqlite3");
    {
      // This queue is closed at the end of the block, so the opening below starts without another
      // connection on the file.
      QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
      ASSERT_TRUE(q) << c.what;
      for (int i = 0; i < 3; ++i) ASSERT_EQ(*enqueue_event(*q, fault_event(i), kNow), EnqueueOutcome::stored);
    }
    const std::string before = rows(path);
    QueueError error;
    if (c.during_open) {
      testing::fault_vfs_arm(c.call, 1, c.code);
      QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
      // Disarmed before the assertion, which returns from the test on failure and would leave the
      // fault active for later tests.
      testing::fault_vfs_disarm();
      ASSERT_FALSE(q) << c.what;
      error = q.failure();
    } else {
      QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
      ASSERT_TRUE(q);
      // Armed after the opening has succeeded, so the fault can only hit the enqueue.
      testing::fault_vfs_arm(c.call, 1, c.code);
      QueueResult<EnqueueOutcome> r = enqueue_event(*q, fault_event(10), kNow);
      testing::fault_vfs_disarm();
      ASSERT_FALSE(r) << c.what;
      error = r.failure();
      // The same connection must remain usable after the failure, with counters that match the
      // rows it sees.
      const QueueRecount recount = *recount_queue(*q);
      const QueueStats stats = *queue_read_stats(*q);
      EXPECT_EQ(stats.event_count, recount.events) << c.what;
      EXPECT_EQ(stats.payload_bytes, recount.payload_bytes) << c.what;
    }
    // Without this check an error from some other cause could pass for the injected one.
    EXPECT_TRUE(testing::fault_vfs_fired()) << c.what;
    EXPECT_EQ(error.kind, QueueErrorKind::storage) << c.what;
    EXPECT_EQ(error.storage_class, c.storage_class) << c.what;
    // The low byte of an extended code is the primary code: SQLITE_IOERR_FSYNC is 1034, and 1034 &
    // 0xff is 10, SQLITE_IOERR. Only that part has to match.
    EXPECT_EQ(error.extended_code & 0xff, c.code & 0xff) << c.what << " " << error.extended_code;
    EXPECT_EQ(rows(path), before) << c.what;
  }
}

TEST(QueueFaults, WithoutSharedMemoryTheLogCannotBeUsed) {
  testing::TempDir dir;
  const std::string path = dir.file("event_queue.sqlite3");
  testing::fault_vfs_set_no_shm(true);
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  // Switched back before the assertion so that later tests have shared memory again.
  testing::fault_vfs_set_no_shm(false);
  ASSERT_FALSE(q);
  // The code is 0 because SQLite reports no error when it cannot switch to WAL; it just keeps the
  // former journal mode, and the queue has to notice that itself.
  EXPECT_EQ(q.failure(), QueueError::storage(QueueStorageClass::other_failure, 0));
}

TEST(QueueFaults, FailingCheckpointDoesNotFailItsTrigger) {
  testing::TempDir dir;
  const std::string path = dir.file("event_queue.sqlite3");
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(q);
  // One write short of the 64 that trigger a checkpoint, so the next enqueue runs into the fault.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(*enqueue_event(*q, fault_event(i), kNow), EnqueueOutcome::stored);
  testing::fault_vfs_arm(FaultCall::truncate, 1, SQLITE_IOERR_TRUNCATE);
  QueueResult<EnqueueOutcome> r = enqueue_event(*q, fault_event(63), kNow);
  testing::fault_vfs_disarm();
  EXPECT_TRUE(testing::fault_vfs_fired());
  // The event was committed before the checkpoint began, so reporting an error would make the
  // caller believe it was not stored.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, EnqueueOutcome::stored);
  // The count is reset even after a failed checkpoint, so the next attempt comes 64 writes later.
  EXPECT_EQ(q->committed_writes(), 0u);
  EXPECT_EQ(queue_read_stats(*q)->event_count, 64);
}

}  // namespace
}  // namespace mivo
