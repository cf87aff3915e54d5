/*
 * Runs the event queue's file recovery against real temporary folders: quarantining a damaged
 * queue, moving companions that lost their queue file, and deleting a queue, plus a table for the
 * retry delay. The file tests lay out a folder by hand, call a recovery function and then inspect
 * the names and bytes left behind. RecordingCalls wraps the system's rename and folder flush, so
 * the order of calls can be checked while the files still really move.
 */
#include "mivo/core/events/upload/queue_files_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "mivo/core/events/queue.h"
#include "mivo/core/events/testing/queue_files.h"

namespace mivo {
namespace {

using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::kBinding;
using testing::kNow;

TEST(EventsBackoff, DoublesFrom250MsUpTo30s) {
  // Counts 0 and 1 both wait 250 ms; from there the delay is 250 * 2^(n-1), so n = 7 gives 16000,
  // and n = 8 would give 32000 but is capped at 30000.
  const std::uint64_t expected[] = {250, 250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t n = 0; n < 10; ++n) EXPECT_EQ(events_backoff_ms(n), expected[n]) << n;
  // At these counts a plain 64-bit shift breaks down: 250 << 63 loses all its bits and becomes 0,
  // and a shift by 64 or more is undefined. The cap must therefore hold without relying on the
  // shifted value.
  EXPECT_EQ(events_backoff_ms(64), 30'000u);
  EXPECT_EQ(events_backoff_ms(65), 30'000u);
  EXPECT_EQ(events_backoff_ms(UINT32_MAX), 30'000u);
}

// A damaged queue file is set aside with its companions, the older generation
// goes, and a fresh queue opens in its place with nothing of the old one.
TEST(QueueQuarantine, SetsDamagedFileAsideAndKeepsOneGeneration) {
  TempDir dir;
  const std::string path = queue_file_path(dir.path());
  // These bytes do not start with the SQLite header, so the open below reports corruption and not
  // some other failure.
  write_file(path, std::string(8192, '\x5a'));
  write_file(path + "-wal", "old wal");
  write_file(path + "-shm", "old shm");
  write_file(dir.file("event_queue.sqlite3.corrupt-17"), "older");
  write_file(dir.file("event_queue.sqlite3.corrupt-17-wal"), "older wal");
  // Whatever follows ".corrupt-" marks an older generation to be deleted, even when it is not a
  // number. The file on the next line has a different stem and must survive.
  write_file(dir.file("event_queue.sqlite3.corrupt-abc"), "older odd name");
  write_file(dir.file("other.sqlite3.corrupt-17"), "not ours");

  QueueResult<EventQueue> broken = open_event_queue(path, kBinding, {}, kNow);
  ASSERT_FALSE(broken);
  ASSERT_EQ(broken.failure().kind, QueueErrorKind::corrupt);

  ASSERT_TRUE(quarantine_corrupt_queue(path, kNow));
  // The time passed in becomes the suffix of the quarantined file, so kNow appears here as
  // 1700000000000.
  const std::string aside = dir.file("event_queue.sqlite3.corrupt-1700000000000");
  EXPECT_TRUE(read_file(aside) == std::string(8192, '\x5a'));
  // The failed open may have touched the companions; they moved all the same.
  EXPECT_TRUE(file_exists(aside + "-wal"));
  EXPECT_TRUE(file_exists(aside + "-shm"));
  // No journal existed beside the damaged file, and its absence neither fails the quarantine nor
  // creates an empty one.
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
  // The assignment above discards the queue that `fresh` held, so the database is closed before
  // its files are renamed. The time is one later to give this generation a name of its own.
  ASSERT_TRUE(quarantine_corrupt_queue(path, kNow + 1));
  EXPECT_FALSE(file_exists(aside));
  // Swapping the final 0 of the old name for 1 gives the suffix 1700000000001, which is kNow + 1.
  EXPECT_TRUE(file_exists(aside.substr(0, aside.size() - 1) + "1"));
}

TEST(QueueQuarantine, Failures) {
  TempDir dir;
  // Three paths that cannot be quarantined: one without a file name, one whose name is not valid
  // UTF-8, and one in a folder that does not exist.
  EXPECT_FALSE(quarantine_corrupt_queue(dir.path() + "/", kNow));
  EXPECT_FALSE(quarantine_corrupt_queue(dir.path() + "/\xff.sqlite3", kNow));
  EXPECT_FALSE(quarantine_corrupt_queue(dir.path() + "/missing/event_queue.sqlite3", kNow));
  // Nothing to set aside is no failure.
  EXPECT_TRUE(quarantine_corrupt_queue(queue_file_path(dir.path()), kNow));
  // An older generation that cannot be deleted fails before anything moves.
  const std::string path = queue_file_path(dir.path());
  write_file(path, "x");
  // A folder bearing a generation's name cannot be unlinked like a file, which forces the deletion
  // to fail. It is empty, so a deletion that also removes empty folders would succeed and defeat
  // this case.
  ASSERT_EQ(mkdir(dir.file("event_queue.sqlite3.corrupt-1").c_str(), 0700), 0);
  EXPECT_EQ(failure_text(quarantine_corrupt_queue(path, kNow)), "an older quarantined queue file cannot be deleted");
  EXPECT_TRUE(file_exists(path));
}

// The system's calls, recorded in order.
struct RecordingCalls {
  std::vector<std::string> log;
  // The callbacks capture `this`, so the recorder must outlive the calls object it hands out and
  // must not move meanwhile.
  QueueFileCalls calls() {
    return {.rename =
                [this](const std::string& from, const std::string& to) {
                  // Only base names are logged, since the temporary folder differs from run to
                  // run. The entry is written before the call is forwarded, so renames of missing
                  // files are recorded too.
                  log.push_back("rename " + from.substr(from.rfind('/') + 1) + " " + to.substr(to.rfind('/') + 1));
                  return system_queue_file_calls().rename(from, to);
                },
            .sync_folder =
                [this](const std::string& folder) {
                  log.push_back("sync");
                  return system_queue_file_calls().sync_folder(folder);
                }};
  }
};

TEST(QueueQuarantine, RenamesAreFollowedByAFolderFlush) {
  TempDir dir;
  const std::string path = queue_file_path(dir.path());
  write_file(path, "damaged");
  write_file(path + "-wal", "log");
  RecordingCalls recorded;
  ASSERT_TRUE(quarantine_corrupt_queue(path, 5, recorded.calls()));
  // Only the queue file and its -wal exist, yet all four renames are tried and the missing two are
  // tolerated. The queue file goes first: if the process stops after that, the companions are
  // orphans, which set_aside_orphaned_companions can still match to the newest generation. One
  // flush at the end covers all the renames.
  const std::vector<std::string> want{
      "rename event_queue.sqlite3 event_queue.sqlite3.corrupt-5",
      "rename event_queue.sqlite3-wal event_queue.sqlite3.corrupt-5-wal",
      "rename event_queue.sqlite3-shm event_queue.sqlite3.corrupt-5-shm",
      "rename event_queue.sqlite3-journal event_queue.sqlite3.corrupt-5-journal",
      "sync",
  };
  EXPECT_EQ(recorded.log, want);
  // A failed flush leaves the files moved and the quarantine done.
  write_file(path, "damaged again");
  QueueFileCalls failing = system_queue_file_calls();
  failing.sync_folder = [](const std::string&) { return EIO; };
  EXPECT_TRUE(quarantine_corrupt_queue(path, 6, failing));
  EXPECT_TRUE(file_exists(path + ".corrupt-6"));
  EXPECT_FALSE(file_exists(path));
}

// Companions beside no queue file join the newest quarantined generation.
TEST(QueueQuarantine, OrphanedCompanionsJoinTheQuarantinedFile) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // files beside the queue path's folder, by suffix of the queue file name
    // Must be listed in sorted order, because the names found in the folder are sorted before the
    // comparison.
    std::vector<std::string> after;
    bool synced;
  };
  // In the third case generation 20 wins: 20 exceeds 3 as a number though not as text,
  // ".corrupt-30-wal" is a companion and no generation, and "x" is not a number. Without any
  // generation, as in the last case, the current time supplies the suffix.
  const Case cases[] = {
      {.name = "queue file present: nothing moves",
       .before = {"", "-wal", ".corrupt-9"},
       .after = {"", "-wal", ".corrupt-9"},
       .synced = false},
      {.name = "nothing there", .before = {}, .after = {}, .synced = false},
      {.name = "log and index beside the newest generation",
       .before = {"-wal", "-shm", ".corrupt-20", ".corrupt-3", ".corrupt-30-wal", ".corrupt-x"},
       .after = {".corrupt-20", ".corrupt-20-shm", ".corrupt-20-wal", ".corrupt-3", ".corrupt-30-wal", ".corrupt-x"},
       .synced = true},
      {.name = "a journal without any generation",
       .before = {"-journal"},
       .after = {".corrupt-" + std::to_string(kNow) + "-journal"},
       .synced = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = queue_file_path(dir.path());
    for (const std::string& suffix : c.before) write_file(path + suffix, suffix);
    RecordingCalls recorded;
    ASSERT_TRUE(set_aside_orphaned_companions(path, kNow, recorded.calls()));
    std::vector<std::string> after;
    // Every name in the folder starts with the queue file name, so cutting that prefix leaves the
    // suffix form used in the table.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      after.push_back(entry.path().filename().string().substr(std::string(kQueueFileName).size()));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
    // A flush counts only as the last call, after the renames it is to make durable; an empty log
    // counts as not synced.
    EXPECT_EQ(!recorded.log.empty() && recorded.log.back() == "sync", c.synced);
  }
  // The moved log keeps its bytes.
  TempDir dir;
  const std::string path = queue_file_path(dir.path());
  write_file(path + "-wal", "frames");
  write_file(path + ".corrupt-4", "damaged");
  ASSERT_TRUE(set_aside_orphaned_companions(path, kNow));
  EXPECT_EQ(read_file(path + ".corrupt-4-wal"), "frames");
}

TEST(QueueQuarantine, DeleteQueueFilesRemovesAllFour) {
  TempDir dir;
  const std::string path = queue_file_path(dir.path());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) write_file(path + suffix, "x");
  // Deleting the live queue must not take the quarantined generation with it, although both share
  // the same name prefix.
  write_file(path + ".corrupt-1", "kept");
  delete_queue_files(path);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(file_exists(path + suffix)) << suffix;
  EXPECT_TRUE(file_exists(path + ".corrupt-1"));
  delete_queue_files(path);  // nothing left: no failure
}

}  // namespace
}  // namespace mivo
