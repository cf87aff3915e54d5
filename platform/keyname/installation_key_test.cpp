/*
 * Checks that the spellings of one folder come to the same text, while the folder exists and after
 * it is gone, and pins exact key names, so that a change to the hashed fields, their order or
 * their separators shows up here.
 */
#include "platform/keyname/installation_key.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalDataDirectory, SpellingsOfOneFolder) {
  char tmpl[] = "/tmp/keyname-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string d = std::string(tmpl) + "/data";
  fs::create_directory(d);
  fs::create_directory_symlink(d, std::string(tmpl) + "/link");
  struct Case {
    std::string in, want;
  };
  const Case present[] = {
      {d, d},
      {d + "/", d},
      {d + "//", d},
      {std::string(tmpl) + "//data", d},
      {std::string(tmpl) + "/./data/.", d},
      {std::string(tmpl) + "/link", d},  // the real path while the folder exists
  };
  for (const Case& c : present) EXPECT_EQ(CanonicalDataDirectory(c.in), c.want) << c.in;
  // With the folder gone realpath fails, so the cases under `tmpl` below test the lexical form;
  // the link is left out, as nothing could resolve it any more.
  fs::remove_all(tmpl);
  const Case gone[] = {
      {d, d},
      {d + "/", d},
      {std::string(tmpl) + "//data//", d},
      {std::string(tmpl) + "/./data", d},
      {"/", "/"},
      {"//", "/"},
      {"relative/x/", "relative/x/"},
  };
  for (const Case& c : gone) EXPECT_EQ(CanonicalDataDirectory(c.in), c.want) << c.in;
}

// A mismatch means that keys already persisted under the old names would no longer be found by
// name.
TEST(InstallationKeyName, GoldenNames) {
  // The same names the library's own tests pin for "/d/x".
  EXPECT_EQ(InstallationKeyName("pk_test_0123456789", "PRODUCTION", "/d/x"),
            "mivo.installation.49fbc76e04a9a3cefbde083a682c55a1730c");
  EXPECT_EQ(InstallationKeyName("pk_test_0123456789", "PRODUCTION", "/d/x", "2f6b1c5e-8a3d-4e9f-b0c1-7d2e3f4a5b6c"),
            "mivo.installation.83aa3471f48eb0cca300ac56d0474eb19480");
  EXPECT_NE(InstallationKeyName("pk_test_0123456789", "STAGING", "/d/x"),
            InstallationKeyName("pk_test_0123456789", "PRODUCTION", "/d/x"));
}

}  // namespace
}  // namespace norvale::platform
