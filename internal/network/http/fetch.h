// Fetching one small document: the catalogue, the remote configuration, the
// resources the screens ask for, geolocation answers. Each call builds its own
// client (bound to the physical adapter or following the routes, as the caller
// says), reads the body under the caller's byte limit and closes its connections
// afterwards, so calls share nothing and run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/network/http/client.h"
#include "internal/network/http/header.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/transports_seam.h"

namespace norvale::network {

// "resource URL is not allowed": the allow function refused the URL itself.
extern const Error ErrResourceURLNotAllowed;

struct FetchResult {
  std::string body;
  std::string content_type;  // the Content-Type header, empty when absent
  int status = 0;            // filled whenever an answer arrived, also on error
  Header headers;            // likewise
  Error error;
};

// The service client: 75 s per call, at most 4 redirects, https only.
Result<Client> NewClient(const Context& ctx, bool bound, const Transports& via = DefaultTransports());

FetchResult Fetch(const Context& ctx, std::string_view url, bool bound, std::int64_t limit,
                  const Transports& via = DefaultTransports());
FetchResult FetchAllowed(const Context& ctx, std::string_view url, bool bound, std::int64_t limit, const AllowFunc& allow,
                         const Transports& via = DefaultTransports());
// `extra` is sent exactly as given; `allow` (when set) must admit the URL and
// every redirect target, before the service client's own redirect rules.
FetchResult FetchAllowedHeaders(const Context& ctx, std::string_view url, const Header* extra, bool bound,
                                std::int64_t limit, const AllowFunc& allow, const Transports& via = DefaultTransports());

// Through the tunnel adapter of `protocol`: 30 s, no redirects at all.
FetchResult FetchTunnel(const Context& ctx, std::string_view url, std::string_view protocol, std::int64_t limit,
                        const Transports& via = DefaultTransports());

// One GET through `client`, the body read into memory under `limit`.
FetchResult FetchWith(const Context& ctx, const Client& client, std::string_view url, const Header* extra,
                      std::int64_t limit);

}  // namespace norvale::network
