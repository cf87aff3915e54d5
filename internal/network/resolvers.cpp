// The service's resolvers (see resolvers.h).
#include "internal/network/resolvers.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/network/control.h"
#include "internal/network/dialer.h"
#include "internal/network/dns/client.h"
#include "internal/network/errors.h"

#ifndef NORVALE_PUBLIC_RESOLVER
#define NORVALE_PUBLIC_RESOLVER ""
#endif

namespace norvale::network {
namespace {

// Builds the resolvers that send DNS queries over sockets dialled here. Both factories wrap
// dns::LookupIPv4 around a config whose dial callback ignores the address it is offered, picks a
// server itself and connects through DialQuery. They differ in the choice: one walks a fixed list,
// the other reads a process-wide setting guarded by public_mu.
constexpr Duration kQueryConnectTimeout = std::chrono::seconds(8);

std::mutex public_mu;
// Hands out a reference to the shared string, so callers must hold public_mu for as long as they
// use it.
std::string& PublicSetting() {
  static std::string value = NORVALE_PUBLIC_RESOLVER;
  return value;
}

std::string WithPort(const std::string& server) {
  return server.find(':') == std::string::npos ? server + ":53" : server;
}

// A query connection: "tcp" for a stream, else "udp", both IPv4.
Result<OwnedFd> DialQuery(const Context& ctx, std::string_view network, int index, const std::string& server) {
  Dialer d{.timeout = kQueryConnectTimeout, .control = index ? control(index) : SocketControl(), .interface_index = index};
  return d.Dial(ctx, network.starts_with("tcp") ? "tcp4" : "udp4", WithPort(server));
}

}  // namespace

std::string PublicResolver() {
  std::lock_guard lock(public_mu);
  return PublicSetting();
}

void SetPublicResolver(std::string address) {
  std::lock_guard lock(public_mu);
  PublicSetting() = std::move(address);
}

Resolver RotatingResolver(int index, std::vector<std::string> servers) {
  // The config is copied into the returned resolver, and std::function copies its captures; shared
  // pointers keep all copies on one counter and one list.
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto list = std::make_shared<const std::vector<std::string>>(std::move(servers));
  dns::ClientConfig config{.dial = [counter, list, index](const Context& ctx, std::string_view network,
                                                          std::string_view) -> Result<OwnedFd> {
    if (list->empty()) return ErrNoResolver;
    // With three servers, n runs 1, 2, 3, 4 and picks entries 0, 1, 2, 0. The atomic add gives
    // concurrent lookups different turns.
    std::uint32_t n = counter->fetch_add(1) + 1;
    return DialQuery(ctx, network, index, (*list)[(n - 1) % list->size()]);
  }};
  return [config](const Context& ctx, std::string_view host) { return dns::LookupIPv4(ctx, host, config); };
}

Resolver PublicResolverOnly() {
  dns::ClientConfig config{.dial = [](const Context& ctx, std::string_view network,
                                      std::string_view) -> Result<OwnedFd> {
    // Read at dial time, so a later SetPublicResolver also affects resolvers that already exist.
    std::string server = PublicResolver();
    if (server.empty()) return ErrNoResolver;
    return DialQuery(ctx, network, 0, server);
  }};
  return [config](const Context& ctx, std::string_view host) { return dns::LookupIPv4(ctx, host, config); };
}

}  // namespace norvale::network
