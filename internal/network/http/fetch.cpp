// The shared fetch routine and its client variants (see fetch.h).
#include "internal/network/http/fetch.h"

#include "internal/network/http/limits.h"

namespace norvale::network {

// Fetches one document by GET into memory and reports body, status, headers and error together.
// Fetch and FetchAllowed both end in FetchAllowedHeaders, which checks the URL, builds the
// redirect policy, obtains a transport and passes the request to FetchWith; FetchTunnel ends in
// FetchWith too, over a tunnel transport with its own policy and timeout. These calls build and
// close their own client, while a caller of NewClient and FetchWith keeps its client.
const Error ErrResourceURLNotAllowed = Error::Sentinel("resource URL is not allowed");

namespace {

Client MakeClient(TransportSource source, ClientOptions options, const Transports& via) {
  if (via.test_ca_pem) return Client::ForTesting(std::move(source), std::move(options), *via.test_ca_pem);
  return Client(std::move(source), std::move(options));
}

// The transport is obtained here and not during the client's first request, so a failure goes back
// to the caller unchanged and before anything is sent. The source lambda then hands out that same
// transport.
Result<Client> ClientWithPolicy(const Context& ctx, bool bound, RedirectPolicy policy, const Transports& via) {
  auto transport = via.fetch(ctx, bound);
  if (!transport.ok()) return transport.error();
  Transport t = *transport;
  return MakeClient([t](const Context&) -> Result<Transport> { return t; },
                    ClientOptions{.timeout = kClientTimeout, .redirect = std::move(policy)}, via);
}

}  // namespace

Result<Client> NewClient(const Context& ctx, bool bound, const Transports& via) {
  return ClientWithPolicy(ctx, bound, ServiceRedirectPolicy(), via);
}

FetchResult FetchWith(const Context& ctx, const Client& client, std::string_view url, const Header* extra,
                      std::int64_t limit) {
  Request req{.method = "GET", .url = std::string(url)};
  if (extra) {
    // Set replaces what an earlier round stored: a name with two values comes up twice and still
    // sends two, where appending would send four.
    for (const auto& [name, value] : extra->Fields()) req.headers.Set(name, extra->Values(name));
  }
  FetchResult out;
  Response resp = client.Do(ctx, req, limit, [&out, limit](std::string_view chunk) -> Error {
    // Grow by doubling but never past the limit, so a body at the limit costs
    // the limit and not the next power of two.
    std::size_t need = out.body.size() + chunk.size();
    if (need > out.body.capacity()) {
      out.body.reserve(std::min<std::size_t>(std::max(need, out.body.capacity() * 2), static_cast<std::size_t>(limit)));
    }
    out.body.append(chunk);
    return {};
  });
  out.status = resp.status;
  out.headers = std::move(resp.headers);
  out.error = resp.error;
  // Status and headers stay for the caller, but the body of a refused answer is dropped. A 200
  // that breaks off for another reason keeps the bytes received, so error has to be checked before
  // body is used.
  if (Is(out.error, ErrResponseTooLarge) || out.status != 200) {
    out.body.clear();
  } else {
    out.content_type = out.headers.Get("Content-Type");
  }
  return out;
}

FetchResult Fetch(const Context& ctx, std::string_view url, bool bound, std::int64_t limit, const Transports& via) {
  return FetchAllowed(ctx, url, bound, limit, AllowFunc(), via);
}

FetchResult FetchAllowed(const Context& ctx, std::string_view url, bool bound, std::int64_t limit, const AllowFunc& allow,
                         const Transports& via) {
  return FetchAllowedHeaders(ctx, url, nullptr, bound, limit, allow, via);
}

FetchResult FetchAllowedHeaders(const Context& ctx, std::string_view url, const Header* extra, bool bound,
                                std::int64_t limit, const AllowFunc& allow, const Transports& via) {
  // An empty AllowFunc, as Fetch passes, skips this check and leaves the service redirect rules
  // alone in charge.
  if (allow && !allow(url)) return FetchResult{.error = ErrResourceURLNotAllowed};
  RedirectPolicy policy = ServiceRedirectPolicy();
  if (allow) policy = AllowListRedirectPolicy(allow, std::move(policy));
  auto client = ClientWithPolicy(ctx, bound, std::move(policy), via);
  if (!client.ok()) return FetchResult{.error = client.error()};
  FetchResult out = FetchWith(ctx, *client, url, extra, limit);
  client->CloseIdleConnections();
  return out;
}

FetchResult FetchTunnel(const Context& ctx, std::string_view url, std::string_view protocol, std::int64_t limit,
                        const Transports& via) {
  auto transport = via.tunnel(ctx, protocol);
  if (!transport.ok()) return FetchResult{.error = transport.error()};
  Transport t = *transport;
  Client client = MakeClient([t](const Context&) -> Result<Transport> { return t; },
                             ClientOptions{.timeout = kTunnelFetchTimeout, .redirect = TunnelRedirectPolicy()}, via);
  FetchResult out = FetchWith(ctx, client, url, nullptr, limit);
  client.CloseIdleConnections();
  return out;
}

}  // namespace norvale::network
