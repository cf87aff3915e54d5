/*
 * Derives a region and a time-zone name from text sources tried in a fixed order. The two system
 * functions only supply this machine's sources; the decisions lie in locale_region and
 * time_zone_name. Whatever source a zone comes from, it passes through zone_name before it is
 * returned.
 */
#include "mivo/windows/locale_facts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

namespace mivo::windows {
namespace {

constexpr std::size_t kMaxRegion = 16;
constexpr std::size_t kMaxTimeZone = 128;

// Unset gives nullopt, set but empty gives an empty view. The view points into the environment, so
// it must be used before the variable changes.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once per fact collection
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Plain ASCII ranges keep the answer independent of the C locale, unlike std::isalnum.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An IANA name: letters, digits and "/_-+", not starting with "/", no "..".
std::optional<std::string> zone_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxTimeZone || text.front() == '/' || text.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const bool ok = std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || c == '/' || c == '_' || c == '-' || c == '+';
  });
  if (!ok) return std::nullopt;
  return std::string(text);
}

// Only the part after the last marker is checked, so a relative link such as
// "../usr/share/zoneinfo/UTC" still gives "UTC".
std::optional<std::string> after_zoneinfo(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return zone_name(path.substr(at + kMarker.size()));
}

}  // namespace

std::optional<std::string> locale_region(std::optional<std::string_view> lc_all, std::optional<std::string_view> lang) {
  std::string_view locale;
  // An empty variable counts as unset. A non-empty LC_ALL decides alone: "C" gives no region even
  // when LANG is "en_US".
  if (lc_all && !lc_all->empty()) {
    locale = *lc_all;
  } else if (lang && !lang->empty()) {
    locale = *lang;
  } else {
    return std::nullopt;
  }
  // "de_AT.UTF-8@euro" is cut to "de_AT", then to "AT". Without either mark, end is npos and
  // substr keeps the whole text.
  const auto end = locale.find_first_of(".@");
  const std::string_view name = locale.substr(0, end);
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;  // also "C" and "POSIX"
  const std::string_view territory = name.substr(underscore + 1);
  if (territory.empty() || territory.size() > kMaxRegion || !std::all_of(territory.begin(), territory.end(), is_alnum)) {
    return std::nullopt;
  }
  return std::string(territory);
}

std::optional<std::string> time_zone_name(std::optional<std::string_view> tz, const std::string& timezone_file,
                                          const std::string& localtime_link) {
  // A non-empty tz is final: when it is rejected, the files are not consulted.
  if (tz && !tz->empty()) {
    std::string_view value = *tz;
    if (value.front() == ':') value.remove_prefix(1);
    if (!value.empty() && value.front() == '/') return after_zoneinfo(value);
    return zone_name(value);
  }
  if (std::ifstream in(timezone_file); in) {
    std::string line;
    if (std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
      // A missing file, or a first line that is no zone name, falls through to the link.
      if (auto name = zone_name(line)) return name;
    }
  }
  std::array<char, 4096> target{};
  // readlink writes no terminator, so the view below takes its length from n.
  const ssize_t n = readlink(localtime_link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  return after_zoneinfo(std::string_view(target.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> system_region() { return locale_region(env("LC_ALL"), env("LANG")); }

std::optional<std::string> system_time_zone() {
  return time_zone_name(env("TZ"), "/etc/timezone", "/etc/localtime");
}

}  // namespace mivo::windows
