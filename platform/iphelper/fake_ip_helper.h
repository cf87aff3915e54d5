// A test double of the IP Helper facility: tables set by the test, failures
// injectable per table, a count of table walks, and route changes delivered by
// the test on its own thread.
#pragma once

#include <atomic>
#include <mutex>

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
    for (const auto& a : adapters) {
      if (a.luid == luid) return a;
    }
    return Error::New("element not found");
  }
  Error SetInterfaceMetric(Luid luid, std::uint32_t metric) override {
    for (auto& i : interfaces) {
      if (i.luid == luid) i.metric = metric;
    }
    return {};
  }
  Error SetDnsServers(Luid luid, std::vector<std::string> servers) override {
    for (auto& a : adapters) {
      if (a.luid == luid) a.dns_servers = servers;
    }
    return {};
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
