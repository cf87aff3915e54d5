#include "mivo/core/events/upload/queue_files_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const QueueBinding kBinding{"ins_0123456789abcdef0123456789abcdef", "gen-1",
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_6"};
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(EventsBackoff, DoublesFrom250MsUpTo30s) {
  const std::uint64_t expected[] = {250, 250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t n = 0; n < 10; ++n) EXPECT_EQ(events_backoff_ms(n), expected[n]) << n;
  EXPECT_EQ(events_backoff_ms(64), 30'000u);
  EXPECT_EQ(events_backoff_ms(65), 30'000u);
  EXPECT_EQ(events_backoff_ms(UINT32_MAX), 30'000u);
}

// A damaged queue file is set aside with its companions, the older generation
// goes, and a fresh queue opens in its place with nothing of the old one.
TEST(QueueQuarantine, SetsDamagedFileAsideAndKeepsOneGeneration) {
  TempDir dir;
  const std::string path = queue_file_path(dir.path());
  write_file(path, std::string(8192, '\x5a'));
  write_file(path + "-wal", "old wal");
  write_file(path + "-shm", "old shm");
  write_file(dir.file("event_queue.sqlite3.corrupt-17"), "older");
  write_file(dir.file("event_queue.sqlite3.corrupt-17-wal"), "older wal");
  write_file(dir.file("event_queue.sqlite3.corrupt-abc"), "older odd name");
  write_file(dir.file("other.sqlite3.corrupt-17"), "not ours");

  QueueResult<EventQueue> broken = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_FALSE(broken);
  ASSERT_EQ(broken.failure().kind, QueueErrorKind::corrupt);

  ASSERT_TRUE(quarantine_corrupt_queue(path, kNow));
  const std::string aside = dir.file("event_queue.sqlite3.corrupt-1700000000000");
  EXPECT_TRUE(read_file(aside) == std::string(8192, '\x5a'));
  // The failed open may have touched the companions; they moved all the same.
  EXPECT_TRUE(file_exists(aside + "-wal"));
  EXPECT_TRUE(file_exists(aside + "-shm"));
  EXPECT_FALSE(file_exists(aside + "-journal"));
  EXPECT_FALSE(file_exists(dir.file("event_queue.sqlite3.corrupt-17")));
  EXPECT_FALSE(file_exists(dir.file("event_queue.sqlite3.corrupt-17-wal")));
  EXPECT_FALSE(file_exists(dir.file("event_queue.sqlite3.corrupt-abc")));
  EXPECT_TRUE(file_exists(dir.file("other.sqlite3.corrupt-17")));
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(file_exists(path + "-wal"));

  QueueResult<EventQueue> fresh = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(queue_read_stats(*fresh)->event_count, 0);

  // The next quarantine replaces this generation.
  fresh = QueueError::of(QueueErrorKind::corrupt);
  ASSERT_TRUE(quarantine_corrupt_queue(path, kNow + 1));
  EXPECT_FALSE(file_exists(aside));
  EXPECT_TRUE(file_exists(aside.substr(0, aside.size() - 1) + "1"));
}

TEST(QueueQuarantine, Failures) {
  TempDir dir;
  EXPECT_FALSE(quarantine_corrupt_queue(dir.path() + "/", kNow));
  EXPECT_FALSE(quarantine_corrupt_queue(dir.path() + "/\xff.sqlite3", kNow));
  EXPECT_FALSE(quarantine_corrupt_queue(dir.path() + "/missing/event_queue.sqlite3", kNow));
  // Nothing to set aside is no failure.
  EXPECT_TRUE(quarantine_corrupt_queue(queue_file_path(dir.path()), kNow));
  // An older generation that cannot be deleted fails before anything moves.
  const std::string path = queue_file_path(dir.path());
  write_file(path, "x");
  ASSERT_EQ(mkdir(dir.file("event_queue.sqlite3.corrupt-1").c_str(), 0700), 0);
  EXPECT_EQ(failure_text(quarantine_corrupt_queue(path, kNow)), "an older quarantined queue file cannot be deleted");
  EXPECT_TRUE(file_exists(path));
}

TEST(QueueQuarantine, DeleteQueueFilesRemovesAllFour) {
  TempDir dir;
  const std::string path = queue_file_path(dir.path());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) write_file(path + suffix, "x");
  write_file(path + ".corrupt-1", "kept");
  delete_queue_files(path);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(file_exists(path + suffix)) << suffix;
  EXPECT_TRUE(file_exists(path + ".corrupt-1"));
  delete_queue_files(path);  // nothing left: no failure
}

}  // namespace
}  // namespace mivo
