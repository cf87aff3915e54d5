/*
 * Drives DecodeRequest and the rules predicates with tables of inputs and expected outcomes. The
 * first test pairs JSON documents with acceptance or with the start of the error they must give,
 * which fixes both the limits and the order of the checks. The second pins how a number's spelling
 * picks its stored type. The last compares each predicate with a regular expression over thousands
 * of generated strings, so a changed rule must be changed in both places.
 */
#include "internal/analytics/requests.h"

#include <regex>

#include <gtest/gtest.h>

namespace norvale::analytics {
namespace {

// Builds a JSON object of n integer members with distinct names, since a repeated name would be
// refused before the count is checked. For n = 2 it returns {"p0":0,"p1":1}, and for n = 0 it
// returns {}.
std::string ManyParams(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + fmt::format(R"("p{}":{})", i, i);
  return out + "}";
}

// Some documents break two rules at once to pin which one is reported: name "a-b" with once "#"
// must complain about the name, and instance "w" with locale "p" about the instance.
TEST(DecodeRequest, FirstBrokenRuleWins) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  const std::string claimant(32, 'a');
  // Limits are tested in pairs, the last accepted size and the first refused one: 40 and 41
  // characters for a name, 64 and 65 for a once key, 25 and 26 parameters.
  const Case cases[] = {
      // The envelope.
      {"{", "invalid JSON"},
      {"[1]", "analytics request is a JSON array, not an object"},
      {"{}", R"(unknown analytics op "")"},
      {R"({"op":"fly"})", R"(unknown analytics op "fly")"},
      {R"({"op":1})", "JSON value of the wrong type"},
      {R"({"op":"install"} {})", "invalid JSON: data after the top-level value"},
      {R"({"op":"install","op":"install"})", "repeated JSON member"},
      {R"({"op":"install"})", ""},
      {R"({"op":"install","name":"x"})", "unknown JSON member"},
      {R"({"op":"event","name":"a","shown":true})", "unknown JSON member"},
      // Events: name, once, reserved names, count, values.
      {R"({"op":"event","name":"screen_view"})", ""},
      {R"({"op":"event","name":"9lives"})", R"(invalid event name "9lives")"},
      {R"({"op":"event","name":""})", R"(invalid event name "")"},
      {R"({"op":"event","name":")" + std::string(40, 'a') + R"("})", ""},
      {R"({"op":"event","name":")" + std::string(41, 'a') + R"("})", "invalid event name"},
      {R"({"op":"event","name":"a-b","once":"#"})", R"(invalid event name "a-b")"},
      {R"({"op":"event","name":"a","once":"#"})", R"(invalid once key "#")"},
      {R"({"op":"event","name":"a","once":")" + std::string(64, 'k') + R"("})", ""},
      {R"({"op":"event","name":"a","once":")" + std::string(65, 'k') + R"("})", "invalid once key"},
      {R"({"op":"event","name":"first_connect_ip_x"})", "first_connect_ip_* events are the service's own"},
      {R"({"op":"event","name":"a","once":"first_connect_ip_x"})", "first_connect_ip_* events are the service's own"},
      {R"({"op":"event","name":"installer_handoff"})", "installer_handoff is the service's own"},
      {R"({"op":"event","name":"a","once":"installer_handoff"})", "installer_handoff is the service's own"},
      {R"({"op":"event","name":"campaign_details"})", "campaign_details is the service's own"},
      {R"({"op":"event","name":"campaign_details_more"})", ""},
      {R"({"op":"event","name":"a","once":"campaign_detailsX"})", "campaign_details is the service's own"},
      {R"({"op":"event","name":"a","params":)" + ManyParams(25) + "}", ""},
      {R"({"op":"event","name":"big","params":)" + ManyParams(26) + "}", "event big has 26 parameters, more than 25"},
      {R"({"op":"event","name":"a","params":{"s":"x","flag":true}})",
       "parameter flag: values must be strings or numbers"},
      {R"({"op":"event","name":"a","params":{"n":null}})", "parameter n: values must be strings or numbers"},
      {R"({"op":"event","name":"a","params":{"o":{}}})", "parameter o: values must be strings or numbers"},
      {R"({"op":"event","name":"a","params":{"f":1e400}})", "invalid JSON"},
      {R"({"op":"event","name":"a","params":[1]})", "JSON value of the wrong type"},
      {R"({"op":"event","name":"a","params":null})", ""},
      // Claims.
      {R"({"op":"claim","family":"ip","claimant":")" + claimant + R"("})", ""},
      {R"({"op":"claim","family":"configured","claimant":")" + claimant + R"("})", ""},
      {R"({"op":"claim","family":"other","claimant":")" + claimant + R"("})", "claim needs a family and a claimant"},
      {R"({"op":"claim","family":"ip","claimant":")" + std::string(32, 'A') + R"("})",
       "claim needs a family and a claimant"},
      {R"({"op":"claim","family":"ip"})", "claim needs a family and a claimant"},
      // Windows.
      {R"({"op":"visible","instance":"win-0001","shown":true,"locale":"pt-BR"})", ""},
      {R"({"op":"visible","instance":"win-0001"})", "visible needs an instance and shown"},
      {R"({"op":"visible","instance":"win1","shown":true})", "visible needs an instance and shown"},
      {R"({"op":"visible","instance":"win_0001","shown":false})", "visible needs an instance and shown"},
      {R"({"op":"visible","instance":"win-0001","shown":false,"locale":"p"})", R"(invalid locale "p")"},
      {R"({"op":"visible","instance":"win-0001","shown":false,"locale":"en-"})", R"(invalid locale "en-")"},
      {R"({"op":"visible","instance":"w","shown":false,"locale":"p"})", "visible needs an instance and shown"},
      // Countries.
      {R"({"op":"countries","first_country":"","first_country_source":"unknown","real_country":"FR",)"
       R"("real_country_source":"ip"})",
       ""},
      {R"({"op":"countries","first_country":"de","first_country_source":"sim","real_country":"FR",)"
       R"("real_country_source":"ip"})",
       "countries holds an invalid code or source"},
      {R"({"op":"countries","first_country":"DE","first_country_source":"gps","real_country":"FR",)"
       R"("real_country_source":"ip"})",
       "countries holds an invalid code or source"},
      {R"({"op":"countries","first_country":"DE","first_country_source":"sim","real_country":"FR"})",
       "countries needs all four values"},
  };
  for (const Case& tc : cases) {
    auto r = DecodeRequest(tc.json);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << tc.json << ": " << r.error().text();
    } else {
      // A wrongly accepted document ends the whole test here, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(r.ok()) << tc.json;
      // Only the start of the text is compared, so a case may leave out the tail. "invalid event
      // name" is enough for the 41-character name, without repeating that name.
      EXPECT_EQ(r.error().text().substr(0, tc.error.size()), tc.error) << tc.json;
    }
  }
}

// Digits that fit std::int64_t stay integers, down to its minimum and up to its maximum. One past
// the maximum, 9223372036854775808, becomes a double, and so does a number written with a point or
// exponent, even a whole one such as 12.0 or 1e3. The quoted "12" stays text.
TEST(DecodeRequest, ParameterValuesFromTheNumbersText) {
  auto r = DecodeRequest(R"({"op":"event","name":"a","params":{"s":"12","i":12,"neg":-9223372036854775808,)"
                         R"("max":9223372036854775807,"over":9223372036854775808,"f":12.5,"e":1e3,"z":12.0}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const analytics::Params want{{"s", std::string("12")},
                    {"i", std::int64_t{12}},
                    {"neg", std::numeric_limits<std::int64_t>::min()},
                    {"max", std::numeric_limits<std::int64_t>::max()},
                    {"over", 9223372036854775808.0},
                    {"f", 12.5},
                    {"e", 1000.0},
                    {"z", 12.0}};
  EXPECT_EQ(r->params, want);

  // Eight characters is the shortest instance allowed. The locale comes back in lower case, and an
  // explicit false for shown is accepted, while the table above refuses a request that omits it.
  auto v = DecodeRequest(R"({"op":"visible","instance":"ABCDEFGH","shown":false,"locale":"DE-at"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->locale, "de-at");
  EXPECT_FALSE(v->shown);
}

TEST(Rules, AgreeWithRegularExpressions) {
  struct Rule {
    const char* name;
    bool (*match)(std::string_view);
    std::regex re;
  };
  // The patterns are matched against the whole input, so a trailing newline must be refused: "a"
  // is an event name, "a\n" is not. The country rule also accepts the empty string.
  const Rule rules[] = {
      {"event name", rules::EventName, std::regex("^[A-Za-z][A-Za-z0-9_]{0,39}$")},
      {"once key", rules::OnceKey, std::regex("^[A-Za-z][A-Za-z0-9_]{0,63}$")},
      {"claimant", rules::Claimant, std::regex("^[0-9a-f]{32}$")},
      {"instance", rules::Instance, std::regex("^[A-Za-z0-9-]{8,64}$")},
      {"locale", rules::Locale, std::regex("^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$")},
      {"country", rules::CountryCode, std::regex("^([A-Z]{2})?$")},
  };
  // Every string over a small alphabet up to four characters, and longer edge forms.
  const std::string alphabet = "aZ9_-f\n";
  std::vector<std::string> inputs = {""};
  // Each round extends the strings of the previous length, which lie in [from, to), by each of the
  // seven characters. That gives 1 + 7 + 49 + 343 + 2401 = 2801 inputs.
  for (std::size_t len = 1, from = 0; len <= 4; ++len) {
    // The end is fixed before the loop appends, otherwise the loop would go on to extend its own
    // new strings.
    const std::size_t to = inputs.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : alphabet) inputs.push_back(inputs[i] + c);
    }
    from = to;
  }
  // These lengths lie on and beside the limits 8, 32, 40 and 64 used in the patterns. The "abc-"
  // form puts n characters in a locale's second part, where 8 pass and 9 do not.
  for (std::size_t n : {7, 8, 9, 31, 32, 33, 39, 40, 41, 63, 64, 65}) {
    inputs.push_back(std::string(n, 'a'));
    inputs.push_back("a" + std::string(n - 1, '0'));
    inputs.push_back("abc-" + std::string(n, '1'));
  }
  // These reach locale and country edges that the short strings miss, such as an empty part in
  // "ab--cd" and a nine-character part in "ab-123456789".
  for (const char* s : {"en-US", "pt-br-x-priv", "abcdefghi", "ab--cd", "ab-123456789", "DE", "D", "DEU", "de"}) {
    inputs.emplace_back(s);
  }
  for (const Rule& rule : rules) {
    for (const std::string& in : inputs) {
      EXPECT_EQ(rule.match(in), std::regex_match(in, rule.re)) << rule.name << " on \"" << in << "\"";
    }
  }
}

}  // namespace
}  // namespace norvale::analytics
