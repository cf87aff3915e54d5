#include "platform/sysinfo/local_machine_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace norvale::platform {
namespace {

namespace fs = std::filesystem;

// A registry stand-in and a Linux root, both in one temporary folder.
class LocalMachineFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "local-machine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/linux/etc");
    // Both directories lie under the test's folder and the boot id is fixed, so the machine's own
    // registry and boot state play no part.
    auto opened = registry::Registry::Open({.persistent_dir = root_ + "/hive",
                                            .volatile_dir = root_ + "/volatile",
                                            .boot_id = []() -> Result<std::string> { return std::string("boot"); }});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    registry_ = std::move(opened).value();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<SystemFacts> facts(bool with_stand_in = true) const {
    return LocalMachineFacts(with_stand_in ? registry_.get() : nullptr,
                             LinuxSystemFacts({.root = root_ + "/linux", .kernel_release = [] {
                                                 // A fixed release makes the kernel's answers known:
                                                 // major 6, minor 1, build "0".
                                                 return std::string("6.1.0-18-amd64");
                                               }}));
  }
  registry::Key stand_in_key(std::string_view path) const {
    return *registry_->CreateKey(path, registry::kOptionNonVolatile, registry::kKeyAllAccess);
  }
  Result<std::string> machine_guid(bool with_stand_in = true) const {
    // The facts object is a temporary that is gone after this statement, so the opened key has to
    // work without it.
    auto key = facts(with_stand_in)->OpenLocalMachineKey(kCryptographyKey);
    if (!key.ok()) return key.error();
    return (*key)->TextValue("MachineGuid");
  }

  std::string root_;
  std::unique_ptr<registry::Registry> registry_;
};

TEST_F(LocalMachineFactsTest, MachineGuidFromTheStandInElseMachineId) {
  EXPECT_FALSE(machine_guid().ok());  // neither source has one
  std::ofstream(root_ + "/linux/etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
  // The newline belongs to the expected text, since the file's content is passed on as stored.
  EXPECT_EQ(*machine_guid(), "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(*machine_guid(false), "0123456789abcdef0123456789abcdef\n");

  // A key without the value leaves the Linux source in charge.
  const registry::Key key = stand_in_key(kCryptographyKey);
  ASSERT_TRUE(key.SetString("Other", "x").ok());
  EXPECT_EQ(*machine_guid(), "0123456789abcdef0123456789abcdef\n");

  ASSERT_TRUE(key.SetString("MachineGuid", "6f1c2b0e-\xC3\xA9-guid").ok());
  Result<std::string> guid = machine_guid();
  ASSERT_TRUE(guid.ok());
  // The accented letter takes two bytes in UTF-8 but one UTF-16 unit in the stored value, so this
  // checks the conversion both ways.
  EXPECT_EQ(*guid, "6f1c2b0e-\xC3\xA9-guid");
  // An embedded NUL comes back for the caller to cut at.
  ASSERT_TRUE(key.SetValue("MachineGuid", registry::kRegSz, std::string("a\0\0\0b\0\0\0", 8)).ok());
  // The eight bytes are four units: a, NUL, b, NUL. Only the last NUL is dropped as the
  // terminator, which leaves three characters.
  EXPECT_EQ(*machine_guid(), std::string("a\0b", 3));

  // A value of another type fails; it never falls through to another source.
  ASSERT_TRUE(key.SetDword("MachineGuid", 7).ok());
  guid = machine_guid();
  ASSERT_FALSE(guid.ok());
  // The machine-id file still exists at this point, so falling through would have returned its
  // text instead of this error.
  EXPECT_EQ(guid.error().PlatformCode(), kErrorUnsupportedType);
}

TEST_F(LocalMachineFactsTest, IntegersFromTheStandInWinAndKeysOfNeitherSourceAreMissing) {
  EXPECT_EQ(*(*facts()->OpenLocalMachineKey(kCurrentVersionKey))->IntegerValue("CurrentMajorVersionNumber"), 6u);
  ASSERT_TRUE(stand_in_key(kCurrentVersionKey).SetDword("CurrentMajorVersionNumber", 10).ok());
  auto key = facts()->OpenLocalMachineKey(kCurrentVersionKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*(*key)->IntegerValue("CurrentMajorVersionNumber"), 10u);
  EXPECT_EQ(*(*key)->IntegerValue("CurrentMinorVersionNumber"), 1u);  // still the kernel's
  EXPECT_EQ(*(*key)->TextValue("CurrentBuildNumber"), "0");

  auto missing = facts()->OpenLocalMachineKey("SOFTWARE\\Nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().PlatformCode(), 2u);
  ASSERT_TRUE(stand_in_key("SOFTWARE\\Only\\Here").SetString("V", "v").ok());
  auto only = facts()->OpenLocalMachineKey("software\\only\\here");  // names compare without case
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(*(*only)->TextValue("V"), "v");
}

}  // namespace
}  // namespace norvale::platform
