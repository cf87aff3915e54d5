// The IP Helper facility: the machine's adapters with their addresses and DNS
// servers, the interface table, the IPv4 route table, per-interface settings and
// route-change notification, in the shape the service's network code reads them
// on Windows. The Linux implementation reads rtnetlink; what Linux has no notion
// of (the LUID, an interface metric, a per-interface DNS list) is kept beside the
// kernel's data in this layer. Tests use FakeIpHelper (fake_ip_helper.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvale::iphelper {

// Locally unique adapter identifier. Here: the link type in the top 16 bits and
// the interface index in the next 24, like Windows' layout; stable while the
// interface exists.
using Luid = std::uint64_t;

// Duplicate-address-detection state of a unicast address. Linux does no IPv4
// DAD, so an IPv4 address is Preferred unless it is tentative, failed DAD or is
// deprecated.
enum class DadState { kInvalid, kTentative, kDuplicate, kDeprecated, kPreferred };

struct UnicastAddress {
  std::string address;  // printed address, IPv4 dotted decimal or IPv6
  DadState dad_state = DadState::kPreferred;
};

struct AdapterRow {
  Luid luid = 0;
  std::uint32_t index = 0;      // interface index
  std::string friendly_name;    // the interface alias, else its name
  std::vector<UnicastAddress> unicast;
  std::vector<std::string> dns_servers;  // printed addresses, the adapter's order
};

struct InterfaceRow {
  Luid luid = 0;
  std::uint32_t index = 0;
  std::uint32_t metric = 0;  // interface metric
};

enum class Family { kIPv4, kIPv6 };

struct RouteRow {
  Luid luid = 0;
  std::uint32_t interface_index = 0;
  Family family = Family::kIPv4;
  std::string destination;     // printed prefix address
  std::uint8_t prefix_length = 0;
  std::string next_hop;        // "0.0.0.0" (or "::") when on-link
  std::uint32_t metric = 0;    // route metric, without the interface's
};

enum class RouteChangeKind { kAdd, kChange, kDelete, kLost };

// One route-change notification; kLost means notifications were dropped (the
// kernel's queue overflowed) and carries no row.
struct RouteChange {
  RouteChangeKind kind = RouteChangeKind::kAdd;
  std::optional<RouteRow> row;
};

// A live notification registration; destroying it stops the notifications.
// After the destructor returns no new callback starts; one already running on
// another thread may finish.
class Registration {
 public:
  virtual ~Registration() = default;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;

  // Adapters that have an IPv4 interface, with their unicast addresses and DNS
  // servers (GetAdaptersAddresses, IPv4, no flags).
  virtual Result<std::vector<AdapterRow>> Adapters() = 0;
  // Every adapter of either family without addresses or DNS servers (the
  // 0x80F-flag listing used to find an adapter by name).
  virtual Result<std::vector<AdapterRow>> AdapterNames() = 0;
  // The IPv4 interface table.
  virtual Result<std::vector<InterfaceRow>> Interfaces() = 0;
  // The main IPv4 unicast route table, multipath routes expanded per next hop,
  // in the kernel's order.
  virtual Result<std::vector<RouteRow>> Routes() = 0;
  // One interface by LUID (GetIfEntry2): its index and friendly name.
  virtual Result<AdapterRow> InterfaceEntry(Luid luid) = 0;

  // Per-interface settings Linux has no place for.
  virtual Error SetInterfaceMetric(Luid luid, std::uint32_t metric) = 0;
  virtual Error SetDnsServers(Luid luid, std::vector<std::string> servers) = 0;

  // Calls `handler` for route changes of both families (no initial
  // notification), on a thread of the layer.
  virtual Result<std::unique_ptr<Registration>> NotifyRouteChange(std::function<void(const RouteChange&)> handler) = 0;
};

// The machine's IP Helper on rtnetlink; one per process.
IpHelper& SystemIpHelper();

}  // namespace norvale::iphelper
