/*
 * Splits and normalizes URL origins by inspecting text alone; no name is looked up and nothing is
 * connected to. parse_url_authority applies the host and port grammar, and the other two entry
 * points build on it: url_host_and_port adds the effective port, while validate_server_origin
 * first refuses unwanted characters and trailing parts, then rebuilds the text from the parsed
 * pieces. The parsed authority is a view into the caller's text, so that text must outlive it; the
 * other two results own their strings.
 */
#include "mivo/core/platform/host/url_authority.h"

#include <algorithm>

namespace mivo {
namespace {

constexpr Failure kAuthorityInvalid{"URL authority is invalid"};
constexpr Failure kOriginInvalid{"server origin must be an absolute HTTPS origin"};
constexpr Failure kPlainHttpRefused{"plain HTTP is allowed only to 127.0.0.1 or [::1] with insecure loopback"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), to_lower_ascii);
  return out;
}

// Writes port only on success. The five-character limit keeps v at 99999 or less, so the sum
// cannot overflow, and it counts leading zeros: 00443 reads as 443, but 000443 is refused.
bool port_valid(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

bool label_valid(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Walks from dot to dot. Both "a..b" and a trailing dot produce an empty label, which label_valid
// refuses; after a trailing dot start equals host.size(), where substr still yields an empty view
// instead of throwing.
bool host_name_valid(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label_valid(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Checked<UrlAuthority> parse_url_authority(std::string_view text) {
  UrlAuthority out;
  std::string_view port_text;
  bool port_given = false;
  // The bracket form has to be recognized first, because the colons inside it would otherwise be
  // taken for the start of a port.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return kAuthorityInvalid;
    const std::string_view inside = text.substr(1, close - 1);
    if (inside.empty() || inside.find(':') == std::string_view::npos) return kAuthorityInvalid;
    for (const char c : inside) {
      if (!is_hex(c) && c != '.' && c != ':') return kAuthorityInvalid;
    }
    out.host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return kAuthorityInvalid;
      port_text = rest.substr(1);
      port_given = true;
    }
  } else {
    // Without a colon, substr(0, npos) takes the whole text as the host. A second colon ends up in
    // port_text, where it fails as a non-digit.
    const std::size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (!host_name_valid(out.host)) return kAuthorityInvalid;
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      port_given = true;
    }
  }
  // port_given keeps "host" apart from "host:". The second has an empty port text and must fail
  // rather than count as having no port.
  if (port_given) {
    if (!port_valid(port_text, out.port)) return kAuthorityInvalid;
    out.has_port = true;
  }
  return out;
}

Checked<HostAndPort> url_host_and_port(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return kAuthorityInvalid;
  const std::string_view scheme = origin.substr(0, sep);
  Checked<UrlAuthority> authority = parse_url_authority(origin.substr(sep + 3));
  if (!authority) return authority.failure();
  HostAndPort out;
  std::string_view host = authority->host;
  // The parser accepts an opening bracket only with its closing one at the end of the host, so
  // cutting one character from each side turns [::1] into ::1.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  out.port = authority->has_port ? authority->port : (scheme == "https" ? 443 : 80);
  return out;
}

Checked<std::string> validate_server_origin(std::string_view text, bool allow_insecure_loopback) {
  if (text.empty() || text.size() > 2048) return kOriginInvalid;
  for (const char c : text) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7E).
    if (c < 0x21 || c > 0x7E) return kOriginInvalid;
  }
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return kOriginInvalid;
  const std::string scheme = lower(text.substr(0, sep));
  std::string_view authority_text = text.substr(sep + 3);
  // Only one slash is dropped, so a second one is still there for the search below to refuse.
  if (!authority_text.empty() && authority_text.back() == '/') authority_text.remove_suffix(1);
  if (authority_text.empty() || authority_text.find_first_of("/?#@\\") != std::string_view::npos) {
    return kOriginInvalid;
  }
  Checked<UrlAuthority> authority = parse_url_authority(authority_text);
  if (!authority) return kOriginInvalid;
  const std::string host = lower(authority->host);
  const bool loopback_host = host == "127.0.0.1" || host == "[::1]";
  std::uint16_t default_port = 0;
  if (scheme == "https") {
    default_port = 443;
  } else if (scheme == "http") {
    if (!allow_insecure_loopback || !loopback_host) return kPlainHttpRefused;
    default_port = 80;
  } else {
    return kOriginInvalid;
  }
  std::string out = scheme + "://" + host;
  // The port is printed from its number, so with https :0443 disappears and :08443 becomes :8443.
  // This makes the result its own normal form.
  if (authority->has_port && authority->port != default_port) out += ":" + std::to_string(authority->port);
  return out;
}

}  // namespace mivo
