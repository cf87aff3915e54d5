/*
 * Splits links into parts, applies the rules to each part and assembles new links from parts that
 * passed. A full link goes through link_parse_absolute_url first, and the incoming and personal
 * routes then hand its path to link_parse_referral_path. The parser returns views into the
 * caller's text, while targets and share assets own copies, so only a ParsedLink depends on that
 * text staying alive. A redirect's Location does not use this parser: location_token applies its
 * own, narrower rules. No function here keeps state between calls.
 */
#include "mivo/core/referral/referral_link.h"

#include <algorithm>
#include <utility>

#include "mivo/core/platform/host/header_block.h"
#include "mivo/core/referral/referral_code.h"
#include "mivo/core/text/hex.h"

namespace mivo {
namespace {

constexpr Failure kLinkInvalid{"link must be an absolute HTTP(S) URL without credentials, query or fragment"};
constexpr Failure kPathInvalid{"incoming referral link path is invalid"};
constexpr Failure kCodeInvalid{"referral code is invalid"};

// These tests cover ASCII only and ignore the C locale; a byte above 0x7F belongs to none of the
// classes.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool ipv4_valid(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Three digits at most also keeps std::stoi below from throwing on an empty, non-numeric or
    // overflowing part. Leading zeros are read as decimal, so "010" is 10.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool dns_name_valid(std::string_view host) {
  // One final dot is dropped from this local view only; the parsed host keeps it, which matters
  // when hosts are compared.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t start = 0;
  std::size_t labels = 0;
  std::string_view last;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !(is_alpha(label.front()) || is_digit(label.front())) || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; })) {
      return false;
    }
    last = label;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels == 1 || is_alpha(last.front());
}

bool path_valid(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  // "%" is absent because it is valid only as the start of a complete escape, tested below.
  constexpr std::string_view kMarks = "-_.!~*'():@&=+$,;/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (is_alpha(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos) continue;
    // The bound makes both digits exist before they are read: in "/%2" the "%" is at 1 and 1 + 2
    // is not below 3, so the path is refused. Escapes are checked but not decoded.
    if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Checked<ParsedLink> link_parse_absolute_url(std::string_view text) {
  if (text.empty() || text.size() > 2048) return kLinkInvalid;
  // Bytes above 0x7F fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7E).
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return kLinkInvalid;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return kLinkInvalid;
  ParsedLink out;
  out.scheme = text.substr(0, sep);
  if (!iequal(out.scheme, "https") && !iequal(out.scheme, "http")) return Failure{"link scheme is invalid"};
  const std::string_view rest = text.substr(sep + 3);
  // Tested before the split, so either mark is refused in the host as well as in the path.
  if (rest.find_first_of("#?") != std::string_view::npos) return kLinkInvalid;
  const std::size_t slash = rest.find('/');
  // Without a slash, slash is npos and the whole rest becomes the authority.
  const std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return kLinkInvalid;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return kLinkInvalid;
    const std::string_view inside = authority.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos ||
        !std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == '.' || c == ':'; })) {
      return kLinkInvalid;
    }
    out.host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kLinkInvalid;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!ipv4_valid(out.host) && !dns_name_valid(out.host)) return kLinkInvalid;
  }
  if (!port_text.empty()) {
    std::int64_t port = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) return kLinkInvalid;
      port = port * 10 + (c - '0');
      // Testing after each digit keeps the 64-bit sum far from overflow however long the text is.
      // Leading zeros add nothing: "00080" gives 80. The limit is the int32 maximum, so 70000 is
      // accepted.
      if (port > 2147483647) return kLinkInvalid;
    }
    out.port = static_cast<std::int32_t>(port);
  }
  if (!path_valid(out.path)) return kLinkInvalid;
  return out;
}

bool is_owned_campaign_id(std::string_view text) {
  // The size test guards begin() + 4, and && stops before it on a shorter text.
  return text.size() == 36 && text.starts_with("cmp_") &&
         std::all_of(text.begin() + 4, text.end(), is_lower_hex_digit);
}

Checked<ReferralLinkTarget> link_parse_referral_path(std::string_view path) {
  if (path.starts_with("/r/")) {
    const std::string_view code = path.substr(3);
    // The code must fill the remainder exactly, so a trailing slash makes it nine bytes and fails.
    if (!check_referral_code(code)) return kPathInvalid;
    return ReferralLinkTarget{std::string(code), std::nullopt};
  }
  if (path.starts_with("/c/")) {
    const std::string_view rest = path.substr(3);
    // The first match is the right one, because a valid campaign ID contains no slash.
    const std::size_t r = rest.find("/r/");
    if (r == std::string_view::npos) return kPathInvalid;
    const std::string_view campaign = rest.substr(0, r);
    const std::string_view code = rest.substr(r + 3);
    if (!is_owned_campaign_id(campaign) || !check_referral_code(code)) return kPathInvalid;
    return ReferralLinkTarget{std::string(code), std::string(campaign)};
  }
  return kPathInvalid;
}

bool catalog_key_is_valid(std::string_view text) {
  if (text.empty() || text.size() > 64 || !(text.front() >= 'a' && text.front() <= 'z')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

Checked<ReferralLinkTarget> link_parse_incoming(std::string_view link, std::string_view server_origin) {
  // The link is parsed before the origin, so when both are bad the link's failure is the one
  // returned.
  Checked<ParsedLink> parsed = link_parse_absolute_url(link);
  if (!parsed) return parsed.failure();
  Checked<ParsedLink> origin = link_parse_absolute_url(server_origin);
  if (!origin) return origin.failure();
  const auto effective_port = [](const ParsedLink& l) -> std::int32_t {
    if (l.port) return *l.port;
    return iequal(l.scheme, "https") ? 443 : 80;
  };
  // Hosts are compared as text, not resolved or normalised: "r.example." differs from "r.example",
  // and "[::1]" from "[0::1]".
  if (!iequal(parsed->scheme, origin->scheme) || !iequal(parsed->host, origin->host) ||
      effective_port(*parsed) != effective_port(*origin)) {
    return Failure{"incoming referral link origin is not trusted"};
  }
  // Reached only after the origin matched, so a foreign link with a bad path reports the origin
  // failure.
  return link_parse_referral_path(parsed->path);
}

Checked<ReferralLinkTarget> link_parse_personal_link(std::string_view link) {
  Checked<ParsedLink> parsed = link_parse_absolute_url(link);
  if (!parsed) return parsed.failure();
  return link_parse_referral_path(parsed->path);
}

Checked<std::string> link_build_path(std::string_view code, std::optional<std::string_view> campaign_id) {
  if (!check_referral_code(code)) return kCodeInvalid;
  if (!campaign_id) return "/r/" + std::string(code);
  if (!is_owned_campaign_id(*campaign_id)) return Failure{"campaign ID is invalid"};
  return "/c/" + std::string(*campaign_id) + "/r/" + std::string(code);
}

Checked<ShareAssets> link_build_share_link(std::string_view stored_personal_link, std::string_view code,
                                           std::optional<std::string_view> campaign_id) {
  // The code is checked in both branches, even where the stored link is passed on without being
  // parsed.
  if (!check_referral_code(code)) return kCodeInvalid;
  ShareAssets out;
  if (!campaign_id) {
    out.personal_link = std::string(stored_personal_link);
  } else {
    if (!is_owned_campaign_id(*campaign_id)) return Failure{"campaign must be an opaque cmp_ identifier"};
    Checked<ParsedLink> parsed = link_parse_absolute_url(stored_personal_link);
    if (!parsed) return parsed.failure();
    const std::string_view path = parsed->path;
    // Only the "/r/" form can be rebuilt; a stored link that already names a campaign is refused,
    // not re-targeted.
    if (!path.starts_with("/r/") || !check_referral_code(path.substr(3))) {
      return Failure{"stored personal link path is invalid"};
    }
    // Scheme and host are copied as written, but the port is printed from its number, so ":0443"
    // becomes ":443". The link keeps the code found in the stored path; the code argument goes
    // only into referral_code.
    out.personal_link = std::string(parsed->scheme) + "://" + std::string(parsed->host);
    if (parsed->port) out.personal_link += ":" + std::to_string(*parsed->port);
    out.personal_link += "/c/" + std::string(*campaign_id) + "/r/" + std::string(path.substr(3));
    out.campaign_id = std::string(*campaign_id);
  }
  out.referral_code = std::string(code);
  out.qr_payload = out.personal_link;
  return out;
}

namespace {

bool header_is_exactly(const HttpHeaderList& headers, std::string_view name, std::string_view want) {
  const Checked<std::string_view> value = http_header_single(headers, name);
  // The value is compared whole, with no trimming or splitting at commas, so "no-store, private"
  // does not match "no-store".
  return value.ok() && iequal(*value, want);
}

// The token that a redirect's Location carries, if it carries a usable one.
std::optional<std::string> location_token(const HttpHeaderList& headers) {
  const Checked<std::string_view> header = http_header_single(headers, "Location");
  if (!header) return std::nullopt;
  const std::string_view location = *header;
  if (location.size() > 2110) return std::nullopt;
  // Starts at 0x21, one above the link parser's range, so a space is refused too.
  if (!std::all_of(location.begin(), location.end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
    return std::nullopt;
  }
  constexpr std::string_view kScheme = "https://";
  if (!location.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = location.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = rest.substr(question + 1);
  constexpr std::string_view kParam = "attribution_token=";
  // Only the parameter after the last "&" can carry the token; anything following it makes the
  // location unusable.
  const std::size_t last_amp = query.rfind('&');
  const std::string_view last = last_amp == std::string_view::npos ? query : query.substr(last_amp + 1);
  if (!last.starts_with(kParam)) return std::nullopt;
  if (last_amp != std::string_view::npos) {
    std::string_view earlier = query.substr(0, last_amp);
    while (true) {
      const std::size_t amp = earlier.find('&');
      const std::string_view param = earlier.substr(0, amp);
      // A second use of the key is refused, even without a value: with no "=", find gives npos and
      // the whole parameter is compared. Empty parameters, as in "a=1&&b", pass.
      if (param.substr(0, param.find('=')) == "attribution_token") return std::nullopt;
      if (amp == std::string_view::npos) break;
      earlier.remove_prefix(amp + 1);
    }
  }
  const std::string_view value = last.substr(kParam.size());
  if (!installer_token_validate(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::variant<LinkRedirectOutcome, RequestFailure> link_read_redirect_response(const HttpResponse& response) {
  // The headers are judged before the status, so even a 200 without them is a failure.
  if (!header_is_exactly(response.headers, "Cache-Control", "no-store") ||
      !header_is_exactly(response.headers, "Referrer-Policy", "no-referrer")) {
    return invalid_response_failure(response.status);
  }
  if (response.status == 200) return LinkRedirectOutcome{LinkNoToken{}};
  if (response.status != 302) return invalid_response_failure(response.status);
  if (std::optional<std::string> token = location_token(response.headers)) {
    return LinkRedirectOutcome{LinkToken{std::move(*token)}};
  }
  // A 302 without a usable token is still a valid answer with its own outcome, not a request
  // failure.
  return LinkRedirectOutcome{LinkUnusableLocation{}};
}

}  // namespace mivo
