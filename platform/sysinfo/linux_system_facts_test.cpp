/*
 * Checks the Linux facts against injected inputs: a kernel release string, a temporary root folder
 * and a table of environment variables. Nothing is read from the real machine's release, firmware
 * or locale, so the results do not depend on the host. The two table-driven tests build a new
 * facts object for each case.
 */
#include "platform/sysinfo/system_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace norvale::platform {
namespace {

namespace fs = std::filesystem;

// Stands in for the process environment. The function from Get points back at this object, and the
// strings it returns live in `vars`, so the object must outlive the facts that use it.
struct Env {
  std::map<std::string, std::string> vars;
  std::function<const char*(const char*)> Get() {
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(LinuxSystemFactsTest, CurrentVersionFromTheKernelRelease) {
  struct Case {
    std::string release;
    std::optional<std::uint32_t> major, minor;
    std::optional<std::string> build;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, "0"},
      {"5.15.133.1-microsoft-standard-WSL2", 5, 15, "133"},
      {"6.8", 6, 8, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto facts = LinuxSystemFacts({.kernel_release = [&] { return c.release; }});
    auto key = facts->OpenLocalMachineKey(kCurrentVersionKey);
    ASSERT_TRUE(key.ok());
    auto major = (*key)->IntegerValue("CurrentMajorVersionNumber");
    auto minor = (*key)->IntegerValue("CurrentMinorVersionNumber");
    auto build = (*key)->TextValue("CurrentBuildNumber");
    // A failed read becomes nullopt, so one comparison covers both a wrong value and a wrongly
    // present or absent one.
    EXPECT_EQ(major.ok() ? std::optional(*major) : std::nullopt, c.major) << c.release;
    EXPECT_EQ(minor.ok() ? std::optional(*minor) : std::nullopt, c.minor) << c.release;
    EXPECT_EQ(build.ok() ? std::optional(*build) : std::nullopt, c.build) << c.release;
  }
}

TEST(LinuxSystemFactsTest, ProductNameFromTheFirmwareTable) {
  std::string root = (fs::temp_directory_path() / "sysinfo-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  auto facts = LinuxSystemFacts({.root = root});
  auto key = facts->OpenLocalMachineKey(kBiosKey);
  ASSERT_TRUE(key.ok());
  // Without the firmware file the key still opens, but the value is missing.
  EXPECT_FALSE((*key)->TextValue("SystemProductName").ok());

  fs::create_directories(fs::path(root) / "sys/class/dmi/id");
  std::ofstream(fs::path(root) / "sys/class/dmi/id/product_name") << "Standard PC (Q35 + ICH9, 2009)\n";
  // The file is read when the key is opened, so the earlier key would not see the new name.
  key = facts->OpenLocalMachineKey(kBiosKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)->TextValue("SystemProductName").value_or(""), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_FALSE(facts->OpenLocalMachineKey("SOFTWARE\\Other").ok());
  fs::remove_all(root);
}

TEST(LinuxSystemFactsTest, LanguagesFromTheLocaleEnvironment) {
  // An empty LANGUAGE is passed over, "C" is returned like another name, and no variables at all
  // give an empty list, not an error.
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;
  } cases[] = {
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "de_DE.UTF-8"}}, {"pt_BR"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"fr_FR.UTF-8"}},
      {{{"LC_MESSAGES", "C"}, {"LANG", "de_DE.UTF-8"}}, {"C"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Env env{c.vars};
    auto facts = LinuxSystemFacts({.getenv = env.Get()});
    auto langs = facts->PreferredUILanguages();
    ASSERT_TRUE(langs.ok());
    EXPECT_EQ(*langs, c.want);
  }
}

}  // namespace
}  // namespace norvale::platform
