// See resource_allowed.h. URLs are taken apart with libcurl's own URL parser,
// the one the download itself uses, so the path compared here is the path the
// request will carry.
#include "internal/service/remoteconfig/resource_allowed.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/network/http/valid_https.h"

namespace norvale::remoteconfig {
namespace {

constexpr std::string_view kResourcePrefix = "/norvale/";

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// The parts of a URL a request is made of, as libcurl sends them.
struct RequestTarget {
  std::string scheme;     // lower case
  std::string host;       // as written, IPv6 literals in brackets
  std::string port;       // empty when the URL names none
  std::string path;       // dot segments resolved, percent-encoding kept

  // The host part with its port, when it has one.
  std::string Authority() const { return port.empty() ? host : host + ":" + port; }
};

std::optional<std::string> Part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<RequestTarget> ParseTarget(std::string_view text) {
  std::unique_ptr<CURLU, UrlHandleDeleter> h(curl_url());
  if (!h) return std::nullopt;
  const std::string s(text);
  if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  RequestTarget t;
  t.scheme = Part(h.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : t.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  t.host = Part(h.get(), CURLUPART_HOST).value_or("");
  t.port = Part(h.get(), CURLUPART_PORT).value_or("");
  t.path = Part(h.get(), CURLUPART_PATH).value_or("/");
  return t;
}

// The name part of an authority "host", "host:port" or "[v6]:port".
std::string_view HostName(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(0, end + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// A percent-encoded ".", "/" or "\", or a "\" as it stands: a server may turn
// any of them into a step out of the folder the path seems to stay in.
bool HasDisguisedSeparator(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    if (i + 2 >= path.size()) continue;
    const char hi = path[i + 1];
    const char lo = static_cast<char>(path[i + 2] | 0x20);  // lower case
    if (hi == '2' && (lo == 'e' || lo == 'f')) return true;
    if (hi == '5' && lo == 'c') return true;
  }
  return false;
}

}  // namespace

bool ResourceAllowed(std::string_view url, const ConfigMap& saved, std::string_view config_host) {
  if (!network::ValidHTTPS(url)) return false;
  const std::optional<RequestTarget> target = ParseTarget(url);
  if (!target || target->scheme != "https") return false;
  if (!target->port.empty() && target->port != "443") return false;

  const std::string_view config_name = HostName(config_host);
  if (!config_name.empty() && target->host == config_name && target->path.starts_with(kResourcePrefix) &&
      !HasDisguisedSeparator(target->path)) {
    return true;
  }

  auto du = saved.find("du");
  if (du == saved.end() || !du->second.is_string()) return false;
  const std::optional<RequestTarget> disclaimer = ParseTarget(du->second.get_ref<const std::string&>());
  return disclaimer && disclaimer->scheme == "https" && target->Authority() == disclaimer->Authority() &&
         target->path == disclaimer->path;
}

}  // namespace norvale::remoteconfig
