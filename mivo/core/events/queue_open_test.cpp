/*
 * Checks which files the queue accepts, creates, repairs or refuses when it opens, and how errors
 * are reported. Each test prepares a file in its own temporary directory, opens it through
 * open_event_queue, and inspects the result through the queue's readers or a plain SQLite
 * connection. Two rules run through the tests: a refused file keeps its bytes, and an accepted one
 * has its counters recounted and its leases released before use. The remaining tests pin the
 * schema text, the strict reading of stored values, the mapping of SQLite codes and the behaviour
 * under a foreign lock.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <string>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/schema.h"
#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::RawConnection;
using testing::TempDir;

using testing::kBinding;
using testing::kNow;

// Gives 64 lower-case digits, high half of each byte first: 0x4b becomes "4b".
std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Pins the schema script byte for byte. An opened file must have the same schema text, down to a
// single blank, so a change to the script would turn queue files already on disk into unknown
// ones.
TEST(QueueSchema, GoldenScriptAndReferenceRows) {
  EXPECT_EQ(kQueueSchemaScript.size(), 2'232u);
  EXPECT_EQ(sha256_hex(kQueueSchemaScript), "640bbd404fc2a72df693f893c47db3b8b72b3ea3b54d0f920ae920a8aa9602e9");
  QueueResult<std::vector<SchemaRow>> rows = build_reference_schema();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 12u);
  int tables = 0, indexes = 0, automatic = 0;
  for (const SchemaRow& r : *rows) {
    if (r.type == "table") ++tables;
    // SQLite stores no SQL text for the indexes it creates itself for UNIQUE and PRIMARY KEY
    // constraints, which is how the two kinds are told apart. 5 + 3 + 4 gives the 12 rows.
    if (r.type == "index" && r.sql) ++indexes;
    if (r.type == "index" && !r.sql) ++automatic;
  }
  EXPECT_EQ(tables, 5);  // four and sqlite_sequence
  EXPECT_EQ(indexes, 3);
  EXPECT_EQ(automatic, 4);
}

TEST(QueueOpen, CreatesAPrivateVerifiedFile) {
  TempDir dir;
  const std::string path = dir.file("event_queue.sqlite3");
  {
    // Closed at the end of the block, so the checks below see what a finished opening leaves on
    // disk.
    QueueResult<EventQueue> queue = open_event_queue(path, kBinding, {}, kNow);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->discarded_events(), 0u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask removes the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawConnection raw(path);
  EXPECT_EQ(raw.query_int("PRAGMA application_id"), kQueueApplicationId);
  EXPECT_EQ(raw.query_int("PRAGMA user_version"), 1);
  // WAL mode is recorded in the database file, so a new connection finds it without setting it.
  EXPECT_EQ(raw.query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.query("SELECT installation_id FROM queue_state"), kBinding.installation_id);
  // A second opening verifies the file as it stands.
  QueueResult<EventQueue> again = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(again);
}

// Arguments are checked before the file is touched: a refused binding or limit must not even
// create it. Both ends of each range belong to the range.
TEST(QueueOpen, BindingAndLimitsAtTheirBoundsNeverTouchTheFile) {
  TempDir dir;
  const std::string path = dir.file("q.sqlite3");
  struct Case {
    QueueBinding binding;
    QueueLimits limits;
    std::string_view message;  // empty: accepted
  };
  // Each copy breaks one rule. 32 bytes make 43 base64 characters without padding, so 42 and 44
  // are wrong lengths, while + and / belong to the standard alphabet and not to base64url.
  QueueBinding b42 = kBinding, b44 = kBinding, plus = kBinding, slash = kBinding, blank = kBinding, long_gen = kBinding,
               empty_id = kBinding;
  b42.key_thumbprint.pop_back();
  b44.key_thumbprint += "A";
  plus.key_thumbprint[0] = '+';
  slash.key_thumbprint[0] = '/';
  blank.bootstrap_generation = " gen";
  long_gen.bootstrap_generation = std::string(129, 'g');
  empty_id.installation_id = "";
  const Case cases[] = {
      {b42, {}, "queue binding key thumbprint must be 43 base64url characters"},
      {b44, {}, "queue binding key thumbprint must be 43 base64url characters"},
      {plus, {}, "queue binding key thumbprint must be 43 base64url characters"},
      {slash, {}, "queue binding key thumbprint must be 43 base64url characters"},
      {blank, {}, "queue binding generation must be clean UTF-8 within 1..128 bytes"},
      {long_gen, {}, "queue binding generation must be clean UTF-8 within 1..128 bytes"},
      {kBinding, {.max_events = 0}, "max_events must be 1..10,000"},
      {kBinding, {.max_events = 10'001}, "max_events must be 1..10,000"},
      {kBinding, {.max_bytes = 0}, "max_bytes must be 1 byte..32 MiB"},
      {kBinding, {.max_bytes = 33'554'433}, "max_bytes must be 1 byte..32 MiB"},
      {kBinding, {.max_batch_events = 0}, "max_batch_events must be 1..500"},
      {kBinding, {.max_batch_events = 501}, "max_batch_events must be 1..500"},
      {kBinding, {.max_batch_bytes = 63}, "max_batch_bytes must be 64 bytes..1016 KiB"},
      {kBinding, {.max_batch_bytes = 1'040'385}, "max_batch_bytes must be 64 bytes..1016 KiB"},
  };
  for (const Case& c : cases) {
    QueueResult<EventQueue> q = open_event_queue(path, c.binding, c.limits, kNow);
    ASSERT_FALSE(q) << c.message;
    EXPECT_EQ(q.failure().kind, QueueErrorKind::invalid);
    EXPECT_EQ(q.failure().message.text(), c.message);
    // Holds for every case because the path is shared and no case before this point may create the
    // file.
    EXPECT_FALSE(testing::file_exists(path));
  }
  // 33,554,432 is 32 * 1,048,576 and 1,040,384 is 1016 * 1024; the cases above refuse one more
  // than each.
  const QueueLimits upper{.max_events = 10'000, .max_bytes = 33'554'432, .max_batch_events = 500,
                          .max_batch_bytes = 1'040'384};
  EXPECT_TRUE(open_event_queue(path, empty_id, upper, kNow));
  // Opens the file created just above, so the smallest limits are also accepted on an existing
  // queue.
  const QueueLimits lower{.max_events = 1, .max_bytes = 1, .max_batch_events = 1, .max_batch_bytes = 64};
  EXPECT_TRUE(open_event_queue(path, empty_id, lower, kNow));
}

// A file is taken for a queue only if its version, application ID and schema text all fit.
// Anything else is refused with its bytes unchanged, as it may belong to another program.
TEST(QueueOpen, FilesThatAreNotQueues) {
  const std::string script(kQueueSchemaScript);
  std::string extra_blank = script;
  // One more blank of indentation leaves the meaning of the SQL as it was and changes only the
  // stored text, so a refusal shows that the text itself is compared.
  extra_blank.replace(extra_blank.find("    installation_id TEXT"), 4, "     ");
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture; the two scripts are passed to each
    // of them instead.
    void (*make)(const std::string& path, const std::string& script, const std::string& extra);
    QueueErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"not SQLite", [](const std::string& p, const std::string&, const std::string&) { testing::write_file(p, std::string(4096, 'x')); },
       QueueErrorKind::corrupt, "SQLite reports a damaged database file"},
      {"user_version 2", [](const std::string& p, const std::string&, const std::string&) { testing::make_database(p, 2, 0, "CREATE TABLE t (x);"); },
       QueueErrorKind::newer_schema, ""},
      {"application_id 0 under user_version 1", [](const std::string& p, const std::string& s, const std::string&) { testing::make_database(p, 1, 0, s); },
       QueueErrorKind::corrupt, "the file is not an event queue database of a known schema"},
      {"a table under user_version 0", [](const std::string& p, const std::string&, const std::string&) { testing::make_database(p, 0, 0, "CREATE TABLE t (x);"); },
       QueueErrorKind::corrupt, "the file is not an event queue database of a known schema"},
      {"one extra blank", [](const std::string& p, const std::string&, const std::string& e) { testing::make_database(p, 1, kQueueApplicationId, e); },
       QueueErrorKind::corrupt, "the file is not an event queue database of a known schema"},
      {"negative user_version", [](const std::string& p, const std::string& s, const std::string&) { testing::make_database(p, -1, kQueueApplicationId, s); },
       QueueErrorKind::corrupt, "the file is not an event queue database of a known schema"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("q.sqlite3");
    c.make(path, script, extra_blank);
    const std::string before = testing::read_file(path);
    QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
    ASSERT_FALSE(q) << c.what;
    EXPECT_EQ(q.failure().kind, c.kind) << c.what;
    EXPECT_EQ(q.failure().message.text(), c.message) << c.what;
    if (c.kind == QueueErrorKind::newer_schema) {
      // Version 2 is reported even though that file has application ID 0 and a foreign table, so a
      // newer version is recognised before the other marks are compared.
      EXPECT_EQ(q.failure().user_version, 2);
    }
    EXPECT_EQ(testing::read_file(path), before) << c.what;
  }
}

TEST(QueueOpen, EmptyAndDamagedQueueFiles) {
  TempDir dir;
  const std::string path = dir.file("q.sqlite3");
  testing::write_file(path, "");
  // An empty file counts as a new queue. The temporary queue closes at the end of this statement,
  // before its bytes are read.
  ASSERT_TRUE(open_event_queue(path, kBinding, {}, kNow));
  const std::string good = testing::read_file(path);
  // At least four pages of 4,096 bytes, so the damage below hits pages that exist.
  ASSERT_GE(good.size(), 4096u * 4);

  // A broken b-tree page: a page of the file overwritten with noise.
  std::string broken = good;
  // Bytes 8,192 to 12,287 are the third page. The header on the first page stays valid, so the
  // damage shows only when the contents are verified.
  for (std::size_t i = 4096 * 2; i < 4096 * 3; ++i) broken[i] = static_cast<char>(i * 7);
  testing::write_file(path, broken);
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.failure().kind, QueueErrorKind::corrupt);
  EXPECT_EQ(testing::read_file(path), broken);

  // A truncated file.
  testing::write_file(path, good.substr(0, 4096 * 2));
  q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.failure().kind, QueueErrorKind::corrupt);
  EXPECT_EQ(testing::read_file(path).size(), 4096u * 2);
}

TEST(QueueOpen, RejectedFileKeepsItsBytesWithAPlantedLog) {
  TempDir dir;
  const std::string path = dir.file("q.sqlite3");
  // A foreign database in WAL mode whose log still holds a committed change.
  {
    RawConnection raw(path);
    ASSERT_TRUE(raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); PRAGMA user_version = 7;"));
    // Moves the table and version 7 into the main file, so that only the later insert is left to
    // the log.
    ASSERT_TRUE(raw.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    // SQLite normally copies the log back and deletes it when the last connection closes; this
    // option keeps it for the test.
    sqlite3_db_config(raw.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_TRUE(raw.exec("INSERT INTO t VALUES (1);"));
  }
  ASSERT_TRUE(testing::file_exists(path + "-wal"));
  const std::string before = testing::read_file(path);
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.failure().kind, QueueErrorKind::newer_schema);
  EXPECT_EQ(q.failure().user_version, 7);
  // Opening may read the version but must not copy the planted log into a file it refuses.
  EXPECT_EQ(testing::read_file(path), before);
}

// The binding decides whether stored events may still be sent. With the same binding an opening
// only repairs counters and leases; with another one it discards the events and batches.
TEST(QueueOpen, ReopeningWithAnotherBindingEmptiesTheQueue) {
  TempDir dir;
  const std::string path = dir.file("q.sqlite3");
  ASSERT_TRUE(open_event_queue(path, kBinding, {}, kNow));
  {
    RawConnection raw(path);
    // Two events of 2 bytes, one of them in a leased batch, and a wrong event_count of 7. The
    // recount must find 2 events and 2 * 2 = 4 bytes.
    ASSERT_TRUE(raw.exec(
        "INSERT INTO batches (delivery_class, state, attempts, next_attempt_at, created_at, claim_token, lease_until) "
        "VALUES ('system', 'pending', 0, 0, 1, 5, 99);"
        "INSERT INTO events (event_id, idempotency_key, delivery_class, payload, enqueued_at, batch_id) "
        "VALUES ('a', 'evt-a', 'system', x'7b7d', 1, 1), ('b', 'evt-b', 'system', x'7b7d', 1, NULL);"
        "UPDATE queue_state SET event_count = 7;"));
  }
  // Same binding: counters recounted, the lease released, nothing discarded.
  QueueResult<EventQueue> same = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->discarded_events(), 0u);
  EXPECT_EQ(same->leases_released(), 1u);
  QueueResult<QueueStats> stats = queue_read_stats(*same);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->event_count, 2);
  EXPECT_EQ(stats->payload_bytes, 4);

  QueueBinding other = kBinding;
  // One differing field is enough; the installation ID and thumbprint stay the same.
  other.bootstrap_generation = "gen-2";
  QueueResult<EventQueue> moved = open_event_queue(path, other, {}, kNow);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->discarded_events(), 2u);
  stats = queue_read_stats(*moved);
  EXPECT_EQ(stats->event_count, 0);
  RawConnection raw(path);
  EXPECT_EQ(raw.query_int("SELECT COUNT(*) FROM batches"), 0);
  // AUTOINCREMENT keeps its record: identities are never given again.
  EXPECT_EQ(raw.query_int("SELECT seq FROM sqlite_sequence WHERE name = 'events'"), 2);
}

// The readers check stored values even after the opening verified the file, and report bad ones as
// corruption instead of passing them on.
TEST(QueueOpen, StrictReads) {
  struct Case {
    const char* what;
    std::string plant;
    std::string_view message;
  };
  const Case cases[] = {
      {"negative evictions", "UPDATE queue_state SET quarantine_evictions = -1", "a stored number is negative"},
      {"invalid UTF-8 activation ID", "UPDATE queue_state SET activation_event_id = CAST(x'ff' AS TEXT)",
       "stored data breaks the queue schema"},
      {"deleted state row", "DELETE FROM queue_state", "stored data breaks the queue schema"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("q.sqlite3");
    // Opened before the damage is planted, so that the reader meets it and not the verification at
    // opening.
    QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
    ASSERT_TRUE(q);
    RawConnection raw(path);
    ASSERT_TRUE(raw.exec("PRAGMA ignore_check_constraints = ON; " + c.plant + ";")) << raw.error();
    QueueResult<QueueState> state = read_queue_state(*q);
    ASSERT_FALSE(state) << c.what;
    EXPECT_EQ(state.failure().kind, QueueErrorKind::corrupt) << c.what;
    EXPECT_EQ(state.failure().message.text(), c.message) << c.what;
  }
}

// The error kind and storage class follow from the primary code, the low byte:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. A storage error still carries the
// full code for diagnosis.
TEST(QueueErrors, MapsPrimaryCodesAndKeepsTheExtendedOne) {
  struct Case {
    int code;
    QueueErrorKind kind;
    QueueStorageClass storage_class;
  };
  const Case cases[] = {
      {SQLITE_BUSY_SNAPSHOT, QueueErrorKind::storage, QueueStorageClass::database_busy},
      {SQLITE_LOCKED, QueueErrorKind::storage, QueueStorageClass::database_busy},
      {SQLITE_FULL, QueueErrorKind::storage, QueueStorageClass::disk_full},
      {SQLITE_IOERR_FSYNC, QueueErrorKind::storage, QueueStorageClass::io_failure},
      {SQLITE_READONLY_DBMOVED, QueueErrorKind::storage, QueueStorageClass::read_only},
      {SQLITE_PERM, QueueErrorKind::storage, QueueStorageClass::cannot_open},
      {SQLITE_CANTOPEN_ISDIR, QueueErrorKind::storage, QueueStorageClass::cannot_open},
      {SQLITE_CONSTRAINT_CHECK, QueueErrorKind::storage, QueueStorageClass::other_failure},
      {SQLITE_CORRUPT_INDEX, QueueErrorKind::corrupt, QueueStorageClass::other_failure},
      {SQLITE_NOTADB, QueueErrorKind::corrupt, QueueStorageClass::other_failure},
  };
  for (const Case& c : cases) {
    const QueueError e = map_queue_error(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    // The class is compared for storage errors alone, so its value in the two corruption rows has
    // no effect.
    if (e.kind == QueueErrorKind::storage) {
      EXPECT_EQ(e.storage_class, c.storage_class) << c.code;
      EXPECT_EQ(e.extended_code, c.code);
    } else {
      EXPECT_EQ(e.message.text(), "SQLite reports a damaged database file");
    }
  }
}

TEST(QueueOpen, BusyAgainstASecondConnectionHoldingTheLock) {
  TempDir dir;
  const std::string path = dir.file("q.sqlite3");
  QueueResult<EventQueue> q = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(q);
  RawConnection raw(path);
  raw.exec("PRAGMA busy_timeout = 0");
  // Takes the write lock at once, without writing anything, so the queue's own write cannot begin.
  ASSERT_TRUE(raw.exec("BEGIN IMMEDIATE"));
  QueueResult<std::uint64_t> floor = raise_sequence_floor(*q, 5);
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.failure().kind, QueueErrorKind::storage);
  EXPECT_EQ(floor.failure().storage_class, QueueStorageClass::database_busy);
  EXPECT_EQ(floor.failure().extended_code, SQLITE_BUSY);
  ASSERT_TRUE(raw.exec("ROLLBACK"));
  // The same queue works as soon as the lock is gone, so a busy failure leaves no transaction open
  // on its connection.
  EXPECT_EQ(*raise_sequence_floor(*q, 5), 5u);
}

}  // namespace
}  // namespace mivo
