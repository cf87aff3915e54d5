// See valid_https.h.
#include "internal/network/http/valid_https.h"

#include "internal/network/http/url.h"

namespace norvale::network {

bool ValidHTTPS(std::string_view text) {
  // libcurl forgives missing or extra slashes ("https:/host", "https:///path")
  // and finds a host there; as written, such a URL has none.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//" || text.substr(colon + 3, 1) == "/") {
    return false;
  }
  auto url = ParseUrl(text);
  return url.ok() && url->scheme == "https" && !url->host.empty() && !url->has_user_info && url->fragment.empty();
}

}  // namespace norvale::network
