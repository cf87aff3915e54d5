/*
 * Passes the pipe handler's calls on to the remote configuration and network functions. Each
 * method hands its arguments over unchanged and returns the callee's result as it is, so limits,
 * checks and errors are decided there. Neither class has data members of its own: what a call
 * needs arrives in its arguments.
 */
#include "internal/service/run/pipe_adapters.h"

#include "internal/network/http/probe.h"
#include "internal/service/remoteconfig/fetch_config.h"
#include "internal/service/remoteconfig/resource_allowed.h"

namespace norvale::service {

Result<pipe::ConfigMap> remoteConfiguration::FetchConfig(const Context& ctx, bool bound) {
  // The namespace qualifier matters here and in the methods below: without it the name would
  // resolve to the method itself and recurse without end.
  return remoteconfig::FetchConfig(ctx, bound);
}

bool remoteConfiguration::ResourceAllowed(std::string_view url, const pipe::ConfigMap& saved) {
  return remoteconfig::ResourceAllowed(url, saved);
}

network::FetchResult serviceNetwork::FetchAllowedHeaders(const Context& ctx, std::string_view url,
                                                         const network::Header* extra, bool bound, std::int64_t limit,
                                                         const network::AllowFunc& allow) {
  return network::FetchAllowedHeaders(ctx, url, extra, bound, limit, allow);
}

network::FetchResult serviceNetwork::FetchTunnel(const Context& ctx, std::string_view url, std::string_view protocol,
                                                 std::int64_t limit) {
  return network::FetchTunnel(ctx, url, protocol, limit);
}

Result<network::GeoRequest> serviceNetwork::SelfGeoRequest(std::string_view provider, std::string_view ip) {
  return network::SelfGeoRequest(provider, ip);
}

Result<std::int64_t> serviceNetwork::Probe(const Context& ctx, std::string_view address, bool bound) {
  return network::Probe(ctx, address, bound);
}

}  // namespace norvale::service
