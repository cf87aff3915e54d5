// The IP Helper facility on rtnetlink. Adapters are links (friendly name = the
// interface alias, else the interface name); the route table is the kernel's
// main IPv4 table of unicast routes with multipath routes expanded per next
// hop. Interface metrics and per-interface DNS lists, which Linux does not
// keep, live in a store in this process; an adapter without a stored DNS list
// reports resolv.conf's servers.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

#include "platform/iphelper/ip_helper.h"
#include "platform/iphelper/netlink.h"
#include "platform/iphelper/resolv_conf.h"

namespace norvale::iphelper {
namespace {

Luid MakeLuid(std::uint16_t link_type, std::uint32_t index) {
  return (static_cast<Luid>(link_type) << 48) | (static_cast<Luid>(index & 0xFFFFFF) << 24);
}
std::uint32_t LuidIndex(Luid luid) { return static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF); }

std::string PrintAddress(int family, const void* data) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, data, buf, sizeof buf)) return {};
  return buf;
}

template <typename T>
std::span<const std::uint8_t> Body(const T& t) {
  return {reinterpret_cast<const std::uint8_t*>(&t), sizeof t};
}

std::string AttrString(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  std::size_t n = RTA_PAYLOAD(a);
  return std::string(p, strnlen(p, n));
}

std::uint32_t AttrU32(const rtattr* a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

AdapterRow ParseLink(const nlmsghdr* h) {
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  AdapterRow row;
  row.index = static_cast<std::uint32_t>(ifi->ifi_index);
  row.luid = MakeLuid(ifi->ifi_type, row.index);
  std::string name, alias;
  ForEachAttr(h, sizeof(ifinfomsg), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME) name = AttrString(a);
    if (a->rta_type == IFLA_IFALIAS) alias = AttrString(a);
  });
  row.friendly_name = alias.empty() ? name : alias;
  return row;
}

Result<std::vector<AdapterRow>> DumpLinks() {
  std::vector<AdapterRow> rows;
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  Error err = NetlinkDump(
      RTM_GETLINK, Body(req), [&] { rows.clear(); },
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type == RTM_NEWLINK) rows.push_back(ParseLink(h));
      });
  if (err) return err;
  return rows;
}

struct AddressEntry {
  std::uint32_t index;
  UnicastAddress addr;
};

Result<std::vector<AddressEntry>> DumpIPv4Addresses() {
  std::vector<AddressEntry> out;
  ifaddrmsg req{};
  req.ifa_family = AF_INET;
  Error err = NetlinkDump(
      RTM_GETADDR, Body(req), [&] { out.clear(); },
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (ifa->ifa_family != AF_INET) return;
        std::uint32_t flags = ifa->ifa_flags;
        const void* local = nullptr;
        const void* address = nullptr;
        ForEachAttr(h, sizeof(ifaddrmsg), [&](const rtattr* a) {
          if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= 4) local = RTA_DATA(a);
          if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= 4) address = RTA_DATA(a);
          if (a->rta_type == IFA_FLAGS) flags = AttrU32(a);
        });
        const void* data = local ? local : address;
        if (!data) return;
        AddressEntry e{.index = ifa->ifa_index, .addr = {.address = PrintAddress(AF_INET, data)}};
        if (flags & IFA_F_DADFAILED) {
          e.addr.dad_state = DadState::kDuplicate;
        } else if (flags & IFA_F_TENTATIVE) {
          e.addr.dad_state = DadState::kTentative;
        } else if (flags & IFA_F_DEPRECATED) {
          e.addr.dad_state = DadState::kDeprecated;
        }
        out.push_back(std::move(e));
      });
  if (err) return err;
  return out;
}

// One route message as rows, one per usable next hop; none when the message is
// not a main-table unicast route.
std::vector<RouteRow> ParseRoute(const nlmsghdr* h, const std::map<std::uint32_t, Luid>& luids) {
  const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return {};
  if (rtm->rtm_type != RTN_UNICAST) return {};
  int family = rtm->rtm_family;
  std::size_t alen = family == AF_INET ? 4 : 16;
  std::uint32_t table = rtm->rtm_table;
  std::uint32_t oif = 0, metric = 0;
  std::string dst, gateway;
  const rtattr* multipath = nullptr;
  ForEachAttr(h, sizeof(rtmsg), [&](const rtattr* a) {
    switch (a->rta_type) {
      case RTA_TABLE: table = AttrU32(a); break;
      case RTA_OIF: oif = AttrU32(a); break;
      case RTA_PRIORITY: metric = AttrU32(a); break;
      case RTA_DST:
        if (RTA_PAYLOAD(a) >= alen) dst = PrintAddress(family, RTA_DATA(a));
        break;
      case RTA_GATEWAY:
        if (RTA_PAYLOAD(a) >= alen) gateway = PrintAddress(family, RTA_DATA(a));
        break;
      case RTA_MULTIPATH: multipath = a; break;
      default: break;
    }
  });
  if (table != RT_TABLE_MAIN) return {};
  const std::string none = family == AF_INET ? "0.0.0.0" : "::";
  RouteRow base{.family = family == AF_INET ? Family::kIPv4 : Family::kIPv6,
                .destination = dst.empty() ? none : dst,
                .prefix_length = rtm->rtm_dst_len,
                .metric = metric};
  auto make = [&](std::uint32_t index, std::string gw) {
    RouteRow r = base;
    r.interface_index = index;
    auto it = luids.find(index);
    r.luid = it != luids.end() ? it->second : MakeLuid(0, index);
    r.next_hop = gw.empty() ? none : std::move(gw);
    return r;
  };
  std::vector<RouteRow> rows;
  if (!multipath) {
    if (oif != 0) rows.push_back(make(oif, gateway));
    return rows;
  }
  const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(multipath));
  int left = static_cast<int>(RTA_PAYLOAD(multipath));
  while (RTNH_OK(nh, left)) {
    std::string gw;
    int attr_len = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    for (auto* a = RTNH_DATA(nh); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= alen) gw = PrintAddress(family, RTA_DATA(a));
    }
    if (!(nh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) && nh->rtnh_ifindex > 0) {
      rows.push_back(make(static_cast<std::uint32_t>(nh->rtnh_ifindex), gw));
    }
    left -= NLMSG_ALIGN(nh->rtnh_len);
    nh = RTNH_NEXT(nh);
  }
  return rows;
}

std::map<std::uint32_t, Luid> LuidsByIndex(const std::vector<AdapterRow>& links) {
  std::map<std::uint32_t, Luid> m;
  for (const auto& l : links) m[l.index] = l.luid;
  return m;
}

Result<AdapterRow> GetLink(std::uint32_t index) {
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  req.ifi_index = static_cast<int>(index);
  std::optional<AdapterRow> row;
  Error err = NetlinkRequest(RTM_GETLINK, 0, Body(req), [&](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWLINK) row = ParseLink(h);
  });
  if (err) return err;
  if (!row) return Error::Sys(ENODEV, "get interface");
  return *row;
}

class LinuxIpHelper final : public IpHelper {
 public:
  Result<std::vector<AdapterRow>> Adapters() override {
    auto links = DumpLinks();
    if (!links.ok()) return links.error();
    auto addrs = DumpIPv4Addresses();
    if (!addrs.ok()) return addrs.error();
    std::vector<std::string> fallback_dns;
    bool fallback_read = false;
    for (auto& link : *links) {
      for (const auto& a : *addrs) {
        if (a.index == link.index) link.unicast.push_back(a.addr);
      }
      std::lock_guard lock(mu_);
      if (auto it = dns_.find(link.luid); it != dns_.end()) {
        link.dns_servers = it->second;
      } else {
        if (!fallback_read) {
          fallback_dns = ReadResolvConf();
          fallback_read = true;
        }
        link.dns_servers = fallback_dns;
      }
    }
    return links;
  }

  Result<std::vector<AdapterRow>> AdapterNames() override { return DumpLinks(); }

  Result<std::vector<InterfaceRow>> Interfaces() override {
    auto links = DumpLinks();
    if (!links.ok()) return links.error();
    std::vector<InterfaceRow> rows;
    std::lock_guard lock(mu_);
    for (const auto& l : *links) {
      auto it = metrics_.find(l.luid);
      rows.push_back({.luid = l.luid, .index = l.index, .metric = it != metrics_.end() ? it->second : 0});
    }
    return rows;
  }

  Result<std::vector<RouteRow>> Routes() override {
    auto links = DumpLinks();
    if (!links.ok()) return links.error();
    auto luids = LuidsByIndex(*links);
    std::vector<RouteRow> rows;
    rtmsg req{};
    req.rtm_family = AF_INET;
    Error err = NetlinkDump(
        RTM_GETROUTE, Body(req), [&] { rows.clear(); },
        [&](const nlmsghdr* h) {
          if (h->nlmsg_type != RTM_NEWROUTE) return;
          for (auto& r : ParseRoute(h, luids)) {
            if (r.family == Family::kIPv4) rows.push_back(std::move(r));
          }
        });
    if (err) return err;
    return rows;
  }

  Result<AdapterRow> InterfaceEntry(Luid luid) override {
    auto row = GetLink(LuidIndex(luid));
    if (!row.ok()) return row.error();
    if (row->luid != luid) return Error::Sys(ENODEV, "get interface");
    return row;
  }

  Error SetInterfaceMetric(Luid luid, std::uint32_t metric) override {
    std::lock_guard lock(mu_);
    metrics_[luid] = metric;
    return {};
  }

  Error SetDnsServers(Luid luid, std::vector<std::string> servers) override {
    std::lock_guard lock(mu_);
    if (servers.empty()) {
      dns_.erase(luid);
    } else {
      dns_[luid] = std::move(servers);
    }
    return {};
  }

  Result<std::unique_ptr<Registration>> NotifyRouteChange(std::function<void(const RouteChange&)> handler) override {
    auto on_message = [handler](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return;
      RouteChangeKind kind = RouteChangeKind::kAdd;
      if (h->nlmsg_type == RTM_DELROUTE) {
        kind = RouteChangeKind::kDelete;
      } else if ((h->nlmsg_flags & NLM_F_REPLACE) && !(h->nlmsg_flags & NLM_F_CREATE)) {
        kind = RouteChangeKind::kChange;
      }
      std::map<std::uint32_t, Luid> luids;
      for (auto& row : ParseRoute(h, luids)) {
        if (auto link = GetLink(row.interface_index); link.ok()) row.luid = link->luid;
        handler(RouteChange{.kind = kind, .row = std::move(row)});
      }
    };
    auto on_overflow = [handler] { handler(RouteChange{.kind = RouteChangeKind::kLost}); };
    return NetlinkListen(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, on_message, on_overflow);
  }

 private:
  std::mutex mu_;
  std::map<Luid, std::uint32_t> metrics_;
  std::map<Luid, std::vector<std::string>> dns_;
};

}  // namespace

IpHelper& SystemIpHelper() {
  static LinuxIpHelper* helper = new LinuxIpHelper();  // lives for the process
  return *helper;
}

}  // namespace norvale::iphelper
