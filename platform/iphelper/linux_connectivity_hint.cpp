// The connectivity hint on rtnetlink (see connectivity_hint.h): the level is
// derived from the IP Helper tables and re-read whenever a link, an IPv4
// address or an IPv4 route changes.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include "platform/iphelper/connectivity_hint.h"
#include "platform/iphelper/netlink.h"

namespace norvale::iphelper {
namespace {

bool UsableAddress(const UnicastAddress& a) {
  if (a.dad_state != DadState::kPreferred) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, a.address.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) != 127;
}

class LinuxConnectivityHint final : public ConnectivityHintSource {
 public:
  Result<std::uint32_t> ReadLevel() override {
    IpHelper& ip = SystemIpHelper();
    auto adapters = ip.Adapters();
    if (!adapters.ok()) return adapters.error();
    bool address = false;
    for (const auto& a : *adapters) {
      for (const auto& u : a.unicast) address = address || UsableAddress(u);
    }
    if (!address) return kConnectivityNone;
    auto routes = ip.Routes();
    if (!routes.ok()) return routes.error();
    for (const auto& r : *routes) {
      if (r.prefix_length == 0) return kConnectivityInternet;
    }
    return kConnectivityLocal;
  }

  Result<std::unique_ptr<Registration>> NotifyChange(std::function<void()> changed) override {
    return NetlinkListen(
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, [changed](const nlmsghdr*) { changed(); }, changed);
  }
};

}  // namespace

ConnectivityHintSource& SystemConnectivityHint() {
  static LinuxConnectivityHint* source = new LinuxConnectivityHint();  // lives for the process
  return *source;
}

}  // namespace norvale::iphelper
