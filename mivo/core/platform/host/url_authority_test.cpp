/*
 * Checks the URL rules through their public functions. A table drives validate_server_origin and
 * compares either the normalized text or the exact failure sentence, and a second test covers the
 * two splitting functions, one of which keeps the brackets while the other removes them. The
 * failure sentences are repeated here as literals, so changing the wording in the library makes
 * these tests fail.
 */
#include "mivo/core/platform/host/url_authority.h"

#include <gtest/gtest.h>

#include <string>

namespace mivo {
namespace {

constexpr std::string_view kNotHttps = "server origin must be an absolute HTTPS origin";
constexpr std::string_view kPlain = "plain HTTP is allowed only to 127.0.0.1 or [::1] with insecure loopback";

// An empty failure marks a case that must be accepted, so a refused row has to name its sentence.
// Rows set only the fields they need, and loopback stays false unless a row turns it on.
struct OriginCase {
  std::string name;
  std::string input;
  bool loopback = false;
  std::string want;          // the normalized origin, when accepted
  std::string_view failure;  // the failure text, when refused
};

TEST(ValidateServerOrigin, Table) {
  // In the row with leading zeros, 0443 is read as the number 443, which is the https default and
  // so is left out. The last row joins the 8 bytes of the scheme and separator to 2041 more,
  // giving 2049, one above the limit.
  const OriginCase cases[] = {
      {.name = "upper case, port 443, one slash", .input = "HTTPS://API.Example.COM:443/", .want = "https://api.example.com"},
      {.name = "explicit 8443 kept", .input = "https://api.example.com:8443", .want = "https://api.example.com:8443"},
      {.name = "leading zeros in port", .input = "https://a.example:0443", .want = "https://a.example"},
      {.name = "path", .input = "https://api.example.com/v1", .failure = kNotHttps},
      {.name = "two trailing slashes", .input = "https://api.example.com//", .failure = kNotHttps},
      {.name = "user information", .input = "https://user@api.example.com", .failure = kNotHttps},
      {.name = "query", .input = "https://api.example.com?x", .failure = kNotHttps},
      {.name = "space", .input = "https://api example.com", .failure = kNotHttps},
      {.name = "no scheme", .input = "api.example.com", .failure = kNotHttps},
      {.name = "empty", .input = "", .failure = kNotHttps},
      {.name = "ftp", .input = "ftp://api.example.com", .failure = kNotHttps},
      {.name = "trailing dot", .input = "https://api.example.com.", .failure = kNotHttps},
      {.name = "port 0", .input = "https://api.example.com:0", .failure = kNotHttps},
      {.name = "port 65536", .input = "https://api.example.com:65536", .failure = kNotHttps},
      {.name = "empty port", .input = "https://api.example.com:", .failure = kNotHttps},
      {.name = "label starting with hyphen", .input = "https://-a.example", .failure = kNotHttps},
      {.name = "http loopback with flag", .input = "http://127.0.0.1:8080", .loopback = true, .want = "http://127.0.0.1:8080"},
      {.name = "http loopback port 80 dropped", .input = "http://127.0.0.1:80", .loopback = true, .want = "http://127.0.0.1"},
      {.name = "http ipv6 loopback", .input = "http://[::1]:9000/", .loopback = true, .want = "http://[::1]:9000"},
      {.name = "http loopback without flag", .input = "http://127.0.0.1:8080", .failure = kPlain},
      {.name = "http localhost even with flag", .input = "http://localhost:8080", .loopback = true, .failure = kPlain},
      {.name = "https ipv6", .input = "https://[::1]", .want = "https://[::1]"},
      {.name = "ipv6 without colon", .input = "https://[abcd]", .failure = kNotHttps},
      {.name = "2049 bytes", .input = "https://" + std::string(2041, 'a'), .failure = kNotHttps},
  };
  for (const OriginCase& c : cases) {
    // All rows share the same assertion lines, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    Checked<std::string> got = validate_server_origin(c.input, c.loopback);
    if (c.failure.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences got and needs a value there.
      ASSERT_TRUE(got.ok()) << got.failure().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure().text(), c.failure);
    }
  }
}

TEST(UrlHostAndPort, BracketsAndDefaults) {
  Checked<UrlAuthority> a = parse_url_authority("[::1]");
  ASSERT_TRUE(a.ok());
  // The parser keeps the brackets, while url_host_and_port below returns the same address without
  // them.
  EXPECT_EQ(a->host, "[::1]");
  EXPECT_FALSE(a->has_port);

  Checked<HostAndPort> https = url_host_and_port("https://[::1]");
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(https->host, "::1");
  EXPECT_EQ(https->port, 443);
  Checked<HostAndPort> http = url_host_and_port("http://example.com");
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(http->port, 80);
  Checked<HostAndPort> upper = url_host_and_port("HTTPS://example.com");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->port, 80);  // only the exact word "https" implies 443
  // Nothing follows the separator, so the host is empty and the authority is refused.
  EXPECT_FALSE(url_host_and_port("https://").ok());
  // After the closing bracket only a colon with a port may follow.
  EXPECT_FALSE(parse_url_authority("[::1]x").ok());
  // A label of 64 bytes is one too long; the next line sits exactly on both upper limits, 63 bytes
  // and port 65535.
  EXPECT_FALSE(parse_url_authority(std::string(64, 'a') + ".example").ok());
  EXPECT_TRUE(parse_url_authority(std::string(63, 'a') + ".example:65535").ok());
}

}  // namespace
}  // namespace mivo
