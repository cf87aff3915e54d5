// Request and response heads: the field rules QPACK leaves to us.
#include <gtest/gtest.h>

#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/http3/message.h"

namespace norvale::orvik::http3 {
namespace {

// Sends a request through RequestFields and back through ParseRequestFields, so the builder's
// field order must satisfy the parser's rules.
TEST(MessageTest, ExtendedConnectRoundTrips) {
  Request r{.method = "CONNECT", .protocol = "cf-connect-ip", .scheme = "https", .authority = "a.example",
            .path = "/", .headers = {{"capsule-protocol", "?1"}}};
  auto got = ParseRequestFields(RequestFields(r));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->method, "CONNECT");
  EXPECT_EQ(got->protocol, "cf-connect-ip");
  EXPECT_EQ(got->authority, "a.example");
  EXPECT_EQ(got->path, "/");
  // Equal lists show that the pseudo-fields were taken out and the regular field was kept.
  EXPECT_EQ(got->headers, r.headers);
}

// Each case breaks one rule in a head that would otherwise pass; GET needs no :authority, so its
// absence is not what fails here.
TEST(MessageTest, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    HeaderList fields;
  } cases[] = {
      {.name = "pseudo after regular", .fields = {{":method", "GET"}, {"a", "b"}, {":path", "/"}, {":scheme", "https"}}},
      {.name = "upper-case name", .fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"X-Upper", "1"}}},
      {.name = "unknown pseudo", .fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":bogus", "1"}}},
      {.name = "protocol without CONNECT", .fields = {{":method", "GET"}, {":protocol", "x"}, {":scheme", "https"}, {":path", "/"}}},
      {.name = "no method", .fields = {{":scheme", "https"}, {":path", "/"}}},
      {.name = "duplicate pseudo", .fields = {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
      {.name = "connection field", .fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"connection", "close"}}},
      {.name = "newline in value", .fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"a", "x\r\ny: z"}}},
  };
  for (const Case& c : cases) {
    // Only the sentinel is compared, so a case passes whichever rule refused it. The name tells
    // which row failed.
    EXPECT_TRUE(Is(ParseRequestFields(c.fields).error(), ErrMessage)) << c.name;
  }
}

// Covers both halves of the status check: "2x0" has the right length but does not parse to its
// end, while "20" parses fully but is too short. The last row fails because a second pseudo-field
// is present.
TEST(MessageTest, ParsesResponseStatus) {
  struct Case {
    const char* name;
    HeaderList fields;
    int want;  // 0: malformed
  } cases[] = {
      {.name = "200", .fields = {{":status", "200"}}, .want = 200},
      {.name = "202 with fields", .fields = {{":status", "202"}, {"server", "x"}}, .want = 202},
      {.name = "no status", .fields = {{"server", "x"}}, .want = 0},
      {.name = "not a number", .fields = {{":status", "2x0"}}, .want = 0},
      {.name = "two digits", .fields = {{":status", "20"}}, .want = 0},
      {.name = "request pseudo", .fields = {{":status", "200"}, {":path", "/"}}, .want = 0},
  };
  for (const Case& c : cases) {
    auto got = ParseResponseFields(c.fields);
    // Zero can stand for malformed because the parser accepts nothing below 100.
    if (c.want == 0) {
      EXPECT_TRUE(Is(got.error(), ErrMessage)) << c.name;
    } else {
      // ASSERT rather than EXPECT, so that the test stops before reading a value that is not
      // there.
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->status, c.want) << c.name;
    }
  }
  EXPECT_EQ(StatusText(403), "403 Forbidden");
  // 299 has no entry in the table, so the number comes back alone, without a trailing space.
  EXPECT_EQ(StatusText(299), "299");
}

}  // namespace
}  // namespace norvale::orvik::http3
