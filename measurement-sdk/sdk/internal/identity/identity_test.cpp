/*
 * Runs the identity functions against real files in a temporary directory that is made for each
 * test and removed after it. A fixed byte source stands in for the random one, so a new identity
 * has a known identifier and can be compared whole. The tests cover reading, setting aside,
 * creating, saving and deleting, and they inspect the directory as well as the returned values.
 * Failed writes are provoked through the hook of `write`, with the old file expected to survive.
 * An Error converts to true on failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "measurement-sdk/sdk/internal/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norvale::msdk::identity {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "msdk-identity-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string File(const std::string& name = kFileName) const { return (fs::path(dir) / name).string(); }
  void Put(const std::string& text) const { std::ofstream(File()) << text; }
  std::string Read(const std::string& name = kFileName) const {
    std::ifstream in(File(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Bytes 0x00, 0x11, ... 0xff: digits "00112233...ff".
  static Error Counting(std::span<std::uint8_t> out) {
    // The sixteenth byte is 15 * 0x11 = 0xff, so the 16 bytes Load asks for fit without wrapping.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 0x11);
    return {};
  }

  std::string dir;
};

TEST_F(IdentityTest, StoredIdentityIsUsedUnchanged) {
  // The identifier mixes letter cases and the object has an extra member. Neither makes the file
  // unusable, and `upper` being false does not change the stored letters.
  Put(R"({"app_instance_id":"0123456789abcdefABCDEF0123456789","first_open_ms":1,"other":true})");
  auto got = Load(dir, false, 5000, Counting);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->id, (Identity{"0123456789abcdefABCDEF0123456789", 1}));
  EXPECT_FALSE(got->created);
  EXPECT_FALSE(got->reset);
}

TEST_F(IdentityTest, UnusableFilesAreSetAside) {
  const std::string ok32 = "0123456789abcdef0123456789abcdef";
  // Each text departs from a usable file in one respect. The oversized one is a valid object
  // followed by 4096 spaces, so its length alone has to reject it.
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"31 digits", R"({"app_instance_id":")" + ok32.substr(1) + R"(","first_open_ms":5})"},
      {"33 digits", R"({"app_instance_id":")" + ok32 + R"(0","first_open_ms":5})"},
      {"not hexadecimal", R"({"app_instance_id":"g)" + ok32.substr(1) + R"(","first_open_ms":5})"},
      {"first open 0", R"({"app_instance_id":")" + ok32 + R"(","first_open_ms":0})"},
      {"wrong type", R"({"app_instance_id":")" + ok32 + R"(","first_open_ms":"5"})"},
      {"oversized", R"({"app_instance_id":")" + ok32 + R"(","first_open_ms":5})" + std::string(4096, ' ')},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps the file set aside by the previous one, which would
    // have the same name, out of the listing below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    Put(c.text);
    auto got = Load(dir, false, 7000, Counting);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().text();
    EXPECT_TRUE(got->created) << c.label;
    EXPECT_TRUE(got->reset) << c.label;
    EXPECT_EQ(got->id, (Identity{"00112233445566778899aabbccddeeff", 7000})) << c.label;
    // The set-aside file is the only entry, which also shows that Load did not save the new
    // identity.
    EXPECT_EQ(Names(), std::vector<std::string>{"identity.json.broken-7000"}) << c.label;
    EXPECT_EQ(Read("identity.json.broken-7000"), c.text) << c.label;
  }
}

TEST_F(IdentityTest, NoFileMakesANewIdentityWithoutSavingIt) {
  auto lower = Load(dir, false, 9, Counting);
  ASSERT_TRUE(lower.ok());
  EXPECT_TRUE(lower->created);
  EXPECT_FALSE(lower->reset);
  EXPECT_EQ(lower->id.app_instance_id, "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(fs::exists(File()));

  auto upper = Load(dir, true, 9, Counting);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->id.app_instance_id, "00112233445566778899AABBCCDDEEFF");

  // The error of the random source has to come back unchanged, with no identity made.
  auto failing = Load(dir, false, 9, [](std::span<std::uint8_t>) { return Error::New("no entropy"); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().text(), "no entropy");
}

TEST_F(IdentityTest, SaveWritesTheObjectAndALineFeed) {
  std::string nested = (fs::path(dir) / "a" / "b").string();
  // Neither "a" nor "b" exists yet, so Save has to create both levels.
  ASSERT_FALSE(Save(nested, "00112233445566778899AABBCCDDEEFF", 42));
  std::ifstream in(fs::path(nested) / kFileName);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\"app_instance_id\":\"00112233445566778899AABBCCDDEEFF\",\"first_open_ms\":42}\n");
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(nested) / kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((fs::path(dir) / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The arguments ask for lower-case digits and a first open of 1; getting upper case and 42 back
  // proves that the values came from the file.
  auto back = Load(nested, false, 1, Counting);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, (Identity{"00112233445566778899AABBCCDDEEFF", 42}));
}

TEST_F(IdentityTest, FailedWritesLeaveTheOldFile) {
  const std::string old_text = "{\"app_instance_id\":\"00000000000000000000000000000000\",\"first_open_ms\":1}\n";
  struct Case {
    const char* label;
    std::vector<WriteStep> failing;
    std::string want;
    bool tmp_kept;
  } cases[] = {
      {"write", {WriteStep::kWrite}, "write failed", false},
      {"sync", {WriteStep::kSync}, "sync failed", false},
      {"close", {WriteStep::kClose}, "close failed", false},
      {"all three", {WriteStep::kWrite, WriteStep::kSync, WriteStep::kClose},
       "write failed\nsync failed\nclose failed", false},
      {"rename", {WriteStep::kRename}, "rename failed", true},
  };
  for (const auto& c : cases) {
    // The old file is written again and any leftover temporary file removed, so that no case sees
    // the result of the one before.
    Put(old_text);
    fs::remove(File() + ".tmp");
    auto hook = [&](WriteStep step) -> Error {
      // Steps that are not listed return no error, so their real system calls run.
      if (std::find(c.failing.begin(), c.failing.end(), step) == c.failing.end()) return {};
      switch (step) {
        case WriteStep::kWrite: return Error::New("write failed");
        case WriteStep::kSync: return Error::New("sync failed");
        case WriteStep::kClose: return Error::New("close failed");
        case WriteStep::kRename: return Error::New("rename failed");
      }
      return {};
    };
    // Called directly because Save takes no hook. The "all three" case shows that sync and close
    // are still attempted after a failed write, with the messages joined in step order.
    Error err = write(File(), "11111111111111111111111111111111", 2, hook);
    ASSERT_TRUE(err) << c.label;
    EXPECT_EQ(err.text(), c.want) << c.label;
    EXPECT_EQ(Read(), old_text) << c.label;
    EXPECT_EQ(fs::exists(File() + ".tmp"), c.tmp_kept) << c.label;
  }
}

TEST_F(IdentityTest, TemporaryFileIsNeverFollowedThroughALink) {
  std::string target = File("elsewhere");
  std::ofstream(target) << "keep";
  fs::create_symlink(target, File() + ".tmp");
  // Save has to fail here. Had the link been followed, O_TRUNC would have emptied the target, so
  // the text "keep" proves that it was not opened.
  EXPECT_TRUE(Save(dir, "00112233445566778899aabbccddeeff", 3));
  EXPECT_EQ(Read("elsewhere"), "keep");
}

TEST_F(IdentityTest, DeleteIgnoresAMissingFile) {
  EXPECT_FALSE(Delete(dir));
  // The content is not a valid identity, which does not matter: Delete removes the file without
  // reading it.
  Put("x");
  EXPECT_FALSE(Delete(dir));
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
}  // namespace norvale::msdk::identity
