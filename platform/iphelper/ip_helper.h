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

// Duplicate-address-detection state of a unicast address, numbered as Windows
// numbers them. Linux does no IPv4 DAD, so an IPv4 address is Preferred unless
// it is deprecated (preferred lifetime 0); the other states come only from a
// test seam of the layer.
enum class DadState { kInvalid = 0, kTentative = 1, kDuplicate = 2, kDeprecated = 3, kPreferred = 4 };

// The Windows codes the layer's changes report for what is not there:
// ERROR_FILE_NOT_FOUND for a missing interface or LUID, ERROR_NOT_FOUND for a
// missing route or address (ESRCH, EADDRNOTAVAIL from the kernel).
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorNotFound = 1168;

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

// The IPv4 interface row (MIB_IPINTERFACE_ROW). The layer keeps the metric,
// the automatic-metric flag and the DAD transmit count; the MTU is the link's.
struct InterfaceRow {
  Luid luid = 0;
  std::uint32_t index = 0;
  std::uint32_t metric = 0;  // interface metric
  bool use_automatic_metric = true;
  std::uint32_t dad_transmits = 3;
  std::uint32_t mtu = 0;  // NlMtu; 0 in a row written back leaves the MTU alone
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
  bool operator==(const RouteRow&) const = default;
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
  // The interface's IPv4 DNS servers (no search domains); an empty list clears
  // them. A missing interface gives code 2.
  virtual Error SetDnsServers(Luid luid, std::vector<std::string> servers) = 0;

  // One interface's IPv4 row (GetIpInterfaceEntry) and its write-back
  // (SetIpInterfaceEntry). A missing interface gives code 2.
  virtual Result<InterfaceRow> IpInterfaceEntry(Luid luid) = 0;
  virtual Error SetIpInterfaceEntry(const InterfaceRow& row) = 0;
  // Makes `prefixes` ("10.0.0.2/32") the interface's only IPv4 unicast
  // addresses: adds each, then deletes every other.
  virtual Error SetIPv4Addresses(Luid luid, const std::vector<std::string>& prefixes) = 0;
  // The row of one IPv4 unicast address of the interface
  // (GetUnicastIpAddressEntry); code 1168 when the address is not there.
  virtual Result<UnicastAddress> UnicastAddressEntry(Luid luid, const std::string& address) = 0;
  // Adds or deletes the IPv4 route that matches `route` exactly: destination
  // and prefix length, interface (by LUID), next hop ("0.0.0.0": on-link) and
  // route metric. Deleting a route that is not there gives code 1168.
  virtual Error AddRoute(const RouteRow& route) = 0;
  virtual Error DeleteRoute(const RouteRow& route) = 0;
  // The LUID of an interface index (ConvertInterfaceIndexToLuid); code 2 when
  // there is no such interface.
  virtual Result<Luid> LuidFromIndex(std::uint32_t index) = 0;

  // Calls `handler` for route changes of both families (no initial
  // notification), on a thread of the layer.
  virtual Result<std::unique_ptr<Registration>> NotifyRouteChange(std::function<void(const RouteChange&)> handler) = 0;
};

// The machine's IP Helper on rtnetlink; one per process.
IpHelper& SystemIpHelper();

// Test seam of the machine's layer: a state returned here replaces the one an
// IPv4 address would report (Linux has no tentative, duplicate or invalid
// IPv4 address). Empty: none.
using DadStateHook = std::function<std::optional<DadState>(Luid luid, const std::string& address)>;
void SetDadStateHookForTest(DadStateHook hook);

}  // namespace norvale::iphelper
