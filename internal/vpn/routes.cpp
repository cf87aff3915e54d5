// Tunnel interface, addresses, DNS servers and routes (see routes.h).
#include "internal/vpn/routes.h"

#include "internal/network/errors.h"
#include "internal/network/find_adapter.h"
#include "internal/vpn/ipv4_text.h"

namespace norvale::vpn {

namespace {

// The timeout message in setupMasqueRoute spells out "15 seconds", so this value and that text
// change together.
constexpr Duration kAddressWait = 15s;
constexpr Duration kAddressPoll = 20ms;

std::string RouteText(const TunnelRoute& r) { return fmt::format("{}/{}", r.destination, r.prefix_length); }

// Compares destination and prefix length alone: next hop, metric and interface play no part.
// Another adapter may hold the same prefix, so the caller must check the LUID first.
bool IsTunnelRoute(const iphelper::RouteRow& row) {
  for (const auto& r : kTunnelRoutes) {
    if (row.destination == r.destination && row.prefix_length == r.prefix_length) return true;
  }
  return false;
}


}  // namespace

bool adapterAbsent(const Error& err) {
  if (!err) return false;
  if (auto code = err.PlatformCode();
      code && (*code == iphelper::kErrorFileNotFound || *code == iphelper::kErrorNotFound)) {
    return true;
  }
  // Wrapped and joined causes are searched to any depth, and one matching cause is enough for the
  // whole error.
  for (const auto& cause : err.causes()) {
    if (adapterAbsent(cause)) return true;
  }
  return false;
}

Result<iphelper::Luid> TunnelNetwork::ownedAdapter(std::string_view name) {
  bool owned = false;
  // The comparison is exact, so "norvale masque" is refused here even though the lookup below
  // ignores case.
  for (auto n : kOwnedAdapterNames) owned = owned || n == name;
  if (!owned) return Error::New("unowned adapter");
  auto found = network::FindAdapter(ip_, name);
  if (!found.ok()) return found.error();
  return found->luid;
}

Error TunnelNetwork::setOwnedInterface(iphelper::Luid luid, std::uint32_t mtu) {
  // The row is read, changed and written back whole, so settings not named here keep their present
  // values.
  auto row = ip_.IpInterfaceEntry(luid);
  if (!row.ok()) return Errorf("read tunnel interface: {}", row.error());
  // With the automatic metric on, Windows computes the metric itself; the flag goes off so that
  // the 1 holds.
  row->use_automatic_metric = false;
  row->metric = 1;
  row->dad_transmits = 0;
  if (mtu != 0) row->mtu = mtu;
  if (Error err = ip_.SetIpInterfaceEntry(*row)) return Errorf("configure tunnel interface: {}", err);
  return {};
}

Error TunnelNetwork::setupMasqueRoute(const Context& ctx, iphelper::Luid luid, std::string_view address) {
  // Checked before anything is changed. The canonical text then serves both the assignment and the
  // lookup in the wait loop.
  const std::string addr = CanonicalIPv4(address);
  if (addr.empty()) return Error::New("invalid MASQUE IPv4 address");
  NV_RETURN_IF_ERROR(ctx.Err());
  NV_RETURN_IF_ERROR(setOwnedInterface(luid, kMasqueInterfaceMtu));
  if (Error err = ip_.SetIPv4Addresses(luid, {addr + "/32"})) return Errorf("assign MASQUE IPv4 address: {}", err);

  const SteadyTime deadline = ctx.clock().Steady() + kAddressWait;
  for (;;) {
    auto row = ip_.UnicastAddressEntry(luid, addr);
    if (!row.ok()) return Errorf("read the assigned MASQUE IPv4 address: {}", row.error());
    const auto state = row->dad_state;
    if (state == iphelper::DadState::kPreferred) break;
    // Tentative and Deprecated are waited out; another state, such as Duplicate, ends the set-up
    // at once with its number.
    if (state != iphelper::DadState::kTentative && state != iphelper::DadState::kDeprecated) {
      return Error::New(fmt::format("MASQUE IPv4 address is {}", static_cast<int>(state)));
    }
    // The comparison is strict and follows the read. With exact 20 ms pauses, read 751 falls at
    // 15.00 s and still waits; read 752, at 15.02 s, gives up.
    if (ctx.clock().Steady() > deadline) {
      return Error::New(fmt::format(
          "MASQUE IPv4 address did not become Preferred within 15 seconds (last state: {})", static_cast<int>(state)));
    }
    if (!ctx.Sleep(kAddressPoll)) return ctx.Err();
  }

  if (Error err = ip_.SetDnsServers(luid, tunnelDNSServers())) return Errorf("set MASQUE DNS servers: {}", err);
  // Each /1 is more specific than a /0 default route, so the pair wins over it without replacing
  // it. A route that already exists fails the set-up.
  for (const auto& r : kTunnelRoutes) {
    Error err = ip_.AddRoute({.luid = luid,
                              .destination = std::string(r.destination),
                              .prefix_length = r.prefix_length,
                              .next_hop = "0.0.0.0",
                              .metric = 1});
    if (err) return Errorf("add MASQUE route {}: {}", RouteText(r), err);
  }
  // No result is checked here: a policy rule that can't be written doesn't fail the set-up. It
  // comes after the routes, so a failed route leaves no new rule behind.
  dns_.sendDNSThroughTunnel();
  return dns_.flushDNSCache();
}

Error TunnelNetwork::cleanupRoute(const Context& ctx, iphelper::Luid luid) {
  NV_RETURN_IF_ERROR(ctx.Err());
  // The rule isn't tied to an adapter, so it goes first and is removed even when the adapter no
  // longer exists.
  NV_RETURN_IF_ERROR(dns_.remove(tunnelDNSRule()));
  if (auto entry = ip_.InterfaceEntry(luid); !entry.ok()) {
    if (adapterAbsent(entry.error())) return {};
    return Errorf("read tunnel adapter: {}", entry.error());
  }
  auto routes = ip_.Routes();
  if (!routes.ok()) return Errorf("read routes: {}", routes.error());
  for (const auto& row : *routes) {
    if (row.luid != luid || !IsTunnelRoute(row)) continue;
    Error err = ip_.DeleteRoute(row);
    if (err && !adapterAbsent(err)) {
      return Errorf("remove tunnel route {}/{}: {}", row.destination, row.prefix_length, err);
    }
  }
  if (Error err = ip_.SetDnsServers(luid, {}); err && !adapterAbsent(err)) {
    return Errorf("reset tunnel DNS servers: {}", err);
  }
  // Flushed last, once the adapter's DNS servers are reset, so answers cached up to then are
  // dropped.
  return dns_.flushDNSCache();
}

Error TunnelNetwork::CleanupOwnedRoutes(const Context& ctx) {
  NV_RETURN_IF_ERROR(ctx.Err());
  // Removed here as well, because with no owned adapter present cleanupRoute is not called at all.
  NV_RETURN_IF_ERROR(dns_.remove(tunnelDNSRule()));
  for (auto name : kOwnedAdapterNames) {
    NV_RETURN_IF_ERROR(ctx.Err());
    auto luid = ownedAdapter(name);
    if (!luid.ok()) {
      // A missing adapter is skipped; a failure to list the adapters ends the clean-up.
      if (Is(luid.error(), network::ErrAdapterNotFound)) continue;
      return luid.error();
    }
    // A failure ends the walk; a success goes on, so a crash's leftovers on
    // the second adapter are removed even when the first one exists.
    NV_RETURN_IF_ERROR(cleanupRoute(ctx, *luid));
  }
  return {};
}

TunnelNetwork& SystemTunnelNetwork() {
  // Built on first use and never deleted, so it stays valid for code that runs during process
  // exit.
  static TunnelNetwork* network = new TunnelNetwork(iphelper::SystemIpHelper(), SystemDnsPolicy());
  return *network;
}

Result<iphelper::Luid> ownedAdapter(std::string_view name) { return SystemTunnelNetwork().ownedAdapter(name); }
Error setOwnedInterface(iphelper::Luid luid, std::uint32_t mtu) {
  return SystemTunnelNetwork().setOwnedInterface(luid, mtu);
}
Error setupMasqueRoute(const Context& ctx, iphelper::Luid luid, std::string_view address) {
  return SystemTunnelNetwork().setupMasqueRoute(ctx, luid, address);
}
Error cleanupRoute(const Context& ctx, iphelper::Luid luid) { return SystemTunnelNetwork().cleanupRoute(ctx, luid); }
Error CleanupOwnedRoutes(const Context& ctx) { return SystemTunnelNetwork().CleanupOwnedRoutes(ctx); }

}  // namespace norvale::vpn
