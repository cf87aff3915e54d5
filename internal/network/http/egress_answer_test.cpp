// Reading the geolocation service's answer for the egress country.
#include "internal/network/http/egress_country.h"

#include <gtest/gtest.h>

namespace norvale::network {
namespace {

// Feeds ParseEgressAnswer a table of bodies, with no network involved. A case with an empty
// want_error must yield exactly its country code; any other must fail with exactly the given text.
TEST(ParseEgressAnswer, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;        // country code on success
    std::string want_error;  // error text otherwise
  };
  // Failures fall into two groups. JSON that is readable but gives no country, a null document
  // included, ends in "egress lookup failed"; a body of the wrong form or type gets a "decode
  // egress answer" error that says what was wrong.
  const Case cases[] = {
      {.name = "success", .body = R"({"status":"success","countryCode":"NL","country":"Netherlands"})", .want = "NL"},
      {.name = "unknown members ignored", .body = R"({"query":"1.2.3.4","status":"success","countryCode":"DE","as":7})",
       .want = "DE"},
      {.name = "fail status", .body = R"({"status":"fail","message":"private range","countryCode":"NL"})",
       .want_error = "egress lookup failed"},
      {.name = "success without country", .body = R"({"status":"success","countryCode":""})",
       .want_error = "egress lookup failed"},
      {.name = "success, no countryCode member", .body = R"({"status":"success"})", .want_error = "egress lookup failed"},
      {.name = "status case matters", .body = R"({"status":"Success","countryCode":"NL"})",
       .want_error = "egress lookup failed"},
      {.name = "null document", .body = "null", .want_error = "egress lookup failed"},
      {.name = "not JSON", .body = "<html>", .want_error = "decode egress answer: not valid JSON"},
      {.name = "array", .body = "[]", .want_error = "decode egress answer: not a JSON object"},
      {.name = "status of wrong type", .body = R"({"status":1,"countryCode":"NL"})",
       .want_error = "decode egress answer: status is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEgressAnswer(c.body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      // Stops the loop if a bad body was accepted, since error() would then have nothing to
      // report.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace norvale::network
