// The text rules of referral links: an absolute HTTP(S) link without
// credentials, query or fragment, its referral path ("/r/CODE" or
// "/c/cmp_…/r/CODE", the code checked by check_referral_code), the trusted-origin
// test of an incoming link, the two link builders, the catalog-key rule and the
// check of the server's answer to a personal-link request. Pure functions over
// the given text; failures are fixed sentences that never quote the link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mivo/core/checked.h"
#include "mivo/core/identity/installer_token.h"  // installer_token_validate
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

struct ParsedLink {
  std::string_view scheme;  // as written
  std::string_view host;    // as written, IPv6 brackets kept
  std::optional<std::int32_t> port;
  std::string_view path;    // from the first "/" after the host; may be empty
};

// "link must be an absolute HTTP(S) URL without credentials, query or fragment"
// or "link scheme is invalid".
Checked<ParsedLink> link_parse_absolute_url(std::string_view text);

struct ReferralLinkTarget {
  std::string code;
  std::optional<std::string> campaign_id;
};

// "incoming referral link path is invalid" unless the path is a referral path.
Checked<ReferralLinkTarget> link_parse_referral_path(std::string_view path);

// 36 bytes: "cmp_" and 32 lower-case hexadecimal digits.
bool is_owned_campaign_id(std::string_view text);

// 1 to 64 bytes: a-z first, then a-z, 0-9, "-", "." or "_".
bool catalog_key_is_valid(std::string_view text);

// The trusted-origin test: both texts must parse (their own failure texts), the
// schemes and hosts must be equal ignoring ASCII case (hosts as written), and the
// effective ports equal (443 for https, else 80, when none is named), else
// "incoming referral link origin is not trusted"; then the link's path must be a
// referral path. The origin's path is ignored.
Checked<ReferralLinkTarget> link_parse_incoming(std::string_view link, std::string_view server_origin);

// An absolute link whose path is a referral path of either form; no origin test.
Checked<ReferralLinkTarget> link_parse_personal_link(std::string_view link);

// "/r/CODE" or "/c/CAMPAIGN/r/CODE"; "referral code is invalid" or
// "campaign ID is invalid".
Checked<std::string> link_build_path(std::string_view code, std::optional<std::string_view> campaign_id);

struct ShareAssets {
  std::string personal_link;
  std::string referral_code;
  std::optional<std::string> campaign_id;
  std::string qr_payload;  // always the personal link
  friend bool operator==(const ShareAssets&, const ShareAssets&) = default;
};

// Without a campaign the stored link is passed on untouched; with one it is
// rebuilt as scheme://host[:port]/c/CAMPAIGN/r/CODE from a stored "/r/" link.
// "referral code is invalid", "campaign must be an opaque cmp_ identifier", the
// link parser's texts, or "stored personal link path is invalid".
Checked<ShareAssets> link_build_share_link(std::string_view stored_personal_link, std::string_view code,
                                           std::optional<std::string_view> campaign_id);

// The answer to a personal-link request.
struct LinkNoToken {
  friend bool operator==(LinkNoToken, LinkNoToken) = default;
};
struct LinkToken {
  std::string token;  // an installer token, 43 characters
  friend bool operator==(const LinkToken&, const LinkToken&) = default;
};
struct LinkUnusableLocation {
  friend bool operator==(LinkUnusableLocation, LinkUnusableLocation) = default;
};
using LinkRedirectOutcome = std::variant<LinkNoToken, LinkToken, LinkUnusableLocation>;

// Cache-Control must be exactly "no-store" and Referrer-Policy exactly
// "no-referrer" (each once, ASCII case ignored), then the status must be 200
// (no token) or 302 (the Location's last query parameter "attribution_token"
// carries the token, or the location is unusable); otherwise the request
// failure "invalid_response" with the status. The Location is never followed.
std::variant<LinkRedirectOutcome, RequestFailure> link_read_redirect_response(const HttpResponse& response);

}  // namespace mivo
