/*
 * Runs remove_queue_files on real files in a fresh temporary directory, passed as an open
 * descriptor. The removal test compares the whole set of names left behind, so a missed file and
 * one removed too many both show. The failure tests put a directory where a companion file would
 * be, and the retry test records the waits instead of sleeping.
 */
#include "mivo/windows/queue_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <set>
#include <vector>
#include <string>

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

class QueueFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/queue_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    fs::remove_all(dir_);
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  int fd_ = -1;
};

TEST_F(QueueFilesTest, RemovesQueueAndDamagedCopiesOnly) {
  const std::string p = "event_queue.sqlite3";
  // No -shm file is made, so an absent companion is covered too. After .corrupt- the name needs
  // digits: 17 goes, with its -wal, while x and the empty ending stay. The last name holds the
  // byte 0xff, which is not UTF-8, so it stays as well.
  for (const std::string& n : {p, p + "-wal", p + "-journal", p + ".corrupt-17", p + ".corrupt-17-wal",
                               p + ".corrupt-x", p + ".corrupt-", std::string("installation_identity"),
                               p + ".corrupt-5\xff"}) {
    touch(n);
  }
  ASSERT_TRUE(remove_queue_files(fd_, p).ok());
  EXPECT_EQ(names(), (std::set<std::string>{p + ".corrupt-x", p + ".corrupt-", "installation_identity",
                                            p + ".corrupt-5\xff"}));
  // Nothing left to remove is no failure.
  EXPECT_TRUE(remove_queue_files(fd_, p).ok());
}

TEST_F(QueueFilesTest, ReportsFailure) {
  const std::string p = "event_queue.sqlite3";
  fs::create_directory(dir_ / (p + "-shm"));  // unlink of a directory fails
  const auto removed = remove_queue_files(fd_, p);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.failure().kind, StoreErrorKind::io);
  EXPECT_NE(removed.failure().io_code, 0);
}

TEST_F(QueueFilesTest, RetryRule) {
  const std::string p = "event_queue.sqlite3";
  fs::create_directory(dir_ / (p + "-wal"));  // unlinkat fails with EISDIR every time
  std::vector<std::chrono::milliseconds> waits;
  // The database file itself is absent, and its ENOENT is not retried under this rule, so the
  // recorded waits all belong to the -wal directory.
  const RetryPolicy policy{.is_retryable = [](int e) { return e == EISDIR; },
                           .sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); }};
  const auto removed = remove_queue_files(fd_, p, policy);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.failure().io_code, EISDIR);
  // Nine retries, the n-th after n x 25 ms.
  ASSERT_EQ(waits.size(), 9U);
  for (std::size_t n = 1; n <= waits.size(); ++n) EXPECT_EQ(waits[n - 1], std::chrono::milliseconds(25 * n));
  // An error the rule does not retry stops at once.
  waits.clear();
  // The directory is still there and the recording sleep is reused, so an empty list proves that
  // the failure came back without a retry.
  EXPECT_FALSE(remove_queue_files(fd_, p, {.is_retryable = [](int) { return false; }, .sleep = policy.sleep}).ok());
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace mivo::windows
