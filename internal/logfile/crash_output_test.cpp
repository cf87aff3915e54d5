/*
 * Tests the crash finding at two levels. Lambdas passed as registrars cover the file handling and
 * error results within the test process, while the later tests let a child process install the
 * real registration and then die or exit, so the parent can read what is left in crash.log.
 * Children started by one test share its directory, so a child finds the report of the one before.
 */
#include "internal/logfile/crash_output.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace norvale::logfile {
namespace {

namespace fs = std::filesystem;

class CrashOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::int64_t Size(const std::string& name) const {
    std::error_code ec;
    auto n = fs::file_size(dir_ + "/" + name, ec);
    // -1 sets a missing file apart from an empty one, which gives 0.
    return ec ? -1 : static_cast<std::int64_t>(n);
  }

  std::string dir_;
};

TEST_F(CrashOutputTest, OnlyANonEmptyCrashLogCountsAsACrash) {
  struct Case {
    std::string name;
    std::optional<std::string> crash_log;
    bool crashed;
  } cases[] = {
      {.name = "first start", .crash_log = std::nullopt, .crashed = false},
      {.name = "healthy previous run", .crash_log = "", .crashed = false},
      {.name = "crashed previous run", .crash_log = "fatal error: SIGSEGV\n", .crashed = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so files left by the case before must go first.
    fs::remove(dir_ + "/crash.log");
    fs::remove(dir_ + "/crash.log.1");
    if (c.crash_log) std::ofstream(dir_ + "/crash.log") << *c.crash_log;
    // Stays -1 if the registrar is never called, which the check for >= 0 then catches.
    int registered = -1;
    auto got = CrashOutput(dir_, [&](int fd) {
      registered = fd;
      return Error();
    });
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.crashed, c.crashed);
    EXPECT_GE(registered, 0);
    EXPECT_EQ(Size("crash.log"), 0);
    if (c.crashed) {
      EXPECT_EQ(Read("crash.log.1"), *c.crash_log);
    } else {
      EXPECT_FALSE(fs::exists(dir_ + "/crash.log.1"));
    }
  }
}

TEST_F(CrashOutputTest, RegistrationFailureKeepsTheCrashFinding) {
  std::ofstream(dir_ + "/crash.log") << "old crash\n";
  auto got = CrashOutput(dir_, [](int) { return Error::New("register: refused"); });
  EXPECT_TRUE(got.crashed);
  EXPECT_EQ(got.err.text(), "register: refused");
}

TEST_F(CrashOutputTest, OpenFailureIsReturned) {
  // With no such directory there is no old file to find, and O_CREAT does not make the missing
  // parent.
  auto got = CrashOutput(dir_ + "/missing", [](int) { return Error(); });
  EXPECT_FALSE(got.crashed);
  EXPECT_TRUE(got.err);
}

// Each case runs in a child process that registers the real crash output and
// then dies (or exits) the way the case says.
void RegisterOrExit(const std::string& dir) {
  // Code 42 matches no outcome expected below, so a failed registration cannot pass for the crash
  // under test.
  if (CrashOutput(dir).err) std::_Exit(42);
}

void Segfault() {
  // Reading a page without access rights raises a real SIGSEGV; the volatile access keeps the read
  // from being optimised away.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(43);
  (void)*static_cast<volatile int*>(page);
}

TEST_F(CrashOutputTest, FatalFailuresLeaveANonEmptyCrashLog) {
  // The fast style forks without running the test again from SetUp, so the child writes to the
  // same dir_ that the parent reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        RegisterOrExit(dir_);
        Segfault();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_NE(Read("crash.log").find("SIGSEGV"), std::string::npos) << Read("crash.log");

  EXPECT_EXIT(
      {
        RegisterOrExit(dir_);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(Read("crash.log").find("SIGABRT"), std::string::npos) << Read("crash.log");
  // The second child found the first one's report and moved it to crash.log.1.
  EXPECT_NE(Read("crash.log.1").find("SIGSEGV"), std::string::npos);

  EXPECT_EXIT(
      {
        RegisterOrExit(dir_);
        std::thread([] { throw std::runtime_error("secret document bytes"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string report = Read("crash.log");
  EXPECT_NE(report.find("terminate called"), std::string::npos) << report;
  // The report may say that the process was terminated but must not carry the exception's text.
  EXPECT_EQ(report.find("secret document bytes"), std::string::npos);
}

TEST_F(CrashOutputTest, CleanExitLeavesAnEmptyCrashLog) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        RegisterOrExit(dir_);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Size("crash.log"), 0);
}

}  // namespace
}  // namespace norvale::logfile
