// A test double of the IP Helper facility: tables set by the test, failures
// injectable per table and per change, a count of table walks, a record of the
// changes made, and route changes delivered by the test on its own thread.
// Changes answer with the Windows codes of the real layer: 2 for an interface
// that is not there, 1168 for a route or address that is not there.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/iphelper/ip_helper.h"

namespace norvale::iphelper {

class FakeIpHelper final : public IpHelper {
 public:
  std::vector<AdapterRow> adapters;
  std::vector<InterfaceRow> interfaces;
  std::vector<RouteRow> routes;
  Error adapters_err, interfaces_err, routes_err, notify_err;
  // Number of route-table reads (one per discovery).
  std::atomic<int> route_reads{0};
  // Runs inside Routes(), before it answers: lets a test hold a discovery open.
  std::function<void()> on_routes;

  Result<std::vector<AdapterRow>> Adapters() override {
    if (adapters_err) return adapters_err;
    return adapters;
  }
  Result<std::vector<AdapterRow>> AdapterNames() override {
    if (adapters_err) return adapters_err;
    std::vector<AdapterRow> out = adapters;
    for (auto& a : out) {
      a.unicast.clear();
      a.dns_servers.clear();
    }
    return out;
  }
  Result<std::vector<InterfaceRow>> Interfaces() override {
    if (interfaces_err) return interfaces_err;
    return interfaces;
  }
  Result<std::vector<RouteRow>> Routes() override {
    ++route_reads;
    if (on_routes) on_routes();
    if (routes_err) return routes_err;
    return routes;
  }
  Result<AdapterRow> InterfaceEntry(Luid luid) override {
    if (Error err = Fault("InterfaceEntry")) return err;
    for (const auto& a : adapters) {
      if (a.luid == luid) return a;
    }
    return Missing();
  }
  Error SetInterfaceMetric(Luid luid, std::uint32_t metric) override {
    for (auto& i : interfaces) {
      if (i.luid == luid) i.metric = metric;
    }
    return {};
  }
  Error SetDnsServers(Luid luid, std::vector<std::string> servers) override {
    Record("SetDnsServers");
    if (Error err = Fault("SetDnsServers")) return err;
    AdapterRow* a = Adapter(luid);
    if (!a) return Missing();
    a->dns_servers = std::move(servers);
    return {};
  }

  Result<InterfaceRow> IpInterfaceEntry(Luid luid) override {
    Record("IpInterfaceEntry");
    if (Error err = Fault("IpInterfaceEntry")) return err;
    for (const auto& i : interfaces) {
      if (i.luid == luid) return i;
    }
    return Missing();
  }
  Error SetIpInterfaceEntry(const InterfaceRow& row) override {
    Record("SetIpInterfaceEntry");
    if (Error err = Fault("SetIpInterfaceEntry")) return err;
    for (auto& i : interfaces) {
      if (i.luid != row.luid) continue;
      std::uint32_t mtu = row.mtu != 0 ? row.mtu : i.mtu;
      i = row;
      i.mtu = mtu;
      return {};
    }
    return Missing();
  }
  Error SetIPv4Addresses(Luid luid, const std::vector<std::string>& prefixes) override {
    Record("SetIPv4Addresses");
    if (Error err = Fault("SetIPv4Addresses")) return err;
    AdapterRow* a = Adapter(luid);
    if (!a) return Missing();
    a->unicast.clear();
    for (const auto& p : prefixes) {
      a->unicast.push_back({.address = p.substr(0, p.find('/')), .dad_state = new_address_state});
    }
    return {};
  }
  Result<UnicastAddress> UnicastAddressEntry(Luid luid, const std::string& address) override {
    ++address_reads;
    if (Error err = Fault("UnicastAddressEntry")) return err;
    AdapterRow* a = Adapter(luid);
    if (!a) return Missing();
    for (const auto& u : a->unicast) {
      if (u.address != address) continue;
      UnicastAddress out = u;
      if (dad_script) out.dad_state = dad_script(address_reads.load());
      return out;
    }
    return NotFound();
  }
  Error AddRoute(const RouteRow& route) override {
    Record("AddRoute " + RouteText(route));
    if (on_add_route) on_add_route(route);
    if (Error err = Fault("AddRoute")) return err;
    AdapterRow* a = Adapter(route.luid);
    if (!a) return Missing();
    for (const auto& r : routes) {
      if (Same(r, route)) return Error::Platform(5010, "The object already exists.");
    }
    RouteRow r = route;
    r.interface_index = a->index;
    routes.push_back(r);
    return {};
  }
  Error DeleteRoute(const RouteRow& route) override {
    Record("DeleteRoute " + RouteText(route));
    if (Error err = Fault("DeleteRoute")) return err;
    for (auto it = routes.begin(); it != routes.end(); ++it) {
      if (Same(*it, route)) {
        routes.erase(it);
        return {};
      }
    }
    if (!Adapter(route.luid)) return Missing();
    return NotFound();
  }
  Result<Luid> LuidFromIndex(std::uint32_t index) override {
    if (Error err = Fault("LuidFromIndex")) return err;
    for (const auto& a : adapters) {
      if (a.index == index) return a.luid;
    }
    return Missing();
  }

  // Changes and reads of the interface, in order: "SetDnsServers",
  // "AddRoute 0.0.0.0/1 via 0.0.0.0 metric 1", ...
  std::vector<std::string> calls;
  // Failures by operation name (as recorded in `calls`, without arguments).
  std::map<std::string, Error, std::less<>> faults;
  // Runs first in AddRoute (a test may end the process here).
  std::function<void(const RouteRow&)> on_add_route;
  // State of the addresses SetIPv4Addresses makes.
  DadState new_address_state = DadState::kPreferred;
  // When set, the state each read of an address reports, by the 1-based
  // number of the read.
  std::function<DadState(int read)> dad_script;
  std::atomic<int> address_reads{0};

  static std::string RouteText(const RouteRow& r) {
    return r.destination + "/" + std::to_string(r.prefix_length) + " via " + r.next_hop + " metric " +
           std::to_string(r.metric);
  }

  Result<std::unique_ptr<Registration>> NotifyRouteChange(std::function<void(const RouteChange&)> handler) override {
    if (notify_err) return notify_err;
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return std::unique_ptr<Registration>(std::make_unique<Reg>(this));
  }

  // Delivers a change to the registered handler, if any, on this thread.
  void Deliver(const RouteChange& change) {
    std::function<void(const RouteChange&)> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h(change);
  }

 private:
  static Error Missing() { return Error::Platform(kErrorFileNotFound, "The system cannot find the file specified."); }
  static Error NotFound() { return Error::Platform(kErrorNotFound, "Element not found."); }
  static bool Same(const RouteRow& a, const RouteRow& b) {
    return a.luid == b.luid && a.destination == b.destination && a.prefix_length == b.prefix_length &&
           a.next_hop == b.next_hop && a.metric == b.metric;
  }
  AdapterRow* Adapter(Luid luid) {
    for (auto& a : adapters) {
      if (a.luid == luid) return &a;
    }
    return nullptr;
  }
  void Record(std::string what) { calls.push_back(std::move(what)); }
  Error Fault(std::string_view op) const {
    auto it = faults.find(op);
    return it == faults.end() ? Error() : it->second;
  }

  struct Reg final : Registration {
    explicit Reg(FakeIpHelper* f) : f_(f) {}
    ~Reg() override {
      std::lock_guard lock(f_->mu_);
      f_->handler_ = nullptr;
    }
    FakeIpHelper* f_;
  };
  std::mutex mu_;
  std::function<void(const RouteChange&)> handler_;
};

}  // namespace norvale::iphelper
