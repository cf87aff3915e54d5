/*
 * Lays out a small power-supply tree in a temporary folder for each case and checks the battery
 * answer read from it. The cases range from a missing class folder, through mains on and off, to
 * another charging source and a supply that is skipped.
 */
#include "platform/power/power_source.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace norvale::power {
namespace {

namespace fs = std::filesystem;

// One supply folder: its attribute files.
using Supply = std::map<std::string, std::string>;

struct SourceCase {
  const char* name;
  std::map<std::string, Supply> supplies;
  // Leaves the class folder out, which must read as not on battery rather than as an error; the
  // case's supplies must then be empty.
  bool missing_class = false;
  bool want;
};

class PowerSourceTest : public ::testing::TestWithParam<SourceCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvale-power-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_P(PowerSourceTest, ReadsTheSupplies) {
  const SourceCase& c = GetParam();
  const std::string cls = root_ + "/power_supply";
  if (!c.missing_class) fs::create_directory(cls);
  for (const auto& [name, attrs] : c.supplies) {
    fs::create_directory(cls + "/" + name);
    // The trailing newline matches sysfs files, and the reader has to compare the value without
    // it.
    for (const auto& [attr, value] : attrs) std::ofstream(cls + "/" + name + "/" + attr) << value << "\n";
  }
  auto got = OnBatteryAt(cls);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, c.want);
}

// In usb_charging the USB source counts as online although mains reads 0, so the answer is false.
// In device_battery_only the Device scope skips the one supply, nothing counts as present, and the
// answer is false too. BAT0 has no online file, which reads as not online.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PowerSourceTest,
    ::testing::Values(
        SourceCase{.name = "no_class", .missing_class = true, .want = false},
        SourceCase{.name = "no_supplies", .want = false},
        SourceCase{.name = "mains_online",
                   .supplies = {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}}}},
                   .want = false},
        SourceCase{.name = "mains_offline",
                   .supplies = {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}}}},
                   .want = true},
        SourceCase{.name = "battery_alone", .supplies = {{"BAT0", {{"type", "Battery"}}}}, .want = true},
        SourceCase{.name = "usb_charging",
                   .supplies = {{"ucsi-source-psy", {{"type", "USB"}, {"online", "1"}}},
                                {"AC", {{"type", "Mains"}, {"online", "0"}}},
                                {"BAT0", {{"type", "Battery"}}}},
                   .want = false},
        SourceCase{.name = "device_battery_only",
                   .supplies = {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}}}},
                   .want = false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvale::power
