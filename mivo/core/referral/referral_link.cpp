#include "mivo/core/referral/referral_link.h"

#include <algorithm>

#include "mivo/core/referral/referral_code.h"
#include "mivo/core/text/hex.h"

namespace mivo {
namespace {

constexpr Failure kLinkInvalid{"link must be an absolute HTTP(S) URL without credentials, query or fragment"};
constexpr Failure kPathInvalid{"incoming referral link path is invalid"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool ipv4_valid(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool dns_name_valid(std::string_view host) {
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
  constexpr std::string_view kMarks = "-_.!~*'():@&=+$,;/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (is_alpha(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos) continue;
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
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return kLinkInvalid;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return kLinkInvalid;
  ParsedLink out;
  out.scheme = text.substr(0, sep);
  if (!iequal(out.scheme, "https") && !iequal(out.scheme, "http")) return Failure{"link scheme is invalid"};
  const std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("#?") != std::string_view::npos) return kLinkInvalid;
  const std::size_t slash = rest.find('/');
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
      if (port > 2147483647) return kLinkInvalid;
    }
    out.port = static_cast<std::int32_t>(port);
  }
  if (!path_valid(out.path)) return kLinkInvalid;
  return out;
}

bool is_owned_campaign_id(std::string_view text) {
  return text.size() == 36 && text.starts_with("cmp_") &&
         std::all_of(text.begin() + 4, text.end(), is_lower_hex_digit);
}

Checked<ReferralLinkTarget> link_parse_referral_path(std::string_view path) {
  if (path.starts_with("/r/")) {
    const std::string_view code = path.substr(3);
    if (!check_referral_code(code)) return kPathInvalid;
    return ReferralLinkTarget{std::string(code), std::nullopt};
  }
  if (path.starts_with("/c/")) {
    const std::string_view rest = path.substr(3);
    const std::size_t r = rest.find("/r/");
    if (r == std::string_view::npos) return kPathInvalid;
    const std::string_view campaign = rest.substr(0, r);
    const std::string_view code = rest.substr(r + 3);
    if (!is_owned_campaign_id(campaign) || !check_referral_code(code)) return kPathInvalid;
    return ReferralLinkTarget{std::string(code), std::string(campaign)};
  }
  return kPathInvalid;
}

}  // namespace mivo
