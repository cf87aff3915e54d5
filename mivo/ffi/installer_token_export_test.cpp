// The installer token export: its argument checks, no token as not found, and
// a found token handed back as the installer token view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mivo/testing/installer/installer_files.h"
#include "mivo_v1.h"

namespace mivo::ffi {
namespace {

// Mixes both letter cases, digits, '-' and '_', so a token altered on its way through the export
// would show.
const std::string kToken = "Tq3_aZ9-bY8xW7vU6tS5rR4qP3oO2nN1mM0lL9kK8jJ";  // 43

// Gives each test its own temporary folder and removes it with its contents afterwards.
class InstallerTokenExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "mivo-token-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The name matters as much as the bytes, since a token can be read from either. The temporary
  // stream closes at the end of its statement, so the file is complete before the path is
  // returned.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string dir_;
};

TEST_F(InstallerTokenExport, RefusesBadArguments) {
  char* out = nullptr;
  EXPECT_EQ(mivo_installer_token_from_file(nullptr, &out), MIVO_INVALID_ARGUMENT);
  EXPECT_EQ(mivo_installer_token_from_file("/tmp/x.exe", nullptr), MIVO_INVALID_ARGUMENT);
  // The byte 0xff never occurs in UTF-8, so this path fails the encoding check.
  EXPECT_EQ(mivo_installer_token_from_file("/tmp/\xff.exe", &out), MIVO_INVALID_ARGUMENT);
  // None of the refused calls may have written to out.
  EXPECT_EQ(out, nullptr);
}

TEST_F(InstallerTokenExport, AnswersTheFoundTokenAsItsView) {
  struct Case {
    std::string name;
    std::string path;
    std::int32_t want;
    std::string view;  // empty: no text
  };
  const std::vector<std::uint8_t> plain = testing::make_installer_file({});
  const std::vector<std::uint8_t> tagged = testing::make_installer_file({.tag = testing::installer_tag_blob(kToken)});
  const Case cases[] = {
      {"no token", write("NorvaleSetup.exe", plain), MIVO_NOT_FOUND, ""},
      {"missing file", dir_ + "/absent.exe", MIVO_NOT_FOUND, ""},
      {"signature tag", write("setup.exe", tagged), MIVO_OK,
       R"({"schema_version":1,"token":")" + kToken + R"(","source":"signature_tag"})"},
      {"file name", write("NorvaleSetup_" + kToken + ".exe", plain), MIVO_OK,
       R"({"schema_version":1,"token":")" + kToken + R"(","source":"installer_filename"})"},
      // The signature tag wins over the name.
      {"tag and name", write("NorvaleSetup_" + std::string(43, 'A') + ".exe", tagged), MIVO_OK,
       R"({"schema_version":1,"token":")" + kToken + R"(","source":"signature_tag"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at null for each case, so a text seen below was set by this call.
    char* out = nullptr;
    EXPECT_EQ(mivo_installer_token_from_file(c.path.c_str(), &out), c.want);
    // A case without a view must leave out null, and there is then nothing to compare or free.
    if (c.view.empty()) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    // Compares the whole text, so the order of the keys and the spacing count too.
    EXPECT_EQ(std::string(out), c.view);
    mivo_string_free(out);
  }
}

}  // namespace
}  // namespace mivo::ffi
