/*
 * Checks country lookup, the consistency of its two tables, the parameters and properties derived
 * from a CountryRecord, and the OS name. Lookup and record tests run against the real static
 * tables, and the OS name test fills a fake registry for each case. The alias test guards what
 * lookup relies on: unique, already folded aliases that lead to existing codes.
 */
#include "internal/analytics/countries.h"

#include <set>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/sysinfo/fake_system_facts.h"

namespace norvale::analytics {
namespace {

// The cases cover both lookup steps and the folding before them: codes in either case, white space
// at the ends and in runs, Unicode spaces, non-ASCII letters, and input that must not match. An
// empty `want` means no result is expected.
TEST(CountryName, CodesNamesAndAliases) {
  struct Case {
    const char* text;
    const char* want;  // empty: not found
  };
  const Case cases[] = {
      {"usa", "United States"},
      {"CÔTE D'IVOIRE", "Ivory Coast"},
      {"côte d'ivoire", "Ivory Coast"},
      {"Ivory Coast", "Ivory Coast"},
      {"de", "Germany"},
      {"  DE\t", "Germany"},
      {"Germany", "Germany"},
      {"Bundesrepublik   Deutschland", "Germany"},
      {"Deutschland", ""},  // only the official form is an alias
      {"ZZ", ""},
      {" de ", "Germany"},
      {"", ""},
      {" \t\n", ""},
      {"united\u00a0kingdom", "United Kingdom"},       // no-break space
      {"united\u3000\u3000kingdom", "United Kingdom"},  // ideographic space, a run
      {"great britain", "United Kingdom"},
      {"REPUBLIC OF KOREA", "South Korea"},
      {"대한민국", "South Korea"},
      {"xk", "Kosovo"},
      {"UNK", "Kosovo"},
      {"\xef\xac\x81", ""},  // U+FB01: the full upper case would be "FI"
      {"\xff\xfe", ""},       // not UTF-8
      {"ÅLAND ISLANDS", "Åland Islands"},
  };
  for (const Case& tc : cases) {
    auto got = countryName(tc.text);
    if (*tc.want == 0) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when got
      // holds a value, so the dereference is valid.
      EXPECT_FALSE(got.has_value()) << tc.text << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << tc.text;
      EXPECT_EQ(*got, tc.want) << tc.text;
    }
  }
}

// The lower-case form per code point, the way lookups fold their input.
std::string Lower(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // The bracketed markers cannot equal the alias being checked, so malformed UTF-8 or a space
    // other than U+0020 fails the comparison in the test below.
    if (c < 0) return "<invalid>";
    if (u_isUWhiteSpace(c) && c != ' ') return "<space>";
    char buf[U8_MAX_LENGTH];
    std::int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, u_tolower(c));
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

TEST(CountryName, AliasData) {
  const auto table = countryTable();
  const auto aliases = countryAliases();
  // The exact sizes catch rows lost or added by accident; a deliberate change to either table has
  // to update them.
  EXPECT_EQ(table.size(), 250u);
  EXPECT_EQ(aliases.size(), 1067u);
  std::set<std::string_view> codes, aliased;
  for (const auto& [code, name] : table) {
    EXPECT_TRUE(codes.insert(code).second) << code;
    // Each code must also resolve through the public lookup, which catches a code written in a
    // form that folding cannot produce.
    EXPECT_EQ(countryName(code), name) << code;
  }
  std::set<std::string_view> seen;
  for (const auto& [alias, code] : aliases) {
    EXPECT_TRUE(seen.insert(alias).second) << "alias names two codes: " << alias;
    EXPECT_TRUE(codes.contains(code)) << alias << " -> " << code;
    EXPECT_EQ(Lower(alias), alias) << "not its own lower-case form";
    EXPECT_EQ(alias, std::string(alias.substr(alias.find_first_not_of(' ')))) << alias;
    aliased.insert(code);
  }
  // Comparing the whole sets proves coverage in both directions: no alias leads outside the table,
  // and no code is left without one.
  EXPECT_EQ(aliased, codes) << "every code has an alias";
}

TEST(CountryRecord, ParametersApplyAndUserProperties) {
  using Props = std::map<std::string, std::string>;
  // A default record has no countries and is not set, so it gives two "unknown" sources but no
  // user properties.
  const CountryRecord unset;
  EXPECT_EQ(parameters(unset), (Params{{"first_country_source", "unknown"}, {"real_country_source", "unknown"}}));
  EXPECT_FALSE(userProperties(unset).has_value());

  const CountryRecord fr{.set = true, .real_country = "FR", .real_source = "ip"};
  EXPECT_EQ(userProperties(fr), (Props{{"first_country", ""},
                                      {"first_country_source", "unknown"},
                                      {"real_country", "France"},
                                      {"real_country_source", "ip"},
                                      {"country_source", "ip"}}));

  // One country resolves and the other does not: "de" keeps its source "sim", while "ZZ" loses
  // both its name and its "ip".
  const CountryRecord both{.set = true, .first_country = "de", .first_source = "sim", .real_country = "ZZ",
                           .real_source = "ip"};
  EXPECT_EQ(parameters(both), (Params{{"first_country", "Germany"},
                                      {"first_country_source", "sim"},
                                      {"real_country_source", "unknown"}}));

  // A caller's country parameters are replaced, or dropped when the record has none.
  const Params sent{{"real_country", "Narnia"}, {"first_country", "x"}, {"n", std::int64_t{3}}, {"f", 1.5}};
  // "Narnia" gives way to France, while "x" disappears, because this record has no first country
  // to put in its place.
  EXPECT_EQ(analytics::apply(fr, sent), (Params{{"n", std::int64_t{3}},
                                     {"f", 1.5},
                                     {"real_country", "France"},
                                     {"real_country_source", "ip"},
                                     {"first_country_source", "unknown"}}));
  EXPECT_EQ(analytics::apply(unset, sent), (Params{{"n", std::int64_t{3}},
                                        {"f", 1.5},
                                        {"real_country_source", "unknown"},
                                        {"first_country_source", "unknown"}}));
}

// The boundary cases put the change of name between builds 21999 and 22000. The build must be a
// number as a whole, so "19045x" gives an empty name, and an absent or empty display version
// leaves no trailing space.
TEST(ReadOSName, FromTheCurrentVersionKey) {
  struct Case {
    const char* name;
    std::optional<std::string> build, display;
    bool key = true;
    const char* want;
  };
  const Case cases[] = {
      {"windows 10 with display version", "19045", "22H2", true, "Windows 10 22H2"},
      {"windows 11 alone", "22631", std::nullopt, true, "Windows 11"},
      {"empty display version", "22000", "", true, "Windows 11"},
      {"last windows 10 build", "21999", "21H2", true, "Windows 10 21H2"},
      {"not a number", "abc", "22H2", true, ""},
      {"trailing text", "19045x", "22H2", true, ""},
      {"no build", std::nullopt, "22H2", true, ""},
      {"no key", "19045", "22H2", false, ""},
  };
  for (const Case& tc : cases) {
    platform::FakeSystemFacts facts;
    if (tc.key) {
      // Indexing creates the key even if no value follows, so "no build" tests an existing key
      // without that value, while "no key" leaves the key out altogether.
      auto& values = facts.keys[std::string(platform::kCurrentVersionKey)];
      if (tc.build) values["CurrentBuildNumber"] = *tc.build;
      if (tc.display) values["DisplayVersion"] = *tc.display;
    }
    EXPECT_EQ(ReadOSName(facts), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace norvale::analytics
