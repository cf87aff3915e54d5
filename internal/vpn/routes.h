// The IPv4 side of a tunnel adapter the engine owns: interface metric, DAD and
// MTU, the MASQUE tunnel address, the tunnel's DNS servers and the two
// half-default routes that send all IPv4 traffic into the tunnel; and taking
// them back, for one adapter or, after a crash or before an uninstall, for
// both adapters the product owns, found by name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/vpn/dns_rule.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::vpn {

// The adapters the product owns, in the order they are cleaned.
inline constexpr std::array<std::string_view, 2> kOwnedAdapterNames = {"Norvale MASQUE", "Norvale OpenVPN"};

// The tunnel routes, in order: 0.0.0.0/1 and 128.0.0.0/1.
struct TunnelRoute {
  std::string_view destination;
  std::uint8_t prefix_length;
};
inline constexpr std::array<TunnelRoute, 2> kTunnelRoutes = {TunnelRoute{"0.0.0.0", 1}, TunnelRoute{"128.0.0.0", 1}};

inline constexpr std::uint32_t kMasqueInterfaceMtu = 1200;

// True when the error is, or wraps, ERROR_FILE_NOT_FOUND (2) or ERROR_NOT_FOUND
// (1168): an adapter, route or key that is already gone.
bool adapterAbsent(const Error& err);

// The tunnel operations against one IP Helper and one DNS policy table.
class TunnelNetwork {
 public:
  TunnelNetwork(iphelper::IpHelper& ip, DnsPolicy& dns) : ip_(ip), dns_(dns) {}

  // The LUID of an owned adapter by name (found regardless of case); any other
  // name: "unowned adapter", without looking. FindAdapter's errors, including
  // "network adapter not found", pass unchanged.
  Result<iphelper::Luid> ownedAdapter(std::string_view name);
  // Metric 1 without automatic metric, no DAD transmissions, and the MTU
  // unless it is 0: "read tunnel interface: %w", "configure tunnel interface: %w".
  Error setOwnedInterface(iphelper::Luid luid, std::uint32_t mtu);
  // The MASQUE adapter's whole set-up, in order: interface, the /32 as its only
  // IPv4 address, the wait (15 s at most, every 20 ms on the context's clock)
  // for the address to become Preferred, the DNS servers, the two routes
  // (on-link, metric 1), the DNS policy rule and the cache flush. What a
  // failed step changed stays for cleanupRoute.
  Error setupMasqueRoute(const Context& ctx, iphelper::Luid luid, std::string_view address);
  // Undoes the set-up of one tunnel adapter: the DNS policy rule, the two
  // routes on this adapter and its DNS servers. An adapter, route or DNS entry
  // already gone counts as undone.
  Error cleanupRoute(const Context& ctx, iphelper::Luid luid);
  // The DNS policy rule, then cleanupRoute for each owned adapter that exists.
  Error CleanupOwnedRoutes(const Context& ctx);

 private:
  iphelper::IpHelper& ip_;
  DnsPolicy& dns_;
};

// The machine's: SystemIpHelper and SystemDnsPolicy.
TunnelNetwork& SystemTunnelNetwork();

// The same operations on the machine.
Result<iphelper::Luid> ownedAdapter(std::string_view name);
Error setOwnedInterface(iphelper::Luid luid, std::uint32_t mtu);
Error setupMasqueRoute(const Context& ctx, iphelper::Luid luid, std::string_view address);
Error cleanupRoute(const Context& ctx, iphelper::Luid luid);
Error CleanupOwnedRoutes(const Context& ctx);

}  // namespace norvale::vpn
