// Which URLs the "resource" method may download: the configuration host's
// "/norvale/" folder and the saved disclaimer page, judged on the path as the
// download sends it, for the URL itself and for every redirect target.
#include "internal/service/remoteconfig/resource_allowed.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/url.h"

namespace norvale::remoteconfig {
namespace {

// A bare host without scheme or port. The table below shows that a URL on it may spell out port
// 443 and still match, while 8443 does not.
constexpr std::string_view kHost = "cfg.norvale.test";

// Takes `du` as a JSON value rather than text, so a test can also save a wrong type such as the
// number 5. It is passed by value because it is moved into the map.
ConfigMap Saved(json::Value du) { return ConfigMap{{"a", true}, {"du", std::move(du)}}; }

TEST(ResourceAllowedTest, Urls) {
  // The saved URL carries the query lang=en, yet lang=de and no query at all are accepted below,
  // so the query plays no part in the match. The path does: "/disclaimer/v2/" with its final slash
  // is another page.
  const ConfigMap saved = Saved("https://legal.example/disclaimer/v2?lang=en");
  struct Case {
    std::string_view url;
    bool want;
  };
  // A path is judged after its dot segments are resolved. "/norvale/a/../b" becomes "/norvale/b"
  // and passes, while "/norvale/./../../x" climbs above the root folder and ends as "/x". "%2e"
  // counts as a dot in either case, and an encoded slash or backslash after ".." is refused as
  // well. The literal "..\\x" holds a single backslash.
  const Case cases[] = {
      // The configuration host's folder.
      {"https://cfg.norvale.test/norvale/w1", true},
      {"https://cfg.norvale.test/norvale/assets/logo.png?size=2", true},
      {"HTTPS://cfg.norvale.test/norvale/x", true},
      {"https://cfg.norvale.test:443/norvale/x", true},
      {"https://cfg.norvale.test/norvale/a%20b", true},
      {"https://cfg.norvale.test/norvale/a/../b", true},  // still inside
      {"https://cfg.norvale.test:8443/norvale/x", false},
      {"http://cfg.norvale.test/norvale/x", false},
      {"https://cfg.norvale.test/other/x", false},
      {"https://cfg.norvale.test/norvale", false},
      {"https://cfg.norvale.test/norvalex/y", false},
      {"https://other.norvale.test/norvale/x", false},
      {"https://cfg.norvale.test.example/norvale/x", false},
      {"https://user@cfg.norvale.test/norvale/x", false},
      {"https://cfg.norvale.test/norvale/x#top", false},
      {"https:///norvale/x", false},
      {"not a url", false},
      // Ways out of the folder.
      {"https://cfg.norvale.test/norvale/../x", false},
      {"https://cfg.norvale.test/norvale/./../../x", false},
      {"https://cfg.norvale.test/norvale/..", false},
      {"https://cfg.norvale.test/norvale/%2e%2e/x", false},
      {"https://cfg.norvale.test/norvale/%2E%2E/x", false},
      {"https://cfg.norvale.test/norvale/.%2e/x", false},
      {"https://cfg.norvale.test/norvale/..%2fx", false},
      {"https://cfg.norvale.test/norvale/..%2Fx", false},
      {"https://cfg.norvale.test/norvale/..%5cx", false},
      {"https://cfg.norvale.test/norvale/..\\x", false},
      // The saved disclaimer page.
      {"https://legal.example/disclaimer/v2?lang=en", true},
      {"https://legal.example/disclaimer/v2?lang=de", true},
      {"https://legal.example/disclaimer/v2", true},
      {"https://legal.example/disclaimer/x/../v2", true},  // the path as sent is the same
      {"https://legal.example/disclaimer/v3", false},
      {"https://legal.example/disclaimer/v2/", false},
      {"https://legal.example:443/disclaimer/v2", false},  // another host part
      {"https://legal.example:8443/disclaimer/v2", false},
      {"http://legal.example/disclaimer/v2", false},
  };
  // EXPECT rather than ASSERT lets the remaining URLs run after a mismatch, and the streamed URL
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(ResourceAllowed(c.url, saved, kHost), c.want) << c.url;
}

// Varies the saved side, where the table above varies the URL. A saved value that is plain http,
// not text or empty permits nothing, even when the requested URL is a well-formed https one.
TEST(ResourceAllowedTest, SavedDisclaimer) {
  struct Case {
    const char* name;
    json::Value du;
    std::string_view url;
    bool want;
  };
  // The port row completes the one in the table above: ":443" matches when both sides have it, but
  // not when only the request does, so the host part is compared as written. The scheme is not,
  // since "HTTPS" and "https" match.
  const Case cases[] = {
      {.name = "disclaimer over http", .du = "http://legal.example/d", .url = "https://legal.example/d", .want = false},
      {.name = "disclaimer not a text", .du = 5, .url = "https://legal.example/d", .want = false},
      {.name = "disclaimer empty", .du = "", .url = "https://legal.example/d", .want = false},
      {.name = "disclaimer with a port", .du = "https://legal.example:443/d", .url = "https://legal.example:443/d",
       .want = true},
      {.name = "disclaimer in capitals", .du = "HTTPS://legal.example/d", .url = "https://legal.example/d", .want = true},
  };
  // The cases are const, so `Saved` gets a copy of `du` and the table stays intact.
  for (const Case& c : cases) EXPECT_EQ(ResourceAllowed(c.url, Saved(c.du), kHost), c.want) << c.name;
  // With no "du" member at all the lookup must end in a refusal, not a failure.
  EXPECT_FALSE(ResourceAllowed("https://legal.example/d", ConfigMap{}, kHost));
}

// An empty host must switch the folder rule off instead of matching something, and must leave the
// disclaimer rule working. The two rules are therefore independent of each other.
TEST(ResourceAllowedTest, BuildWithoutConfigurationHost) {
  EXPECT_FALSE(ResourceAllowed("https://cfg.norvale.test/norvale/x", {}, ""));
  EXPECT_TRUE(ResourceAllowed("https://legal.example/d", Saved("https://legal.example/d"), ""));
}

TEST(ResourceAllowedTest, RedirectTargets) {
  const ConfigMap saved = Saved("https://legal.example/disclaimer");
  // The predicate holds `saved` by reference, so the map has to outlive the policy; here both are
  // locals and the map is declared first.
  network::RedirectPolicy policy = network::AllowListRedirectPolicy(
      [&saved](std::string_view url) { return ResourceAllowed(url, saved, kHost); }, network::ServiceRedirectPolicy());
  struct Case {
    std::string_view location;
    bool want;
  };
  // Relative targets start from "/norvale/a/", the folder of the page that redirects. "../x" goes
  // up one level to "/norvale/x" and stays inside; "../../x" goes up two to "/x" and is refused.
  const Case cases[] = {
      {"/norvale/v2/w1", true},
      {"https://legal.example/disclaimer?from=cfg", true},
      {"../x", true},  // /norvale/x
      {"../../x", false},
      {"/norvale/../x", false},
      {"/norvale/%2e%2e/x", false},
      {"https://legal.example/other", false},
      {"http://cfg.norvale.test/norvale/x", false},
  };
  for (const Case& c : cases) {
    auto target = network::ResolveReference("https://cfg.norvale.test/norvale/a/b", c.location);
    // Must stop the test on failure, because `target` is dereferenced on the next line.
    ASSERT_TRUE(target.ok()) << c.location;
    Error err = policy(network::RedirectHop{.url = target->text, .scheme = target->scheme, .requests_made = 1});
    // An empty error means the hop may be followed, hence the negation.
    EXPECT_EQ(!err, c.want) << c.location << ": " << err.text();
    // A refusal must also carry this particular error, so a row that is turned down for some other
    // reason fails the test.
    if (!c.want) {
      EXPECT_TRUE(Is(err, network::ErrResourceRedirectNotAllowed));
    }
  }
}

}  // namespace
}  // namespace norvale::remoteconfig
