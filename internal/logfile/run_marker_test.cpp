/*
 * Takes the marker through its life in a real temporary directory: MarkRunning returns what the
 * last run left and replaces it, and ClearRunning makes the next start look like the first. The
 * fixture's write_ does real atomic writes, while one test passes a writer that fails and still
 * expects the old marker back. The flush test swaps in its own folder sync and log output, which
 * have to be put back before the next case.
 */
#include "internal/logfile/run_marker.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fs/atomic_file.h"

namespace norvale::logfile {
namespace {

namespace fs = std::filesystem;

class RunMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/norvale-marker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write_ = [this](std::string_view name, std::string_view data) {
      return platform::WriteFileAtomic(dir_ + "/" + std::string(name), data, ".state-");
    };
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing marker reads as empty too, so tests that need absence check fs::exists.
  std::string Read() const {
    std::ifstream in(dir_ + "/running");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  DataFileWriter write_;
};

TEST_F(RunMarkerTest, MarkReportsThePreviousRunAndClearEndsIt) {
  auto first = MarkRunning(dir_, "boot-counter:7", write_);
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(first.existed);
  EXPECT_EQ(first.previous, "");
  EXPECT_EQ(Read(), "boot-counter:7");

  auto second = MarkRunning(dir_, "boot-counter:8", write_);
  EXPECT_TRUE(second.existed);
  EXPECT_EQ(second.previous, "boot-counter:7");
  EXPECT_EQ(Read(), "boot-counter:8");

  EXPECT_FALSE(ClearRunning(dir_));
  EXPECT_FALSE(fs::exists(dir_ + "/running"));
  EXPECT_FALSE(ClearRunning(dir_));  // already gone

  auto third = MarkRunning(dir_, "boot-counter:8", write_);
  EXPECT_FALSE(third.existed);
}

TEST_F(RunMarkerTest, FailedWriteStillReportsThePreviousMarker) {
  // The temporary stream is destroyed at the end of the statement, which flushes the text to the
  // file before MarkRunning reads it.
  std::ofstream(dir_ + "/running") << "boot-counter:3";
  auto got = MarkRunning(dir_, "boot-counter:4", [](std::string_view, std::string_view) {
    return Error::New("disk full");
  });
  EXPECT_EQ(got.err.text(), "disk full");
  EXPECT_TRUE(got.existed);
  EXPECT_EQ(got.previous, "boot-counter:3");
}

// The removal is followed by a flush of the data directory; a flush that
// fails is logged and the removal still counts.
TEST_F(RunMarkerTest, ClearFlushesTheFolderAfterTheRemoval) {
  struct Case {
    const char* name;
    Error flush;
    std::size_t lines;
  } cases[] = {
      {.name = "flushed", .flush = Error(), .lines = 0},
      {.name = "flush fails", .flush = Error::Sys(EIO, "sync folder"), .lines = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh marker, since the case before removed it. Writing it before the hook
    // is set keeps any flush by the write out of `flushed`.
    ASSERT_FALSE(MarkRunning(dir_, "boot-counter:7", write_).err);
    std::vector<std::string> flushed;  // the folder, and whether the marker was gone by then
    platform::SetFolderSyncHookForTest([&](const std::string& folder) {
      flushed.push_back(folder + (fs::exists(dir_ + "/running") ? " before removal" : ""));
      return c.flush;
    });
    std::vector<std::string> lines;
    SetLogOutput([&](std::string_view line) { lines.emplace_back(line); }, LogZone::kUtc);
    const Error err = ClearRunning(dir_);
    // Both hooks capture locals of this iteration by reference, so they are taken out before the
    // checks, where a failed ASSERT would return early.
    ResetLogOutput();
    platform::SetFolderSyncHookForTest(nullptr);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(dir_ + "/running"));
    EXPECT_EQ(flushed, std::vector<std::string>{dir_});
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_NE(lines[0].find("run marker: sync folder: "), std::string::npos) << lines[0];
    }
  }
}

TEST_F(RunMarkerTest, ClearReportsRealFailures) {
  fs::create_directories(dir_ + "/running/x");  // a directory cannot be unlinked
  EXPECT_TRUE(ClearRunning(dir_));
}

}  // namespace
}  // namespace norvale::logfile
