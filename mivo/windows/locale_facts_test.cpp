/*
 * Runs the region rules over a table and the time-zone rules against a temporary directory, so the
 * machine's own locale and zone do not matter.
 */
#include "mivo/windows/locale_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

TEST(LocaleFacts, RegionTable) {
  using O = std::optional<std::string_view>;
  struct Case {
    O lc_all;
    O lang;
    std::optional<std::string> region;
  };
  // An empty LC_ALL yields to LANG, while "C" hides it. "en_" fails on its empty territory and
  // "en_U S" on the space.
  const std::vector<Case> cases = {
      {std::nullopt, "en_US.UTF-8", "US"},
      {"de_AT.UTF-8@euro", "en_US.UTF-8", "AT"},
      {"", "fr_CA", "CA"},
      {"sr_RS@latin", std::nullopt, "RS"},
      {"es_419.UTF-8", std::nullopt, "419"},
      {"C", "en_US.UTF-8", std::nullopt},
      {"POSIX", std::nullopt, std::nullopt},
      {std::nullopt, "C.UTF-8", std::nullopt},
      {std::nullopt, "en", std::nullopt},
      {std::nullopt, "en_.UTF-8", std::nullopt},
      {std::nullopt, "en_U S", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locale_region(c.lc_all, c.lang), c.region) << c.lc_all.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(LocaleFacts, TimeZoneSources) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tz_facts_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string timezone_file = (dir / "timezone").string();
  const std::string link = (dir / "localtime").string();
  const std::string none = (dir / "none").string();
  // The target need not exist: only the link's text is read, so no zone database is required.
  fs::create_symlink("/usr/share/zoneinfo/America/New_York", link);

  EXPECT_EQ(time_zone_name("Europe/Berlin", timezone_file, link), "Europe/Berlin");
  EXPECT_EQ(time_zone_name(":Asia/Tokyo", timezone_file, link), "Asia/Tokyo");
  EXPECT_EQ(time_zone_name("/usr/share/zoneinfo/UTC", timezone_file, link), "UTC");
  // The link would give a zone here, but a rejected TZ does not fall back to it.
  EXPECT_EQ(time_zone_name("../../etc/passwd", timezone_file, link), std::nullopt);
  // No TZ: the link, until /etc/timezone names a zone.
  EXPECT_EQ(time_zone_name(std::nullopt, timezone_file, link), "America/New_York");
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // next call. Its trailing space must be trimmed for the name to pass.
  std::ofstream(timezone_file) << "Europe/Vienna \n";
  EXPECT_EQ(time_zone_name("", timezone_file, link), "Europe/Vienna");
  EXPECT_EQ(time_zone_name(std::nullopt, none, none), std::nullopt);
  // One byte over the limit of 128, with allowed characters throughout, so only the length can
  // reject it.
  EXPECT_EQ(time_zone_name(std::string(129, 'A'), none, none), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mivo::windows
