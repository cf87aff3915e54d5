// The pieces of a URL that the HTTP client decides on: scheme, user information,
// host, port and fragment, parsed with libcurl's own URL parser so that what we
// check is exactly what the transfer will use.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvale::network {

struct Url {
  std::string text;      // the full URL as libcurl prints it
  std::string scheme;    // lower case
  bool has_user_info = false;  // "user@", "user:password@" or even "@" before the host
  std::string host;      // as written, IPv6 literals in brackets
  int port = 0;          // explicit or the scheme's default (0 when unknown)
  std::string fragment;  // empty when none

  // "scheme://host:port": two URLs share an origin when these are equal.
  std::string Origin() const;
};

// Parses an absolute URL of any scheme.
Result<Url> ParseUrl(std::string_view text);

// Resolves `ref` (absolute or relative, as a Location header carries it) against
// the absolute URL `base`.
Result<Url> ResolveReference(std::string_view base, std::string_view ref);

// The URL without user information, query and fragment, for error messages: a
// query may carry keys that must not reach a log.
std::string UrlForMessage(std::string_view text);

}  // namespace norvale::network
