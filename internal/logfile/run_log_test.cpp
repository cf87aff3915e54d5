/*
 * Drives the process-wide logger through a real Writer on a temporary file, with a fake clock
 * giving both the line times and the close limit. One test reads back what a normal close leaves;
 * the other blocks the close to show that CloseRunLog gives up on time while its task goes on to
 * finish.
 */
#include "internal/logfile/run_log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"

namespace norvale::logfile {
namespace {

namespace fs = std::filesystem;

WallTime At(int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 3} + hours{hour} + minutes{minute} + seconds{second};
}

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-runlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/service.log";
    SetLogClock(&clock_);
  }
  void TearDown() override {
    // The logger is process-wide and outlives the fixture, so its output and clock are reset
    // before clock_ and the directory go away.
    ResetLogOutput();
    SetLogClock(nullptr);
    fs::remove_all(dir_);
  }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string path_;
  FakeClock clock_{At(9, 15, 0)};
};

TEST_F(RunLogTest, LogsTheFinalErrorAndClosesWithTheSummary) {
  auto w = Writer::Open(path_, kLogLimit, clock_);
  ASSERT_TRUE(w.ok());
  UseRunLog(*w);
  LogLine("startup: service data ready in 15ms");
  LogLine("masque: dropping proxied packet");
  LogLine("masque: dropping proxied packet");

  EXPECT_TRUE(CloseRunLog(*w, Error::New("controller: tunnel cleanup incomplete"), clock_));
  // Neither dropped-packet line appears itself: each is counted in a summary of 1, and the second
  // summary follows the final error because closing writes what is pending.
  EXPECT_EQ(Read(),
            "2026/03/03 09:15:00 startup: service data ready in 15ms\n"
            "2026/03/03 09:15:00 log filter: 1 \"dropping proxied packet\" lines since 09:15:00\n"
            "2026/03/03 09:15:00 controller: tunnel cleanup incomplete\n"
            "2026/03/03 09:15:00 log filter: 1 \"dropping proxied packet\" lines since 09:15:00\n");

  // The logger is back on standard error: nothing more reaches the file.
  LogLine("after the close");
  EXPECT_EQ(Read().find("after the close"), std::string::npos);
}

TEST_F(RunLogTest, BlockingCloseIsAbandonedAfterOneSecond) {
  auto release = std::make_shared<Event>();
  auto closed = std::make_shared<Event>();
  LogFileOps ops = LogFileOps::Posix();
  auto posix_close = ops.close;
  // Capturing by value gives the callback its own share of both events, which it still uses after
  // CloseRunLog has returned.
  ops.close = [=](int fd) {
    release->Wait(Context::Background());
    Error err = posix_close(fd);
    closed->Set();
    return err;
  };
  auto w = Writer::Open(path_, kLogLimit, clock_, ops);
  ASSERT_TRUE(w.ok());
  UseRunLog(*w);

  std::optional<bool> finished;
  std::thread closer([&] { finished = CloseRunLog(*w, Error(), clock_); });
  // The timed wait must be registered before the clock moves, or the advances would not count
  // towards it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(999ms);
  EXPECT_FALSE(closed->IsSet());
  // 999 ms + 1 ms reaches the limit of one second.
  clock_.Advance(1ms);
  closer.join();
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(*finished);

  // The abandoned close still completes on its own task.
  release->Set();
  ASSERT_TRUE(closed->Wait(Context::Background()));
  EXPECT_TRUE(Is((*w)->Write("late\n").error(), ErrFileClosed));
}

}  // namespace
}  // namespace norvale::logfile
