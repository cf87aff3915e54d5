/*
 * Drives the writer against real files in a temporary directory, with a fake clock that the tests
 * move by hand, so timestamps and the 60-second summary interval come out exact. The size tests
 * start from a known length and look at what lands in "service.log" and "service.log.1"; the
 * filter tests compare the whole file text after a traced run of the clock. Failures come from
 * real obstacles, such as a directory or a symbolic link in the way, or from wrapped POSIX
 * operations.
 */
#include "internal/logfile/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"

namespace norvale::logfile {
namespace {

namespace fs = std::filesystem;

// 2026-03-03 09:13:59 UTC.
WallTime At(int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 3} + hours{hour} + minutes{minute} + seconds{second};
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/service.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A log file of `size` bytes (sparse: cheap even at 5 MiB).
  void Prefill(const std::string& path, std::int64_t size) {
    // ftruncate stretches the new file with zero bytes; the writer looks at the size alone, never
    // at the content.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static std::int64_t SizeOf(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
  }

  std::string dir_;
  std::string path_;
  FakeClock clock_{At(9, 13, 59)};
};

TEST_F(WriterTest, CreatesPrivateFileAndAppendsWholeLines) {
  auto w = Writer::Open(path_, kLogLimit, clock_);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_EQ((*w)->Write("one\n").value_or(0), 4u);
  ASSERT_EQ((*w)->Write("two\n").value_or(0), 4u);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(Read(path_), "one\ntwo\n");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reopening appends and counts what is already there.
  auto again = Writer::Open(path_, 12, clock_);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Write("3333\n").ok());  // 8 + 5 > 12: rotates first
  EXPECT_EQ(Read(path_ + ".1"), "one\ntwo\n");
  EXPECT_EQ(Read(path_), "3333\n");
}

TEST_F(WriterTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  // The limit is 5,242,880: 5,242,870 + 10 equals it and stays, while + 11 makes 5,242,881 and
  // rotates. A full file plus 1 rotates as well, and an empty file takes its line whatever the
  // length.
  struct Case {
    std::string name;
    std::int64_t existing;
    std::int64_t line;
    bool rotated;
  } cases[] = {
      {.name = "a line that reaches the limit exactly stays", .existing = kLogLimit - 10, .line = 10, .rotated = false},
      {.name = "one byte over rotates", .existing = kLogLimit - 10, .line = 11, .rotated = true},
      {.name = "a full file rotates on any line", .existing = kLogLimit, .line = 1, .rotated = true},
      {.name = "an oversized line goes whole into an empty file", .existing = 0, .line = kLogLimit + 100,
       .rotated = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + ".1");
    Prefill(path_, c.existing);
    auto w = Writer::Open(path_, kLogLimit, clock_);
    ASSERT_TRUE(w.ok());
    // The newline counts toward c.line: 11 gives ten x's and a newline, and 1 gives the newline
    // alone.
    std::string line(static_cast<std::size_t>(c.line - 1), 'x');
    line += '\n';
    auto n = (*w)->Write(line);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, line.size());
    if (c.rotated) {
      EXPECT_EQ(SizeOf(path_ + ".1"), c.existing);
      EXPECT_EQ(SizeOf(path_), c.line);
    } else {
      EXPECT_FALSE(fs::exists(path_ + ".1"));
      EXPECT_EQ(SizeOf(path_), c.existing + c.line);
    }
    EXPECT_FALSE((*w)->Close());
  }
}

TEST_F(WriterTest, OversizedLineIsFollowedByRotation) {
  auto w = Writer::Open(path_, 10, clock_);
  ASSERT_TRUE(w.ok());
  // 17 bytes pass the limit of 10, but the file is empty, so they are written; the next 5 would
  // make 22 and rotate.
  ASSERT_TRUE((*w)->Write("0123456789abcdef\n").ok());
  ASSERT_TRUE((*w)->Write("next\n").ok());
  EXPECT_EQ(Read(path_ + ".1"), "0123456789abcdef\n");
  EXPECT_EQ(Read(path_), "next\n");
}

TEST_F(WriterTest, RotationReplacesOlderCopy) {
  std::ofstream(path_ + ".1") << "ancient\n";
  auto w = Writer::Open(path_, 8, clock_);
  ASSERT_TRUE(w.ok());
  // 6 bytes fit the limit of 8; the 7 of the second line would make 13, and the rename then
  // replaces the older ".1".
  ASSERT_TRUE((*w)->Write("first\n").ok());
  ASSERT_TRUE((*w)->Write("second\n").ok());
  EXPECT_EQ(Read(path_ + ".1"), "first\n");
  EXPECT_EQ(Read(path_), "second\n");
}

TEST_F(WriterTest, FailedRenameTruncatesSoTheLogStartsOver) {
  // A non-empty directory in the way makes the rename fail.
  fs::create_directories(path_ + ".1/keep");
  auto w = Writer::Open(path_, 10, clock_);
  ASSERT_TRUE(w.ok());
  // 9 bytes; the next 4 would make 13, so the writer rotates, fails to rename and opens with
  // truncation.
  ASSERT_TRUE((*w)->Write("12345678\n").ok());
  ASSERT_TRUE((*w)->Write("abc\n").ok());
  EXPECT_EQ(Read(path_), "abc\n");
  EXPECT_TRUE(fs::is_directory(path_ + ".1/keep"));
  ASSERT_TRUE((*w)->Write("defgh\n").ok());  // 4 + 6 fits the limit: no rotation
  EXPECT_EQ(Read(path_), "abc\ndefgh\n");
}

TEST_F(WriterTest, FailedWriteReopensTheFileAtTheNextWrite) {
  LogFileOps ops = LogFileOps::Posix();
  auto posix_write = ops.write;
  auto posix_open = ops.open;
  // Shared pointers, because the lambdas capture by copy and the writer holds its own copies: the
  // counter and the switch stay common to them and the test.
  auto opens = std::make_shared<int>(0);
  auto fail_next = std::make_shared<bool>(false);
  ops.open = [=](const std::string& p, bool t) {
    ++*opens;
    return posix_open(p, t);
  };
  ops.write = [=](int fd, std::string_view text) -> std::pair<std::size_t, Error> {
    // exchange clears the switch, so a single write fails; it reports 0 bytes and leaves the file
    // as it was.
    if (std::exchange(*fail_next, false)) return {0, Error::Sys(EIO, "write service log")};
    return posix_write(fd, text);
  };
  auto w = Writer::Open(path_, kLogLimit, clock_, ops);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("before\n").ok());
  *fail_next = true;
  auto failed = (*w)->Write("lost\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().SysCode(), EIO);
  // The failed write closed the descriptor but did not reopen it; the second open belongs to the
  // next write.
  EXPECT_EQ(*opens, 1);
  ASSERT_TRUE((*w)->Write("after\n").ok());
  EXPECT_EQ(*opens, 2);
  EXPECT_EQ(Read(path_), "before\nafter\n");
}

TEST_F(WriterTest, NoisyLinesAreCountedAndSummarised) {
  // The time inside the line is plain text to the writer; the summary's times come from the clock.
  const std::string noisy = "2026/03/03 09:14:02 masque: dropping proxied packet: no route\n";
  auto w = Writer::Open(path_, kLogLimit, clock_);
  ASSERT_TRUE(w.ok());

  // The first one is summarised at once.
  auto n = (*w)->Write(noisy);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, noisy.size());
  std::string want = "2026/03/03 09:13:59 log filter: 1 \"dropping proxied packet\" lines since 09:13:59\n";
  EXPECT_EQ(Read(path_), want);

  // 500 more within the next 59 s write nothing; plain lines still go through.
  clock_.Advance(3s);  // 09:14:02, the first of them
  // The last of these comes at 09:14:51, 52 s after the summary, so the count grows to 500 and
  // nothing is written.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE((*w)->Write(noisy).ok());
    if (i % 10 == 9) clock_.Advance(1s);  // up to 09:14:52
  }
  ASSERT_TRUE((*w)->Write("plain\n").ok());
  clock_.Advance(6s);  // 09:14:58: 59 s after the summary
  ASSERT_TRUE((*w)->Write(noisy).ok());
  want += "plain\n";
  EXPECT_EQ(Read(path_), want);

  // One more, a minute after the summary, summarises all 502 with the first's time.
  clock_.Advance(1s);  // 09:14:59
  // Exactly 60 s after the summary, which is enough since the check is >=; 500 + 1 + 1 makes 502.
  ASSERT_TRUE((*w)->Write(noisy).ok());
  want += "2026/03/03 09:14:59 log filter: 502 \"dropping proxied packet\" lines since 09:14:02\n";
  EXPECT_EQ(Read(path_), want);
}

TEST_F(WriterTest, FirstSummaryThen500QuietThen501) {
  auto w = Writer::Open(path_, kLogLimit, clock_);
  ASSERT_TRUE(w.ok());
  const std::string noisy = "dropping proxied packet\n";
  ASSERT_TRUE((*w)->Write(noisy).ok());  // summary of 1 at 09:13:59
  clock_.Advance(1s);                    // 09:14:00: the first of the next 500
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE((*w)->Write(noisy).ok());
    // Moves the clock 55 times, to 09:14:55, which is 56 s after the summary and still inside the
    // interval.
    if (i % 9 == 8) clock_.Advance(1s);
  }
  ASSERT_EQ(Read(path_), "2026/03/03 09:13:59 log filter: 1 \"dropping proxied packet\" lines since 09:13:59\n");
  // 61 s after the summary: the line written next is number 501 of the batch that began at
  // 09:14:00.
  clock_.SetWall(At(9, 15, 0));
  ASSERT_TRUE((*w)->Write(noisy).ok());
  EXPECT_EQ(Read(path_),
            "2026/03/03 09:13:59 log filter: 1 \"dropping proxied packet\" lines since 09:13:59\n"
            "2026/03/03 09:15:00 log filter: 501 \"dropping proxied packet\" lines since 09:14:00\n");
}

TEST_F(WriterTest, CloseWritesThePendingSummaryAndRefusesLaterWrites) {
  FakeClock clock(At(9, 13, 30));
  auto w = Writer::Open(path_, kLogLimit, clock);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("dropping proxied packet\n").ok());  // summarised at once
  clock.SetWall(At(9, 14, 2));
  // 32 s after the first summary, so these 41 are held; the next line makes 42.
  for (int i = 0; i < 41; ++i) ASSERT_TRUE((*w)->Write("x dropping proxied packet y\n").ok());
  clock.SetWall(At(9, 15, 0));
  ASSERT_TRUE((*w)->Write("dropping proxied packet\n").ok());  // 90 s after the summary
  ASSERT_TRUE((*w)->Write("dropping proxied packet\n").ok());  // held back
  // Close does not wait for the interval: the one held line is summarised 0 s after the summary
  // before it.
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(Read(path_),
            "2026/03/03 09:13:30 log filter: 1 \"dropping proxied packet\" lines since 09:13:30\n"
            "2026/03/03 09:15:00 log filter: 42 \"dropping proxied packet\" lines since 09:14:02\n"
            "2026/03/03 09:15:00 log filter: 1 \"dropping proxied packet\" lines since 09:15:00\n");

  auto after = (*w)->Write("late\n");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), ErrFileClosed));
  EXPECT_EQ(after.error().text(), "file already closed");
  EXPECT_FALSE((*w)->Close());  // a second close does nothing
  EXPECT_EQ(Read(path_).find("late"), std::string::npos);
}

TEST_F(WriterTest, OpenFailsThroughASymlinkOrMissingFolder) {
  fs::create_symlink(dir_ + "/elsewhere", path_);
  // O_NOFOLLOW refuses the link itself, so its target is not created although the open asks for
  // O_CREAT.
  EXPECT_FALSE(Writer::Open(path_, kLogLimit, clock_).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
  EXPECT_FALSE(Writer::Open(dir_ + "/missing/service.log", kLogLimit, clock_).ok());
}

}  // namespace
}  // namespace norvale::logfile
