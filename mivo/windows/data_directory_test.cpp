#include "mivo/windows/data_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mivo::windows {
namespace {

struct TempRoot {
  std::string path;
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-dd-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
};

struct DirCase {
  std::string name;
  std::string path;  // relative to the root unless absolute or empty-marked
  std::optional<DataDirectoryError> want;
};

TEST(DataDirectory, OpensCreatesAndRefuses) {
  TempRoot root;
  std::filesystem::create_directory(root.path + "/open");
  ::chmod((root.path + "/open").c_str(), 0777);
  std::filesystem::create_directory(root.path + "/real");
  std::filesystem::create_directory_symlink(root.path + "/real", root.path + "/link");
  std::ofstream(root.path + "/file") << "x";
  const DirCase cases[] = {
      {.name = "missing two levels", .path = root.path + "/a/b", .want = std::nullopt},
      {.name = "doubled separators", .path = root.path + "//real//", .want = std::nullopt},
      {.name = "relative", .path = "relative/x", .want = DataDirectoryError::invalid_path},
      {.name = "empty", .path = "", .want = DataDirectoryError::invalid_path},
      {.name = "dot dot", .path = root.path + "/real/../real", .want = DataDirectoryError::invalid_path},
      {.name = "symlink", .path = root.path + "/link", .want = DataDirectoryError::unsafe},
      {.name = "0777", .path = root.path + "/open", .want = DataDirectoryError::unsafe},
      {.name = "a file", .path = root.path + "/file", .want = DataDirectoryError::unsafe},
      {.name = "under a file", .path = root.path + "/file/x", .want = DataDirectoryError::unsafe},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.name);
    Checked<DataDirectory, DataDirectoryError> got = store_open_data_directory(c.path);
    if (c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), *c.want);
    } else {
      ASSERT_TRUE(got.ok());
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((root.path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root.path + "/a/b/instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DataDirectory, InstanceLockHeldWithinOneProcess) {
  TempRoot root;
  Checked<DataDirectory, DataDirectoryError> first = store_open_data_directory(root.path);
  ASSERT_TRUE(first.ok());
  Checked<DataDirectory, DataDirectoryError> second = store_open_data_directory(root.path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure(), DataDirectoryError::locked);
  { DataDirectory released = std::move(*first); }
  EXPECT_TRUE(store_open_data_directory(root.path).ok());
}

}  // namespace
}  // namespace mivo::windows
