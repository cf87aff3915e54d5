// The user's countries as event parameters and user properties, the English
// names of country codes and names, and the OS name sent as a user property.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/analytics/params.h"
#include "internal/analytics/state.h"
#include "platform/sysinfo/system_facts.h"

namespace norvale::analytics {

// The four parameters every event carries; callers cannot set them.
inline constexpr std::string_view kFirstCountry = "first_country";
inline constexpr std::string_view kFirstCountrySource = "first_country_source";
inline constexpr std::string_view kRealCountry = "real_country";
inline constexpr std::string_view kRealCountrySource = "real_country_source";

// The English name of a country code ("de", " DE ") or name ("Germany",
// "usa", "côte d'ivoire" in any case). White space runs count as one space;
// case mapping is per code point and independent of the locale.
std::optional<std::string_view> countryName(std::string_view text);

// The code table (code, English name) and the alias table (lower-case alias,
// code), both sorted; built once on first use.
std::span<const std::pair<std::string_view, std::string_view>> countryTable();
std::span<const std::pair<std::string_view, std::string_view>> countryAliases();

// The record's event parameters: both sources always ("unknown" without a
// name), the names when found.
Params parameters(const CountryRecord& r);
// A copy of `params` without the caller's country parameters, plus the record's.
Params apply(const CountryRecord& r, const Params& params);
// The record's user properties (empty values are cleared); none until the
// screens have reported countries.
std::optional<std::map<std::string, std::string>> userProperties(const CountryRecord& r);

// "Windows 11 24H2", "Windows 10" or empty, from the CurrentVersion key.
std::string ReadOSName(platform::SystemFacts& facts);
// The same through the machine's one local-machine reader.
std::string ReadOSName();

}  // namespace norvale::analytics
