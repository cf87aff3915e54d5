// The endpoint host route: the OpenVPN attempt's own packets to the relay must
// leave through the physical adapter while the tunnel holds the default
// routes, so a /32 route to the relay goes through the physical gateway. A
// crash could leave it behind, so the route is written to a journal,
// "endpoint-route.json" in the data directory, before it is added, and every
// removal goes through that journal. A journal from an earlier boot is only
// deleted: its route did not survive the reboot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/network/adapter.h"
#include "internal/service/store/store.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::vpn {

inline constexpr std::string_view kEndpointRouteJournal = "endpoint-route.json";
// Journals longer than this are not read (and are kept).
inline constexpr std::size_t kEndpointRouteJournalLimit = 64 << 10;

// The journal record: members "ip", "index", "gateway", "bootId" in this order.
struct EndpointRoute {
  std::string ip;          // the server's IPv4 address
  std::int64_t index = 0;  // the physical adapter's interface index
  std::string gateway;     // the physical adapter's IPv4 gateway
  std::string boot_id;     // the saved state's boot identifier when written
};
void DescribeJson(json::Members& m, EndpointRoute& r);

// Adds the host route to `server_ip` (prefix 32, next hop the adapter's
// gateway, on its interface, metric 1), after writing the journal. An
// identical route already there is success with nothing written; any other
// host route to the server is a conflict and stays.
Error prepareEndpointRoute(const Context& ctx, const store::Store& store, iphelper::IpHelper& ip,
                           std::string_view server_ip, const network::Adapter& physical);

// Removes the journalled route (same boot only, exactly that route with metric
// 1), then the journal. No journal is success; a malformed one is kept.
Error RecoverEndpointRoute(const store::Store& store, iphelper::IpHelper& ip);
// The same on the machine's IP Helper; no store gives an error.
Error RecoverEndpointRoute(const store::Store* store);

}  // namespace norvale::vpn
