/*
 * Checks both bounded readers against a folder holding a four-byte file, a link to it and a FIFO,
 * built anew for each test. Tables of cases pair a name and a limit with the expected text and
 * flags.
 */
#include "platform/fs/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-read-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/four") << "1234";
    ASSERT_EQ(::symlink((dir_ + "/four").c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(ReadFileTest, OurOwnFileIsReadUpToOneByteOverItsLimitAndNeverThroughALink) {
  // The file holds 4 bytes: limit 4 fits exactly, limit 3 still returns all 4 as its limit plus
  // one, and limit 2 cuts the text to 3.
  struct Case {
    const char* name;
    std::size_t limit;
    const char* want;
    bool missing;
  } cases[] = {{"four", 4, "1234", false}, {"four", 3, "1234", false}, {"four", 2, "123", false},
               {"absent", 4, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    // Starts as true, so the check below fails unless the reader clears it for a file that exists.
    bool missing = true;
    auto data = ReadFileBounded(dir_ + "/" + c.name, c.limit, missing);
    ASSERT_TRUE(data.ok()) << data.error().text();
    EXPECT_EQ(*data, c.want);
    EXPECT_EQ(missing, c.missing);
  }
  bool missing = false;
  // The limit would fit the linked file, so the link alone causes the error.
  EXPECT_FALSE(ReadFileBounded(dir_ + "/link", 4, missing).ok());
}

TEST_F(ReadFileTest, APlacedFileFollowsLinksAndRefusesAnythingButARegularFileWithoutBlocking) {
  // The FIFO has no writer, so a blocking open would hang the test; "." covers a directory.
  struct Case {
    const char* name;
    std::size_t limit;
    const char* want;
    bool missing;
    bool not_regular;
  } cases[] = {
      {"four", 4, "1234", false, false}, {"four", 2, "123", false, false}, {"link", 4, "1234", false, false},
      {"absent", 4, "", true, false},    {"fifo", 4, "", false, true},     {".", 4, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool missing = true, not_regular = true;
    auto data = ReadPlacedFileBounded(dir_ + "/" + c.name, c.limit, missing, not_regular);
    ASSERT_TRUE(data.ok()) << data.error().text();
    EXPECT_EQ(*data, c.want);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(not_regular, c.not_regular);
  }
}

}  // namespace
}  // namespace norvale::platform
