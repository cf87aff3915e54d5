// Physical adapter discovery (see discovery.h).
#include "internal/network/discovery.h"

#include <arpa/inet.h>

#include <map>

#include "internal/network/errors.h"

namespace norvale::network {
namespace {

// The IPv4 form of a printed address: itself for dotted decimal, the embedded
// address for an IPv4-mapped IPv6 one, nothing otherwise.
std::optional<std::string> IPv4Of(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace

bool betterRoute(const defaultRoute& a, const defaultRoute& b) {
  bool a_onlink = a.gateway == "0.0.0.0";
  bool b_onlink = b.gateway == "0.0.0.0";
  // The gateway test settles the choice before metrics are looked at: a gateway route of metric 50
  // beats an on-link route of metric 5.
  if (a_onlink != b_onlink) return !a_onlink;
  return a.metric < b.metric;
}

std::optional<defaultRoute> choosePhysicalRoute(const std::vector<defaultRoute>& routes) {
  std::optional<defaultRoute> best;
  for (const auto& r : routes) {
    if (productAdapter(r.alias)) continue;
    // `best` gives way only to a route that beats it. Asking the reverse, whether `best` beats
    // `r`, would hand ties to the later route.
    if (!best || betterRoute(r, *best)) best = r;
  }
  return best;
}

Result<Adapter> discoverPhysicalAdapter(const Context& ctx, iphelper::IpHelper& ip) {
  // Cancellation is looked at only here, before the three table reads.
  if (Error e = ctx.Err()) return e;
  auto adapters = ip.Adapters();
  if (!adapters.ok()) return Errorf("discover underlying network: {}", adapters.error());
  auto interfaces = ip.Interfaces();
  if (!interfaces.ok()) return Errorf("discover underlying network: {}", interfaces.error());
  auto routes = ip.Routes();
  if (!routes.ok()) return Errorf("discover underlying network: {}", routes.error());

  std::map<iphelper::Luid, const iphelper::AdapterRow*> by_luid;
  // The map points into `adapters`, and `row` below comes from it, so that table must stay alive
  // and unchanged until the result is built.
  for (const auto& a : *adapters) by_luid.emplace(a.luid, &a);
  std::map<iphelper::Luid, std::uint32_t> metric_by_luid;
  for (const auto& i : *interfaces) metric_by_luid.emplace(i.luid, i.metric);

  std::vector<defaultRoute> candidates;
  std::map<int, const iphelper::AdapterRow*> by_index;
  for (const auto& r : *routes) {
    if (r.prefix_length != 0) continue;
    auto it = by_luid.find(r.luid);
    // Without an adapter row there is no name to hold against the product names and no address to
    // read.
    if (it == by_luid.end()) continue;
    auto m = metric_by_luid.find(r.luid);
    // An adapter with no interface row adds 0 and its route stays a candidate.
    std::uint32_t if_metric = m != metric_by_luid.end() ? m->second : 0;
    defaultRoute d{.index = static_cast<int>(r.interface_index),
                   .alias = it->second->friendly_name,
                   .gateway = r.next_hop.empty() ? "0.0.0.0" : r.next_hop,
                   .metric = r.metric + if_metric};
    by_index.emplace(d.index, it->second);
    candidates.push_back(std::move(d));
  }

  auto chosen = choosePhysicalRoute(candidates);
  if (!chosen) return ErrNoPhysicalRoute;

  Adapter out{.index = chosen->index, .gateway = chosen->gateway, .name = chosen->alias};
  // The lookup finds a row because each candidate was entered in `by_index` as it was built; for
  // an unknown index, operator[] would insert a null pointer.
  const iphelper::AdapterRow* row = by_index[chosen->index];
  for (const auto& u : row->unicast) {
    if (u.dad_state != iphelper::DadState::kPreferred) continue;
    if (auto v4 = IPv4Of(u.address)) {
      out.address = *v4;
      break;
    }
  }
  for (const auto& s : row->dns_servers) {
    if (auto v4 = IPv4Of(s)) out.dns.push_back(*v4);
  }
  // A missing address and an empty DNS list give the same error, so callers can't tell which one
  // was absent.
  if (out.index <= 0 || out.address.empty() || out.dns.empty()) return ErrNoUsableIPv4DNS;
  return out;
}

}  // namespace norvale::network
