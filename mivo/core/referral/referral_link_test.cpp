#include "mivo/core/referral/referral_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mivo {
namespace {

TEST(LinkParse, AbsoluteUrlAndPath) {
  Checked<ParsedLink> link = link_parse_absolute_url("Https://[::1]:0/r/ABCDEFGH");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->host, "[::1]");
  EXPECT_EQ(link->port, 0);
  EXPECT_EQ(link->path, "/r/ABCDEFGH");
  EXPECT_TRUE(link_parse_absolute_url("https://010.1.1.1:").ok());
  EXPECT_FALSE(link_parse_absolute_url("https://1.2.3.256/").ok());
  EXPECT_TRUE(link_parse_absolute_url("https://123/").ok());
  EXPECT_FALSE(link_parse_absolute_url("https://a.example:2147483648/").ok());
  EXPECT_FALSE(link_parse_absolute_url("https://u@a.example/").ok());
  EXPECT_FALSE(link_parse_absolute_url("https://a.example/%zz").ok());
  EXPECT_TRUE(link_parse_absolute_url("https://a.example./%2f").ok());
  EXPECT_FALSE(link_parse_referral_path("/c/cmp_0123456789ABCDEF0123456789abcdef/r/ABCDEFGH").ok());
  EXPECT_FALSE(link_parse_referral_path("/r/ABCDEFG").ok());
}

struct PathCase {
  std::string name;
  std::string path;
  std::optional<ReferralLinkTarget> want;  // none: refused
};

TEST(LinkParse, ReferralPaths) {
  const std::string campaign = "cmp_0123456789abcdef0123456789abcdef";
  const PathCase cases[] = {
      {.name = "code", .path = "/r/ABCDEFGH", .want = ReferralLinkTarget{"ABCDEFGH", std::nullopt}},
      {.name = "campaign", .path = "/c/" + campaign + "/r/23456789", .want = ReferralLinkTarget{"23456789", campaign}},
      {.name = "lower-case code", .path = "/r/abcdefgh", .want = std::nullopt},
      {.name = "code with O", .path = "/r/ABCDEFGO", .want = std::nullopt},
      {.name = "code with 1", .path = "/r/ABCDEFG1", .want = std::nullopt},
      {.name = "nine characters", .path = "/r/ABCDEFGHJ", .want = std::nullopt},
      {.name = "trailing slash", .path = "/r/ABCDEFGH/", .want = std::nullopt},
      {.name = "campaign without code", .path = "/c/" + campaign, .want = std::nullopt},
      {.name = "short campaign", .path = "/c/cmp_0123/r/ABCDEFGH", .want = std::nullopt},
      {.name = "other path", .path = "/x/ABCDEFGH", .want = std::nullopt},
      {.name = "empty", .path = "", .want = std::nullopt},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Checked<ReferralLinkTarget> got = link_parse_referral_path(c.path);
    if (!c.want) {
      EXPECT_EQ(failure_text(got), "incoming referral link path is invalid");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.failure().text();
    EXPECT_EQ(got->code, c.want->code);
    EXPECT_EQ(got->campaign_id, c.want->campaign_id);
  }
}

}  // namespace
}  // namespace mivo
