// The shared rules for tests that depend on the machine: a missing
// prerequisite skips, or fails in CI; a staged program is reachable by another
// user wherever the original sits, and is gone afterwards.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/runner/prerequisite.h"
#include "testing/runner/staged_program.h"

namespace norvale::testing {
namespace {

namespace fs = std::filesystem;

void NeedsAThing(bool present) {
  NORVALE_REQUIRE(present, "the thing is " << "missing");
}

// Sets $CI for its lifetime and puts back what was there.
class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      ::setenv("CI", value, 1);
    } else {
      ::unsetenv("CI");
    }
  }
  ~ScopedCi() {
    if (old_) {
      ::setenv("CI", old_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Prerequisite, SkipsOutsideCiAndFailsInIt) {
  using Type = ::testing::TestPartResult::Type;
  struct Case {
    const char* name;
    const char* ci;  // nullptr: unset
    bool present;
    std::optional<Type> want;  // nothing: the test goes on
  };
  const Case cases[] = {
      {.name = "present, no CI", .ci = nullptr, .present = true, .want = std::nullopt},
      {.name = "present, CI", .ci = "true", .present = true, .want = std::nullopt},
      {.name = "missing, no CI", .ci = nullptr, .present = false, .want = Type::kSkip},
      {.name = "missing, CI=false", .ci = "false", .present = false, .want = Type::kSkip},
      {.name = "missing, CI empty", .ci = "", .present = false, .want = Type::kSkip},
      {.name = "missing, CI=true", .ci = "true", .present = false, .want = Type::kFatalFailure},
      {.name = "missing, CI=1", .ci = "1", .present = false, .want = Type::kFatalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::TestPartResultArray results;
    {
      const ScopedCi ci(c.ci);
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      NeedsAThing(c.present);
    }
    if (!c.want) {
      EXPECT_EQ(results.size(), 0);
      continue;
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), *c.want);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("the thing is missing"), std::string::npos)
        << results.GetTestPartResult(0).message();
  }
}

int RunAs(uid_t uid, const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(120);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A program in a folder only root may enter, as a build tree under a root
// home: another user cannot start it there, but can start its staged copy,
// which finds what was staged beside it.
TEST(StagedProgram, ReachableByAnotherUserAndRemovedAfterwards) {
  NORVALE_REQUIRE_ROOT("starts a program as another user: needs root");
  char tmpl[] = "/tmp/norvale-closed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path closed = tmpl;  // 0700, as mkdtemp makes it
  const fs::path tree = closed / "build";
  fs::create_directories(tree / "data");
  std::ofstream(tree / "data" / "asset") << "beside\n";
  ::chmod((tree / "data" / "asset").c_str(), 0600);
  const fs::path program = tree / "program";
  // Succeeds only when the file staged beside it is readable.
  std::ofstream(program) << "#!/bin/sh\nexec /bin/grep -q beside \"$(dirname \"$0\")/data/asset\"\n";
  ::chmod(program.c_str(), 0700);
  constexpr uid_t kNobody = 65534;
  EXPECT_NE(RunAs(kNobody, program.string()), 0) << "the closed folder let another user in";

  std::string staged_dir;
  {
    const StagedProgram staged(program.string(), {(tree / "data").string()});
    ASSERT_TRUE(staged.ok()) << staged.error();
    staged_dir = staged.dir();
    EXPECT_EQ(fs::path(staged.path()).parent_path(), fs::path(staged.dir()));
    EXPECT_EQ(fs::path(staged.path()).filename(), "program");
    EXPECT_EQ(RunAs(kNobody, staged.path()), 0);
  }
  EXPECT_FALSE(fs::exists(staged_dir));
  fs::remove_all(closed);
}

TEST(StagedProgram, SaysWhatCouldNotBeStaged) {
  const StagedProgram missing("/nonexistent/program");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos) << missing.error();
  const StagedProgram beside("/bin/sh", {"/nonexistent/data"});
  EXPECT_FALSE(beside.ok());
  EXPECT_NE(beside.error().find("/nonexistent/data"), std::string::npos) << beside.error();
}

}  // namespace
}  // namespace norvale::testing
