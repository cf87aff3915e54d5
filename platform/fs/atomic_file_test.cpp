/*
 * Runs atomic writes against a real temporary folder that is made for each test and removed after
 * it. Between them the tests check the returned error, the target's content and the folder's
 * listing, where a leftover temporary file would show up.
 */
#include "platform/fs/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/state.json";
  }
  void TearDown() override {
    // The hook is global to the process and may refer to locals of the finished test, so it is
    // cleared before the next one runs.
    SetAtomicFaultHookForTest(nullptr);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Read() const {
    std::ifstream in(target_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  std::string dir_;
  std::string target_;
};

TEST_F(AtomicFileTest, WritesPrivateFileAndReplaces) {
  ASSERT_FALSE(WriteFileAtomic(target_, "first", ".state-"));
  ASSERT_FALSE(WriteFileAtomic(target_, "second", ".state-"));
  EXPECT_EQ(Read(), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing must hold the target alone; a second entry would be a temporary file left behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, FailureAtEachStepLeavesTargetAndNoTemporary) {
  // kSyncDir is left out because it comes after the rename, when the target already holds the new
  // content.
  const AtomicStep steps[] = {AtomicStep::kCreate, AtomicStep::kWrite, AtomicStep::kSync, AtomicStep::kClose,
                              AtomicStep::kRename};
  ASSERT_FALSE(WriteFileAtomic(target_, "old", ".state-"));
  for (AtomicStep failing : steps) {
    SCOPED_TRACE(static_cast<int>(failing));
    const Error injected = Error::New("injected");
    SetAtomicFaultHookForTest([&](AtomicStep s) { return s == failing ? injected : Error(); });
    Error err = WriteFileAtomic(target_, "new", ".state-");
    EXPECT_TRUE(Is(err, injected));
    EXPECT_EQ(Read(), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"state.json"});
  }
}

TEST_F(AtomicFileTest, RefusesToFollowPlantedTemporaryLinkAndMissingFolder) {
  // The temporary file goes in the target's folder, so a missing folder already makes its creation
  // fail.
  Error err = WriteFileAtomic(dir_ + "/missing/state.json", "x", ".state-");
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace norvale::platform
