// Which texts count as downloadable https URLs.
#include "internal/network/http/valid_https.h"

#include <gtest/gtest.h>

namespace norvale::network {
namespace {

// Runs ValidHTTPS over a table of texts and compares each verdict with the expected one. The rows
// cover both of its stages: the check of the slashes as written, then the parsed scheme, host,
// user information and fragment.
TEST(ValidHTTPS, Table) {
  struct Case {
    const char* input;
    bool want;
  };
  const Case cases[] = {
      {.input = "https://example.test/file.bin", .want = true},
      {.input = "HTTPS://example.test/", .want = true},
      {.input = "https://example.test:8443/a?b=c", .want = true},
      {.input = "https://[2001:db8::1]/x", .want = true},
      {.input = "http://example.test/", .want = false},
      {.input = "https://user@example.test/", .want = false},
      {.input = "https://user:pw@example.test/", .want = false},
      {.input = "https://:pw@example.test/", .want = false},
      {.input = "https://example.test/#part", .want = false},
      {.input = "https:///path", .want = false},
      {.input = "https:/example.test/", .want = false},
      {.input = "https:example.test", .want = false},
      {.input = "https://", .want = false},
      {.input = "example.test/file", .want = false},
      {.input = "", .want = false},
      {.input = "ftp://example.test/", .want = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHTTPS(c.input), c.want) << c.input;
  }
}

}  // namespace
}  // namespace norvale::network
