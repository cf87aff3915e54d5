/*
 * Checks the origin, key and resolution rules with tables of cases, whose input or name is printed
 * on failure. The origin table runs every text twice, with loopback http refused and then allowed,
 * since an origin may pass in one mode only. The resolution table compares all three result
 * fields, and its built-in and remote keys differ, so a result that mixes the two servers is
 * caught.
 */
#include "internal/attribution/server.h"

#include <gtest/gtest.h>

#include "base/json_value.h"

namespace norvale::attribution {
namespace {

constexpr std::string_view kPrefix = "nva_";
const std::string kServerKey = std::string(kPrefix) + std::string(43, 'A');
// The body has 26 + 2 + 10 + 5 = 43 characters and brings in lower case, digits, "_" and "-",
// which kServerKey's run of A does not try.
const std::string kOtherServerKey = std::string(kPrefix) + "abcdefghijklmnopqrstuvwxyz_-0123456789ABCDE";

TEST(ServerTest, OriginRules) {
  struct Case {
    std::string origin;
    bool production;   // valid without loopback http
    bool development;  // valid with loopback http
  };
  // Limits are tried from both sides: port 65535 passes and 65536 fails, a label of 63 characters
  // passes and one of 64 fails. The text before the end of the table is 8 + 2041 = 2049
  // characters, one over the 2048 allowed.
  const Case cases[] = {
      {"https://Attr.Example.COM:8443/", true, true},
      {"https://attr.example.com", true, true},
      {"HTTPS://attr.example.com", true, true},
      {"https://attr.example.com/v1", false, false},
      {"https://attr.example.com//", false, false},
      {"https://user@attr.example.com", false, false},
      {"https://attr.example.com?x=1", false, false},
      {"https://attr.example.com#top", false, false},
      {"https://attr.example.com\\x", false, false},
      {"http://127.0.0.1:8080", false, true},
      {"http://127.0.0.1", false, true},
      {"http://localhost:8080", false, false},
      {"http://10.0.0.1:8080", false, false},
      {"https://[::1]", true, true},
      {"http://[::1]:9000/", false, true},
      {"https://[]", false, false},
      {"https://[127.0.0.1]", false, false},
      {"https://[::1", false, false},
      {"https://[::1]x", false, false},
      {"https://[::g]", false, false},
      {"https://a.example:0", false, false},
      {"https://a.example:65536", false, false},
      {"https://a.example:65535", true, true},
      {"https://a.example:", false, false},
      {"https://a.example:123456", false, false},
      {"https://a.example:8a", false, false},
      {"https://" + std::string(64, 'a') + ".example", false, false},
      {"https://" + std::string(63, 'a') + ".example", true, true},
      {"https://-a.example", false, false},
      {"https://a-.example", false, false},
      {"https://a.example.", false, false},
      {"https://a..example", false, false},
      {"https://a_b.example", false, false},
      {"https://a example", false, false},
      {"https://a.example\x7f", false, false},
      {"https://\xc3\xa9.example", false, false},
      {"ftp://a.example", false, false},
      {"a.example", false, false},
      {"https://", false, false},
      {"https:///", false, false},
      {"", false, false},
      {"https://" + std::string(2041, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidOrigin(c.origin, false), c.production) << c.origin;
    EXPECT_EQ(ValidOrigin(c.origin, true), c.development) << c.origin;
  }
  std::string host;
  // SplitAuthority is called directly because ValidOrigin does not hand back the host, which must
  // be lower-cased, lose its port and, for IPv6, keep its brackets.
  ASSERT_TRUE(SplitAuthority("Attr.Example.COM:8443", host));
  EXPECT_EQ(host, "attr.example.com");
  ASSERT_TRUE(SplitAuthority("[::1]:443", host));
  EXPECT_EQ(host, "[::1]");
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest host name accepted.
  ASSERT_TRUE(SplitAuthority(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(61, 'd'),
                             host));
  // One character more makes 254. The last label, at 62, is still legal, so only the total length
  // can cause the refusal.
  EXPECT_FALSE(SplitAuthority(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(62, 'd'),
                              host));
}

TEST(ServerTest, AppKeyRulesAndLoopback) {
  struct Case {
    std::string key;
    std::string_view prefix;
    bool valid;
  };
  // Bodies of 42 and 44 characters miss the length from either side, while 42 plus "+" has the
  // right length and a wrong character. The bare 43 characters with an empty prefix would satisfy
  // the length sum 0 + 43, so only the check on the prefix stops them.
  const Case cases[] = {
      {kServerKey, kPrefix, true},
      {kOtherServerKey, kPrefix, true},
      {std::string(kPrefix) + std::string(42, 'A'), kPrefix, false},
      {std::string(kPrefix) + std::string(44, 'A'), kPrefix, false},
      {std::string(kPrefix) + std::string(42, 'A') + "+", kPrefix, false},
      {"xyz_" + std::string(43, 'A'), kPrefix, false},
      {kServerKey, "", false},  // no prefix configured: nothing passes
      {std::string(43, 'A'), "", false},
      {"nvaX" + std::string(43, 'A'), "nvaX", false},  // a prefix must end with "_"
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Server{"https://a.example", c.key}.Valid(false, c.prefix)), c.valid) << c.key << " / " << c.prefix;
  }
  // The upper-case scheme shows that Loopback ignores case; the next origin has the same address
  // but https, so the scheme alone decides.
  EXPECT_TRUE((Server{"HTTP://127.0.0.1:1", kServerKey}.Loopback()));
  EXPECT_FALSE((Server{"https://127.0.0.1:1", kServerKey}.Loopback()));
}

TEST(ServerTest, Resolve) {
  const Server built_in{"https://built.example", kServerKey};
  const Server no_built_in{"", ""};
  auto remote = [](json::Value as) { return store::RemoteConfig{{"wi", json::Value{{"as", std::move(as)}}}}; };
  const json::Value other{{"o", "https://other.example"}, {"k", kOtherServerKey}};
  struct Case {
    std::string name;
    Server built_in;
    store::RemoteConfig config;
    bool development;
    Resolved want;
  };
  // A false wi.as gives empty texts even though a valid built-in server exists; other unusable
  // values fall back to that server. A remote origin of 5 is read as empty text and then fails
  // validation. The last case keeps the built-in texts but is not usable, because loopback http is
  // refused in production.
  const Case cases[] = {
      {"no configuration", built_in, {}, false, {built_in.origin, kServerKey, true}},
      {"no built-in server", no_built_in, {}, false, {"", "", false}},
      {"wi missing", built_in, {{"x", 1}}, false, {built_in.origin, kServerKey, true}},
      {"wi not an object", built_in, {{"wi", "as"}}, false, {built_in.origin, kServerKey, true}},
      {"as false", built_in, remote(false), false, {"", "", false}},
      {"as true", built_in, remote(true), false, {built_in.origin, kServerKey, true}},
      {"as a number", built_in, remote(3), false, {built_in.origin, kServerKey, true}},
      {"remote server", built_in, remote(other), false, {"https://other.example", kOtherServerKey, true}},
      {"remote server without built-in", no_built_in, remote(other), false, {"https://other.example", kOtherServerKey, true}},
      {"remote key invalid", built_in, remote({{"o", "https://other.example"}, {"k", "nva_short"}}), false,
       {built_in.origin, kServerKey, true}},
      {"remote origin not a text", built_in, remote({{"o", 5}, {"k", kOtherServerKey}}), false, {built_in.origin, kServerKey, true}},
      {"remote loopback in production", built_in, remote({{"o", "http://127.0.0.1:8080"}, {"k", kOtherServerKey}}), false,
       {built_in.origin, kServerKey, true}},
      {"remote loopback in development", built_in, remote({{"o", "http://127.0.0.1:8080"}, {"k", kOtherServerKey}}), true,
       {"http://127.0.0.1:8080", kOtherServerKey, true}},
      {"built-in loopback in production", Server{"http://127.0.0.1:1", kServerKey}, {}, false,
       {"http://127.0.0.1:1", kServerKey, false}},
  };
  for (const auto& c : cases) {
    Resolved got = Resolve(c.built_in, c.config, c.development, kPrefix);
    EXPECT_EQ(got.origin, c.want.origin) << c.name;
    EXPECT_EQ(got.app_key, c.want.app_key) << c.name;
    EXPECT_EQ(got.usable, c.want.usable) << c.name;
  }
  EXPECT_TRUE(SwitchedOff(remote(false)));
  EXPECT_FALSE(SwitchedOff(remote(true)));
  // A false wi is not an object, so it holds no as and does not count as switching off.
  EXPECT_FALSE(SwitchedOff({{"wi", false}}));
}

}  // namespace
}  // namespace norvale::attribution
