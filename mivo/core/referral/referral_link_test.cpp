/*
 * Exercises the link parser, referral paths, the origin test, both builders, the catalog-key rule
 * and the redirect reader, largely through tables that pair an input with an expected result.
 * Where a table compares failure_text, a success yields an empty text, so one comparison covers
 * both outcomes. The failure sentences are spelled out again here, so rewording one in the
 * implementation means changing it here as well. A randomised test feeds built links back through
 * the parsers to show that the two directions agree.
 */
#include "mivo/core/referral/referral_link.h"
#include "mivo/core/referral/referral_code.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace mivo {
namespace {

// A quick pass over forms that are easily mistaken for errors, each next to a close neighbour that
// must fail.
TEST(LinkParse, AbsoluteUrlAndPath) {
  Checked<ParsedLink> link = link_parse_absolute_url("Https://[::1]:0/r/ABCDEFGH");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->host, "[::1]");
  // The port is optional, so this also proves that a written 0 is kept and not treated as absent.
  EXPECT_EQ(link->port, 0);
  EXPECT_EQ(link->path, "/r/ABCDEFGH");
  // Two tolerated forms at once: an octet with a leading zero, and a colon with no port after it.
  EXPECT_TRUE(link_parse_absolute_url("https://010.1.1.1:").ok());
  // Refused twice over: 256 exceeds an octet, and as a DNS name its last label starts with a
  // digit. "123" below passes because it is a single label.
  EXPECT_FALSE(link_parse_absolute_url("https://1.2.3.256/").ok());
  EXPECT_TRUE(link_parse_absolute_url("https://123/").ok());
  // One above the int32 maximum, the first port value that is refused.
  EXPECT_FALSE(link_parse_absolute_url("https://a.example:2147483648/").ok());
  EXPECT_FALSE(link_parse_absolute_url("https://u@a.example/").ok());
  EXPECT_FALSE(link_parse_absolute_url("https://a.example/%zz").ok());
  EXPECT_TRUE(link_parse_absolute_url("https://a.example./%2f").ok());
  // The ID has the right length and prefix; only its capital hexadecimal digits make it fail.
  EXPECT_FALSE(link_parse_referral_path("/c/cmp_0123456789ABCDEF0123456789abcdef/r/ABCDEFGH").ok());
  EXPECT_FALSE(link_parse_referral_path("/r/ABCDEFG").ok());
}

// One path and the target it should yield; an absent want stands for the single failure text that
// link_parse_referral_path has.
struct PathCase {
  std::string name;
  std::string path;
  std::optional<ReferralLinkTarget> want;  // none: refused
};

// Both accepted forms come first; the refused rows then break one rule each, such as letter case,
// alphabet, length, a trailing slash or a missing part.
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
    // Stops the test on an unexpected failure, since the lines below read through got.
    ASSERT_TRUE(got.ok()) << got.failure().text();
    EXPECT_EQ(got->code, c.want->code);
    EXPECT_EQ(got->campaign_id, c.want->campaign_id);
  }
}

// Shared by the tables below, because most syntax errors give this one sentence; only a wrong
// scheme has its own.
constexpr std::string_view kE = "link must be an absolute HTTP(S) URL without credentials, query or fragment";
const std::string kCampaign = "cmp_0123456789abcdef0123456789abcdef";

// One link and the failure text expected for it.
struct UrlCase {
  std::string name;
  std::string link;
  std::string_view want;  // empty: parses
};

TEST(LinkParse, AbsoluteUrlTable) {
  const std::string prefix = "https://a.example/";
  // The prefix is 18 bytes, so 2030 letters bring the link to exactly 2048; the next row adds one
  // letter to cross the limit.
  const std::string at_limit = prefix + std::string(2048 - prefix.size(), 'a');
  // Rows run roughly in parsing order: size and bytes, scheme, query and credentials, brackets,
  // port, host labels, then path. Several pairs sit on either side of a limit, such as ports
  // 2147483647 and 2147483648. Port 70000 is expected to parse, since the parser's limit is the
  // int32 range.
  const UrlCase cases[] = {
      {.name = "2048 bytes", .link = at_limit, .want = ""},
      {.name = "2049 bytes", .link = at_limit + "a", .want = kE},
      {.name = "empty", .link = "", .want = kE},
      {.name = "control byte", .link = "https://a.example/\x7f", .want = kE},
      {.name = "space in path", .link = "https://a.example/a b", .want = kE},
      {.name = "no scheme separator", .link = "https:/a.example/", .want = kE},
      {.name = "ftp", .link = "ftp://a.example/", .want = "link scheme is invalid"},
      {.name = "capital scheme", .link = "HTTPS://a.example/", .want = ""},
      {.name = "query", .link = "https://a.example/r?x=1", .want = kE},
      {.name = "fragment", .link = "https://a.example/#x", .want = kE},
      {.name = "user information", .link = "https://u:p@a.example/", .want = kE},
      {.name = "ipv6 with port", .link = "https://[::1]:8443", .want = ""},
      {.name = "empty brackets", .link = "https://[]/", .want = kE},
      {.name = "letter beyond f", .link = "https://[g::1]/", .want = kE},
      {.name = "unclosed bracket", .link = "https://[::1/", .want = kE},
      {.name = "text after bracket", .link = "https://[::1]x/", .want = kE},
      {.name = "host colon without port", .link = "https://host:", .want = ""},
      {.name = "port 2147483647", .link = "https://host:2147483647", .want = ""},
      {.name = "port 2147483648", .link = "https://host:2147483648", .want = kE},
      {.name = "port 0", .link = "https://host:0/", .want = ""},
      {.name = "port 70000", .link = "https://host:70000/", .want = ""},
      {.name = "port with sign", .link = "https://host:+1/", .want = kE},
      {.name = "empty label", .link = "https://a..b/", .want = kE},
      {.name = "label starts with dash", .link = "https://-a.com/", .want = kE},
      {.name = "label ends with dash", .link = "https://a-.com/", .want = kE},
      {.name = "ipv4 above 255", .link = "https://1.2.3.256/", .want = kE},
      {.name = "ipv4 leading zero", .link = "https://010.0.0.1/", .want = ""},
      {.name = "numeric last label", .link = "https://a.123/", .want = kE},
      {.name = "single numeric label", .link = "https://123/", .want = ""},
      {.name = "trailing dot", .link = "https://a.example./", .want = ""},
      {.name = "lone dot", .link = "https://./", .want = kE},
      {.name = "empty authority", .link = "https:///r/ABCDEFGH", .want = kE},
      {.name = "percent escape kept", .link = "https://a.example/%2f", .want = ""},
      {.name = "bad percent escape", .link = "https://a.example/%zz", .want = kE},
      {.name = "short percent escape", .link = "https://a.example/%2", .want = kE},
      {.name = "marks in path", .link = "https://a.example/-_.!~*'():@&=+$,;/", .want = ""},
      {.name = "no path", .link = "https://a.example", .want = ""},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(failure_text(link_parse_absolute_url(c.link)), c.want) << c.name;
  }
  // Shows what is kept and what is converted: scheme, host with its final dot, and the escape stay
  // as typed, while "00080" becomes the number 80.
  const Checked<ParsedLink> kept = link_parse_absolute_url("HTTP://A.Example.:00080/%2F");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->scheme, "HTTP");
  EXPECT_EQ(kept->host, "A.Example.");
  EXPECT_EQ(kept->port, 80);
  EXPECT_EQ(kept->path, "/%2F");
  // An empty port must be reported as absent, not as 0, because the origin test falls back to the
  // scheme's default only when no port is set.
  const Checked<ParsedLink> no_port = link_parse_absolute_url("https://host:");
  ASSERT_TRUE(no_port.ok());
  EXPECT_FALSE(no_port->port.has_value());
  EXPECT_TRUE(no_port->path.empty());
}

// A link, the server origin it is tested against and the expected failure text.
struct IncomingCase {
  std::string name;
  std::string link;
  std::string origin;
  std::string_view want;  // empty: trusted, code ABCDEFGH
};

// Covers the comparison of origins and also the order of the checks, which decides the failure a
// caller sees.
TEST(LinkParse, IncomingTrustedOrigin) {
  constexpr std::string_view kUntrusted = "incoming referral link origin is not trusted";
  constexpr std::string_view kPath = "incoming referral link path is invalid";
  // In the row "http on 443" both effective ports are 443, so the scheme alone causes the refusal.
  // "Untrusted before path" has two faults and must report the origin. In "bad origin" the link is
  // good, so the failure comes from parsing the second text.
  const IncomingCase cases[] = {
      {.name = "same", .link = "https://r.example/r/ABCDEFGH", .origin = "https://r.example", .want = ""},
      {.name = "letter case", .link = "HTTPS://R.Example/r/ABCDEFGH", .origin = "https://r.example", .want = ""},
      {.name = "origin path ignored", .link = "https://r.example/r/ABCDEFGH", .origin = "https://r.example/x/y",
       .want = ""},
      {.name = "443 named", .link = "https://r.example:443/r/ABCDEFGH", .origin = "https://r.example", .want = ""},
      {.name = "0443 named", .link = "https://r.example:0443/r/ABCDEFGH", .origin = "https://r.example:443",
       .want = ""},
      {.name = "8443", .link = "https://r.example:8443/r/ABCDEFGH", .origin = "https://r.example",
       .want = kUntrusted},
      {.name = "http against https", .link = "http://r.example/r/ABCDEFGH", .origin = "https://r.example",
       .want = kUntrusted},
      {.name = "http on 443", .link = "http://r.example:443/r/ABCDEFGH", .origin = "https://r.example",
       .want = kUntrusted},
      {.name = "trailing dot", .link = "https://r.example./r/ABCDEFGH", .origin = "https://r.example",
       .want = kUntrusted},
      {.name = "other host", .link = "https://x.example/r/ABCDEFGH", .origin = "https://r.example",
       .want = kUntrusted},
      {.name = "ipv6 as written", .link = "https://[::1]/r/ABCDEFGH", .origin = "https://[0::1]", .want = kUntrusted},
      {.name = "untrusted before path", .link = "https://x.example/nothing", .origin = "https://r.example",
       .want = kUntrusted},
      {.name = "bad path", .link = "https://r.example/r/abcdefgh", .origin = "https://r.example", .want = kPath},
      {.name = "bad link", .link = "https://r.example/r/ABCDEFGH?x", .origin = "https://r.example", .want = kE},
      {.name = "bad origin", .link = "https://r.example/r/ABCDEFGH", .origin = "ftp://r.example",
       .want = "link scheme is invalid"},
      {.name = "empty origin", .link = "https://r.example/r/ABCDEFGH", .origin = "", .want = kE},
  };
  for (const IncomingCase& c : cases) {
    const Checked<ReferralLinkTarget> got = link_parse_incoming(c.link, c.origin);
    EXPECT_EQ(failure_text(got), c.want) << c.name;
    // The code is read only on success; refused rows have no target to look at.
    if (got.ok()) {
      EXPECT_EQ(got->code, "ABCDEFGH") << c.name;
    }
  }
  // Plain http, an unusual port and any host are accepted here, because a personal link is not
  // compared with an origin.
  const Checked<ReferralLinkTarget> personal = link_parse_personal_link("http://x.example:1/c/" + kCampaign + "/r/ABCDEFGH");
  ASSERT_TRUE(personal.ok());
  EXPECT_EQ(personal->campaign_id, kCampaign);
  EXPECT_EQ(failure_text(link_parse_personal_link("https://x.example/r/ABCDEFGI")), kPath);
}

// Covers both builders: the relative path, the untouched stored link, the rebuilt campaign link
// and the failures in the order they are checked.
TEST(LinkBuild, PathsAndShareLinks) {
  EXPECT_EQ(*link_build_path("ABCDEFGH", std::nullopt), "/r/ABCDEFGH");
  EXPECT_EQ(*link_build_path("ABCDEFGH", kCampaign), "/c/" + kCampaign + "/r/ABCDEFGH");
  EXPECT_EQ(failure_text(link_build_path("abcdefgh", kCampaign)), "referral code is invalid");
  // The code is valid here, so the check moves on and refuses the capital digits of the campaign.
  EXPECT_EQ(failure_text(link_build_path("ABCDEFGH", "cmp_0123456789ABCDEF0123456789abcdef")), "campaign ID is invalid");

  // Text that is no link proves that nothing parses it when there is no campaign; it reaches both
  // the link and the QR payload unchanged.
  const Checked<ShareAssets> untouched = link_build_share_link("not a link at all", "ABCDEFGH", std::nullopt);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched->personal_link, "not a link at all");
  EXPECT_EQ(untouched->qr_payload, "not a link at all");
  EXPECT_FALSE(untouched->campaign_id.has_value());

  // The stored code and the passed code differ on purpose. The link must keep 23456789 from the
  // stored path, while referral_code reports ABCDEFGH. The port loses its leading zero, and the
  // capital scheme stays.
  const Checked<ShareAssets> rebuilt = link_build_share_link("HTTPS://R.example:0443/r/23456789", "ABCDEFGH", kCampaign);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->personal_link, "HTTPS://R.example:443/c/" + kCampaign + "/r/23456789");
  EXPECT_EQ(rebuilt->qr_payload, rebuilt->personal_link);
  EXPECT_EQ(rebuilt->referral_code, "ABCDEFGH");
  EXPECT_EQ(rebuilt->campaign_id, kCampaign);

  // The code is one letter short, and it is refused before the campaign or the stored link is
  // looked at.
  EXPECT_EQ(failure_text(link_build_share_link("https://r.example/r/23456789", "ABCDEFG", kCampaign)),
            "referral code is invalid");
  EXPECT_EQ(failure_text(link_build_share_link("https://r.example/r/23456789", "ABCDEFGH", "cmp_x")),
            "campaign must be an opaque cmp_ identifier");
  // The stored link fails in the parser at "?", so the parser's sentence comes back and not the
  // one about the path.
  EXPECT_EQ(failure_text(link_build_share_link("https://r.example/r/2345678?", "ABCDEFGH", kCampaign)), kE);
  // This link parses and is a referral path, but it already has a campaign, and only the "/r/"
  // form can be rebuilt.
  EXPECT_EQ(failure_text(link_build_share_link("https://r.example/c/" + kCampaign + "/r/23456789", "ABCDEFGH", kCampaign)),
            "stored personal link path is invalid");
}

// For 300 random stored links, rebuilding with a campaign must give a link that parses, carries
// the stored code and the new campaign, and has the same origin.
TEST(LinkBuild, ShareLinkProperty) {
  const unsigned seed = std::random_device{}();
  // The seed differs between runs, so it is added to failure messages; putting that value in place
  // of the random one replays the run.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  const std::string_view schemes[] = {"https", "http", "HTTPS", "Http"};
  // One host for each accepted kind: plain name, capitals with a final dot, IPv4, bracketed IPv6,
  // labels with a dash and digits, and a single numeric label.
  const std::string_view hosts[] = {"r.example", "R.Example.", "127.0.0.1", "[::1]", "x-1.y2.example", "123"};
  for (int i = 0; i < 300; ++i) {
    std::string code, stored_code, campaign = "cmp_";
    for (int k = 0; k < 8; ++k) {
      code += pick(kReferralCodeAlphabet);
      stored_code += pick(kReferralCodeAlphabet);
    }
    for (int k = 0; k < 32; ++k) campaign += pick("0123456789abcdef");
    const std::string_view scheme = schemes[rng() % std::size(schemes)];
    const std::string_view host = hosts[rng() % std::size(hosts)];
    std::string port;
    // About half the links name a port, from 0 to 69999 with up to two leading zeros, so the
    // rebuilt text can differ from the stored one while the number stays equal.
    if (rng() % 2) port = ":" + std::string(rng() % 3, '0') + std::to_string(rng() % 70000);
    const std::string stored = std::string(scheme) + "://" + std::string(host) + port + "/r/" + stored_code;
    const Checked<ShareAssets> share = link_build_share_link(stored, code, campaign);
    ASSERT_TRUE(share.ok()) << stored;
    const Checked<ReferralLinkTarget> back = link_parse_personal_link(share->personal_link);
    ASSERT_TRUE(back.ok()) << share->personal_link;
    // The link must carry stored_code; the independent code would show up here if the builder used
    // its argument instead.
    EXPECT_EQ(back->code, stored_code);
    EXPECT_EQ(back->campaign_id, campaign);
    // The stored link serves as the origin, which works because the origin's path is ignored.
    EXPECT_TRUE(link_parse_incoming(share->personal_link, stored).ok()) << share->personal_link;
    // Both results hold views, so they are parsed from strings that outlive them. Dereferencing
    // without a check is fine here: the builder has already parsed stored, and the line for back
    // has parsed the new link.
    const ParsedLink a = *link_parse_absolute_url(share->personal_link);
    const ParsedLink b = *link_parse_absolute_url(stored);
    EXPECT_EQ(a.scheme, b.scheme);
    EXPECT_EQ(a.host, b.host);
    // Ports are compared as numbers, so ":0080" and ":80" count as equal.
    EXPECT_EQ(a.port, b.port);
  }
}

// Touches each allowed character class once, both ends of the length range, and the stricter rule
// for the first character: "0a" fails although digits are allowed later.
TEST(CatalogKey, Rule) {
  EXPECT_TRUE(catalog_key_is_valid("a"));
  EXPECT_TRUE(catalog_key_is_valid("a0-._z"));
  EXPECT_TRUE(catalog_key_is_valid(std::string(64, 'k')));
  EXPECT_FALSE(catalog_key_is_valid(std::string(65, 'k')));
  EXPECT_FALSE(catalog_key_is_valid(""));
  EXPECT_FALSE(catalog_key_is_valid("aB"));
  EXPECT_FALSE(catalog_key_is_valid("0a"));
  EXPECT_FALSE(catalog_key_is_valid("a b"));
}

// Mixes both letter cases, digits, "-" and "_", so a successful row also shows that these
// characters are accepted in a token.
const std::string kToken = "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk";  // 43

// Builds an answer that passes the header checks unless told otherwise. An empty cache or referrer
// leaves that header out altogether, and extra is appended afterwards, so repeating a name there
// produces a duplicate header. The names are lower case while the reader asks for "Cache-Control",
// which also tests that their case is ignored.
HttpResponse redirect(std::uint16_t status, std::vector<HttpHeader> extra = {},
                      std::string_view cache = "no-store", std::string_view referrer = "no-referrer") {
  HttpResponse r;
  r.status = status;
  if (!cache.empty()) r.headers.push_back({"cache-control", std::string(cache)});
  if (!referrer.empty()) r.headers.push_back({"referrer-policy", std::string(referrer)});
  for (HttpHeader& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// A 302 with correct headers, so that the location alone decides the outcome.
HttpResponse located(std::string location) { return redirect(302, {{"location", std::move(location)}}); }

// "token", "no_token", "unusable" or "invalid_response <status>".
std::string outcome(const HttpResponse& response) {
  // Kept in a local variable because the pointers and references taken below refer into it.
  const auto got = link_read_redirect_response(response);
  if (const auto* f = std::get_if<RequestFailure>(&got)) {
    // Checked for each failing row, so the table also proves that an invalid answer is not marked
    // for retry.
    EXPECT_FALSE(f->retryable);
    return f->code + " " + std::to_string(f->status);
  }
  const auto& o = std::get<LinkRedirectOutcome>(got);
  if (std::holds_alternative<LinkNoToken>(o)) return "no_token";
  // A token that was read but differs gets its own word, so a wrong cut shows up as a mismatch and
  // not as "token".
  if (const auto* t = std::get_if<LinkToken>(&o)) return t->token == kToken ? "token" : "other token";
  return "unusable";
}

// One server answer and the word that outcome must give for it.
struct RedirectCase {
  std::string name;
  HttpResponse response;
  std::string want;
};

TEST(LinkRedirect, ResponseTable) {
  // Ends in "?", so rows append their parameters directly.
  const std::string base = "https://r.example/welcome?";
  const std::string padded_prefix = "https://r.example/";
  // This is 62 bytes: 19 for the mark, key and "=", and 43 for the token. With the 18-byte prefix,
  // 2030 filler letters make exactly 2110 bytes, and one more crosses the limit.
  const std::string tail = "?attribution_token=" + kToken;
  // Rows first vary the headers and the status, then the location. The 404 row without a cache
  // header and the one with correct headers give the same result, so a bad status is refused
  // either way. In "percent in token", three bytes are replaced by "%41" to keep the length at 43,
  // so only the "%" can cause the refusal. "Other host, query at once" expects the token, because
  // the location's host is not compared with anything.
  const RedirectCase cases[] = {
      {.name = "200", .response = redirect(200), .want = "no_token"},
      {.name = "302 token", .response = located(base + "attribution_token=" + kToken), .want = "token"},
      {.name = "upper-case header values", .response = redirect(200, {}, "NO-STORE", "No-Referrer"), .want = "no_token"},
      {.name = "second directive", .response = redirect(200, {}, "no-store, private"), .want = "invalid_response 200"},
      {.name = "second directive on 302",
       .response = redirect(302, {{"location", base + "attribution_token=" + kToken}}, "no-store, private"),
       .want = "invalid_response 302"},
      {.name = "space around", .response = redirect(200, {}, " no-store"), .want = "invalid_response 200"},
      {.name = "no cache header", .response = redirect(200, {}, ""), .want = "invalid_response 200"},
      {.name = "repeated cache header", .response = redirect(200, {{"cache-control", "no-store"}}),
       .want = "invalid_response 200"},
      {.name = "wrong referrer policy", .response = redirect(302, {}, "no-store", "origin"),
       .want = "invalid_response 302"},
      {.name = "headers before status", .response = redirect(404, {}, ""), .want = "invalid_response 404"},
      {.name = "404 with correct headers", .response = redirect(404), .want = "invalid_response 404"},
      {.name = "301", .response = redirect(301, {{"location", base + "attribution_token=" + kToken}}),
       .want = "invalid_response 301"},
      {.name = "no location", .response = redirect(302), .want = "unusable"},
      {.name = "two locations",
       .response = redirect(302, {{"location", base + "attribution_token=" + kToken}, {"location", "https://x/"}}),
       .want = "unusable"},
      {.name = "parameter first", .response = located(base + "attribution_token=" + kToken + "&x=1"),
       .want = "unusable"},
      {.name = "parameter twice",
       .response = located(base + "attribution_token=" + kToken + "&attribution_token=" + kToken), .want = "unusable"},
      {.name = "earlier key without value", .response = located(base + "attribution_token&attribution_token=" + kToken),
       .want = "unusable"},
      {.name = "other parameters first", .response = located(base + "a=1&&b&attribution_token=" + kToken),
       .want = "token"},
      {.name = "42 characters", .response = located(base + "attribution_token=" + kToken.substr(1)), .want = "unusable"},
      {.name = "44 characters", .response = located(base + "attribution_token=" + kToken + "a"), .want = "unusable"},
      {.name = "percent in token", .response = located(base + "attribution_token=%41" + kToken.substr(3)),
       .want = "unusable"},
      {.name = "fragment", .response = located(base + "attribution_token=" + kToken + "#f"), .want = "unusable"},
      {.name = "fragment before query", .response = located("https://r.example/#x?attribution_token=" + kToken),
       .want = "unusable"},
      {.name = "capital scheme", .response = located("HTTPS://r.example/?attribution_token=" + kToken),
       .want = "unusable"},
      {.name = "http", .response = located("http://r.example/?attribution_token=" + kToken), .want = "unusable"},
      {.name = "user information", .response = located("https://@x?attribution_token=" + kToken), .want = "unusable"},
      {.name = "empty authority", .response = located("https://?attribution_token=" + kToken), .want = "unusable"},
      {.name = "other host, query at once", .response = located("https://elsewhere.example?attribution_token=" + kToken),
       .want = "token"},
      {.name = "no query", .response = located("https://r.example/" + kToken), .want = "unusable"},
      {.name = "space", .response = located("https://r.example/ ?attribution_token=" + kToken), .want = "unusable"},
      {.name = "2110 bytes",
       .response = located(padded_prefix + std::string(2110 - padded_prefix.size() - tail.size(), 'p') + tail),
       .want = "token"},
      {.name = "2111 bytes",
       .response = located(padded_prefix + std::string(2111 - padded_prefix.size() - tail.size(), 'p') + tail),
       .want = "unusable"},
  };
  // Naming the row in the message matters because many rows expect the same word.
  for (const RedirectCase& c : cases) EXPECT_EQ(outcome(c.response), c.want) << c.name;
}

}  // namespace
}  // namespace mivo
