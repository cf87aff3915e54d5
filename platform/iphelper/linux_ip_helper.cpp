// The IP Helper facility on rtnetlink. Adapters are links (friendly name = the
// interface alias, else the interface name); the route table is the kernel's
// main IPv4 table of unicast routes with multipath routes expanded per next
// hop. Interface metrics, the automatic-metric flag, DAD transmit counts and
// per-interface DNS lists, which Linux does not keep, live in a store in this
// process; an adapter without a stored DNS list reports resolv.conf's servers
// (those in force before a tunnel's servers took over, namespace_resolver.h).
// Changes (addresses, routes, the MTU) go to the kernel, and its answers for
// what is missing carry the Windows codes the callers test for.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <mutex>
#include <span>

#include "platform/fs/root.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/iphelper/namespace_resolver.h"
#include "platform/iphelper/netlink.h"
#include "platform/iphelper/resolv_conf.h"

namespace norvale::iphelper {
namespace {

// The low 24 bits stay zero. Link type 1 with index 2 gives 0x0001000002000000. LuidIndex gets the
// index back as long as it fits in 24 bits.
Luid MakeLuid(std::uint16_t link_type, std::uint32_t index) {
  return (static_cast<Luid>(link_type) << 48) | (static_cast<Luid>(index & 0xFFFFFF) << 24);
}
// Drops the link type, so a caller that needs the same interface must compare the whole LUID
// afterwards, as LinkOf does.
std::uint32_t LuidIndex(Luid luid) { return static_cast<std::uint32_t>((luid >> 24) & 0xFFFFFF); }

// inet_ntop takes no length, so `data` must already hold 4 bytes for AF_INET or 16 for AF_INET6;
// callers check the attribute's payload first. A failed conversion gives an empty string.
std::string PrintAddress(int family, const void* data) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, data, buf, sizeof buf)) return {};
  return buf;
}

// A view of the caller's struct, not a copy: `t` must outlive the request that reads it.
template <typename T>
std::span<const std::uint8_t> Body(const T& t) {
  return {reinterpret_cast<const std::uint8_t*>(&t), sizeof t};
}

// Bounded by the payload, so the text is read correctly with or without a terminating NUL.
std::string AttrString(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  std::size_t n = RTA_PAYLOAD(a);
  return std::string(p, strnlen(p, n));
}

// A payload shorter than four bytes reads as 0, which callers cannot tell from a real 0.
std::uint32_t AttrU32(const rtattr* a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// `*mtu` is written only when the message has an IFLA_MTU attribute, so callers set it to 0
// beforehand. The address and DNS lists stay empty for Adapters to fill.
AdapterRow ParseLink(const nlmsghdr* h, std::uint32_t* mtu = nullptr) {
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  AdapterRow row;
  row.index = static_cast<std::uint32_t>(ifi->ifi_index);
  row.luid = MakeLuid(ifi->ifi_type, row.index);
  std::string name, alias;
  ForEachAttr(h, sizeof(ifinfomsg), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME) name = AttrString(a);
    if (a->rta_type == IFLA_IFALIAS) alias = AttrString(a);
    if (a->rta_type == IFLA_MTU && mtu) *mtu = AttrU32(a);
  });
  // Chosen after the walk, so the order in which the two attributes arrive does not matter.
  row.friendly_name = alias.empty() ? name : alias;
  return row;
}

// The kernel's answers for what is not there, with the Windows code that
// callers test for beside the kernel's own text.
Error WithMissingCode(const Error& err) {
  if (!err) return {};
  auto sys = err.SysCode();
  // An error without an errno passes through unchanged; so does one with another errno, such as
  // EEXIST.
  if (!sys) return err;
  if (*sys == ENODEV) {
    // The kernel's error is kept as a cause next to the Windows one, so neither code is lost to
    // the caller.
    return Error::WithCauses(err.text(), {err, Error::Platform(kErrorFileNotFound, "The system cannot find the file specified.")});
  }
  // SetIPv4Addresses depends on this mapping to recognise an address that is already gone.
  if (*sys == ESRCH || *sys == EADDRNOTAVAIL) {
    return Error::WithCauses(err.text(), {err, Error::Platform(kErrorNotFound, "Element not found.")});
  }
  return err;
}

// For an absence found in this layer rather than reported by the kernel, so there is no errno to
// carry along.
Error InterfaceMissing() {
  return Error::Platform(kErrorFileNotFound, "The system cannot find the file specified.");
}

// A request body: the fixed header followed by rtattrs, each aligned.
class Message {
 public:
  template <typename T>
  explicit Message(const T& header) {
    // Rounded up so that the first attribute starts on the 4-byte boundary where the kernel looks
    // for it; resize fills the padding with zeros.
    buf_.resize(NLMSG_ALIGN(sizeof header));
    std::memcpy(buf_.data(), &header, sizeof header);
  }
  // The buffer grows by the padded size while rta_len records the unpadded one: 5 bytes of data
  // take 12 bytes of buffer with rta_len 9. The rtattr pointer is taken after the resize because
  // growing may move the buffer.
  void Attr(std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = buf_.size();
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
  }
  void U32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
  // The view is good only until the next Attr call or the end of the Message.
  std::span<const std::uint8_t> Bytes() const { return buf_; }

 private:
  std::vector<std::uint8_t> buf_;
};

// NLM_F_ACK makes the kernel answer a success as well as a failure, so the result tells whether
// the change was made. No reply message is needed, hence the empty callback.
Error Change(std::uint16_t type, std::uint16_t flags, const Message& m) {
  return WithMissingCode(NetlinkRequest(type, static_cast<std::uint16_t>(NLM_F_ACK | flags), m.Bytes(),
                                        [](const nlmsghdr*) {}));
}

// "10.0.0.2/32" as address bytes and prefix length.
bool ParsePrefix(const std::string& text, in_addr& addr, std::uint8_t& len) {
  auto slash = text.find('/');
  std::string host = slash == std::string::npos ? text : text.substr(0, slash);
  int bits = 32;
  if (slash != std::string::npos) {
    std::string tail = text.substr(slash + 1);
    // Leaves one or two digits, so std::stoi below cannot throw. "/", "/-1" and "/032" fail here;
    // "/33" passes and fails the range check.
    if (tail.empty() || tail.size() > 2 || tail.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = std::stoi(tail);
  }
  if (bits > 32 || inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  len = static_cast<std::uint8_t>(bits);
  return true;
}

// The first callback empties the list, so links collected before it runs are not listed twice.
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

// Carries two readings of one address: `addr.dad_state` comes from the kernel's flags and is what
// Adapters shows, while `deprecated` also counts a preferred lifetime of 0 and is what
// UnicastAddressEntry uses.
struct AddressEntry {
  std::uint32_t index;
  UnicastAddress addr;
  std::uint8_t prefix_length = 0;
  // IPv4's own reading: deprecated when the preferred lifetime is 0.
  bool deprecated = false;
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
        // The header's field has only 8 bits; an IFA_FLAGS attribute, when present, replaces it
        // with the full 32-bit set.
        std::uint32_t flags = ifa->ifa_flags;
        const void* local = nullptr;
        const void* address = nullptr;
        bool preferred_zero = false;
        ForEachAttr(h, sizeof(ifaddrmsg), [&](const rtattr* a) {
          if (a->rta_type == IFA_CACHEINFO && RTA_PAYLOAD(a) >= sizeof(ifa_cacheinfo)) {
            ifa_cacheinfo ci;
            std::memcpy(&ci, RTA_DATA(a), sizeof ci);
            preferred_zero = ci.ifa_prefered == 0;
          }
          if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= 4) local = RTA_DATA(a);
          if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= 4) address = RTA_DATA(a);
          if (a->rta_type == IFA_FLAGS) flags = AttrU32(a);
        });
        // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the interface's
        // own, so the local one wins. Both pointers lead into the message and are good only inside
        // this callback.
        const void* data = local ? local : address;
        if (!data) return;
        AddressEntry e{.index = ifa->ifa_index,
                       .addr = {.address = PrintAddress(AF_INET, data)},
                       .prefix_length = ifa->ifa_prefixlen,
                       .deprecated = (flags & IFA_F_DEPRECATED) != 0 || preferred_zero};
        // Tested from the most to the least specific, so an address flagged both failed and
        // tentative reads as a duplicate.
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
  // The header field is 8 bits wide; RTA_TABLE carries the full table number and overrides it. The
  // table is therefore checked only after all attributes have been read.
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
    // An index missing from the map gets a provisional LUID with link type 0, from which LuidIndex
    // can still read the index. NotifyRouteChange passes an empty map and fills in the real LUID
    // itself.
    r.luid = it != luids.end() ? it->second : MakeLuid(0, index);
    r.next_hop = gw.empty() ? none : std::move(gw);
    return r;
  };
  std::vector<RouteRow> rows;
  if (!multipath) {
    // A route that names no outgoing interface gives no row.
    if (oif != 0) rows.push_back(make(oif, gateway));
    return rows;
  }
  const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(multipath));
  int left = static_cast<int>(RTA_PAYLOAD(multipath));
  while (RTNH_OK(nh, left)) {
    std::string gw;
    // What is left of this hop's record after its fixed header. A record of 16 bytes leaves 8,
    // room for one IPv4 gateway attribute.
    int attr_len = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    for (auto* a = RTNH_DATA(nh); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= alen) gw = PrintAddress(family, RTA_DATA(a));
    }
    // Hops the kernel marks dead or without carrier are left out, so a multipath route may give
    // fewer rows than it has hops, or none.
    if (!(nh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) && nh->rtnh_ifindex > 0) {
      rows.push_back(make(static_cast<std::uint32_t>(nh->rtnh_ifindex), gw));
    }
    // Must come before the step to the next hop, because it reads the current record's length.
    // With two records of 16 bytes `left` goes 32, 16, 0 and the loop ends.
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

Result<AdapterRow> GetLink(std::uint32_t index, std::uint32_t* mtu = nullptr) {
  // Index 0 names no interface, so it is answered as missing without asking the kernel.
  if (index == 0) return WithMissingCode(Error::Sys(ENODEV, "get interface"));
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  req.ifi_index = static_cast<int>(index);
  std::optional<AdapterRow> row;
  Error err = NetlinkRequest(RTM_GETLINK, 0, Body(req), [&](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWLINK) row = ParseLink(h, mtu);
  });
  if (err) return WithMissingCode(err);
  // An exchange that succeeds without delivering a link also counts as a missing interface, so
  // callers see code 2 either way.
  if (!row) return WithMissingCode(Error::Sys(ENODEV, "get interface"));
  return *row;
}

// The link of `luid`, which must still be the same interface (same index and
// link type); code 2 otherwise.
Result<AdapterRow> LinkOf(Luid luid, std::uint32_t* mtu = nullptr) {
  auto row = GetLink(LuidIndex(luid), mtu);
  if (!row.ok()) return row.error();
  // The kernel was asked by index alone. If index 5 was an Ethernet link (type 1) and now belongs
  // to a link of another type, the LUIDs differ and the old one is refused.
  if (row->luid != luid) return InterfaceMissing();
  return row;
}

// Builds both the add and the delete request. The arguments are checked before the link is looked
// up, so malformed input fails without a kernel request.
Error ChangeRoute(std::uint16_t type, const RouteRow& route) {
  if (route.family != Family::kIPv4) return Error::New("only IPv4 routes are supported");
  in_addr dst{}, gw{};
  if (inet_pton(AF_INET, route.destination.c_str(), &dst) != 1 || route.prefix_length > 32) {
    return Error::New("invalid route destination");
  }
  const std::string hop = route.next_hop.empty() ? "0.0.0.0" : route.next_hop;
  if (inet_pton(AF_INET, hop.c_str(), &gw) != 1) return Error::New("invalid route next hop");
  auto link = LinkOf(route.luid);
  if (!link.ok()) return link.error();
  const bool on_link = gw.s_addr == 0;
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = route.prefix_length;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = RTN_UNICAST;
  if (type == RTM_NEWROUTE) {
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = on_link ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  } else {
    rtm.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  Message m(rtm);
  m.Attr(RTA_DST, &dst, sizeof dst);
  // The index comes from the link found by LUID; `route.interface_index` is not used.
  m.U32(RTA_OIF, link->index);
  if (!on_link) m.Attr(RTA_GATEWAY, &gw, sizeof gw);
  m.U32(RTA_PRIORITY, route.metric);
  m.U32(RTA_TABLE, RT_TABLE_MAIN);
  // With NLM_F_EXCL, adding a route the kernel already has fails instead of replacing it.
  std::uint16_t flags = type == RTM_NEWROUTE ? static_cast<std::uint16_t>(NLM_F_CREATE | NLM_F_EXCL) : 0;
  return Change(type, flags, m);
}

// Local and peer address are set to the same value, the form of an ordinary address without a
// peer.
Error AddressChange(std::uint16_t type, std::uint32_t index, const in_addr& addr, std::uint8_t prefix_length) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = prefix_length;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = index;
  Message m(ifa);
  m.Attr(IFA_LOCAL, &addr, sizeof addr);
  m.Attr(IFA_ADDRESS, &addr, sizeof addr);
  // With NLM_F_REPLACE, adding an address that is already there succeeds, so SetIPv4Addresses can
  // be called again with the same prefixes.
  std::uint16_t flags = type == RTM_NEWADDR ? static_cast<std::uint16_t>(NLM_F_CREATE | NLM_F_REPLACE) : 0;
  return Change(type, flags, m);
}

// Guards `dad_hook` and is held while the hook runs. A hook must therefore not call
// SetDadStateHookForTest or UnicastAddressEntry, which take the same lock.
std::mutex dad_hook_mu;
DadStateHook dad_hook;

// Combines fresh kernel reads with the settings stored here. Netlink requests are made before
// `mu_` is taken, so a slow kernel answer does not block other users of the store.
class LinuxIpHelper final : public IpHelper {
 public:
  Result<std::vector<AdapterRow>> Adapters() override {
    auto links = DumpLinks();
    if (!links.ok()) return links.error();
    auto addrs = DumpIPv4Addresses();
    if (!addrs.ok()) return addrs.error();
    // resolv.conf is read at most once per call, on the first adapter without a stored list, and
    // its servers are shared by all such adapters.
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
          auto root = platform::PlatformRoot();
          // If the root cannot be determined, the empty string makes AdaptersResolverFile choose
          // /etc/resolv.conf.
          fallback_dns = ReadResolvConf(AdaptersResolverFile(root.ok() ? *root : std::string()));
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
    // The MTU stays 0 in these rows, so writing one back through SetIpInterfaceEntry leaves the
    // link's MTU alone. IpInterfaceEntry is the call that fills it in.
    for (const auto& l : *links) rows.push_back(KeptRow(l.luid, l.index));
    return rows;
  }

  Result<std::vector<RouteRow>> Routes() override {
    // Links are read first so that each route can be given its LUID. A link that appears between
    // the two dumps gets the provisional LUID from ParseRoute.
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

  Result<AdapterRow> InterfaceEntry(Luid luid) override { return LinkOf(luid); }

  Error SetInterfaceMetric(Luid luid, std::uint32_t metric) override {
    std::lock_guard lock(mu_);
    // The link is not looked up, so a metric can be stored for a LUID that has no interface. A new
    // entry starts with the defaults of Kept, and the other two settings are left as they are.
    kept_[luid].metric = metric;
    return {};
  }

  Error SetDnsServers(Luid luid, std::vector<std::string> servers) override {
    auto link = LinkOf(luid);
    std::lock_guard lock(mu_);
    if (!link.ok()) {
      // The stored list goes too, so old servers do not return if an interface with this LUID
      // appears later.
      dns_.erase(luid);
      return link.error();
    }
    if (servers.empty()) {
      // Erased rather than stored empty: Adapters goes by the entry's presence, and an empty one
      // would hide the resolv.conf servers.
      dns_.erase(luid);
    } else {
      dns_[luid] = std::move(servers);
    }
    return {};
  }

  Result<InterfaceRow> IpInterfaceEntry(Luid luid) override {
    std::uint32_t mtu = 0;
    auto link = LinkOf(luid, &mtu);
    if (!link.ok()) return link.error();
    std::lock_guard lock(mu_);
    InterfaceRow row = KeptRow(luid, link->index);
    row.mtu = mtu;
    return row;
  }

  Error SetIpInterfaceEntry(const InterfaceRow& row) override {
    std::uint32_t mtu = 0;
    auto link = LinkOf(row.luid, &mtu);
    if (!link.ok()) return link.error();
    // With a current MTU of 1500, a row with 0 or 1500 sends nothing and one with 1420 sends a
    // change.
    if (row.mtu != 0 && row.mtu != mtu) {
      ifinfomsg ifi{};
      ifi.ifi_family = AF_UNSPEC;
      ifi.ifi_index = static_cast<int>(link->index);
      Message m(ifi);
      m.U32(IFLA_MTU, row.mtu);
      // The MTU goes first because the kernel may refuse it; the stored settings are then still
      // the old ones.
      NV_RETURN_IF_ERROR(Change(RTM_NEWLINK, 0, m));
    }
    std::lock_guard lock(mu_);
    // Replaces all three settings, so a caller that wants to change one should start from the row
    // IpInterfaceEntry returns.
    kept_[row.luid] = Kept{.metric = row.metric, .automatic = row.use_automatic_metric, .dad = row.dad_transmits};
    return {};
  }

  Error SetIPv4Addresses(Luid luid, const std::vector<std::string>& prefixes) override {
    auto link = LinkOf(luid);
    if (!link.ok()) return link.error();
    // Every prefix is parsed before anything is changed, so one bad entry leaves the interface as
    // it was. An empty list is valid and removes all IPv4 addresses.
    std::vector<std::pair<in_addr, std::uint8_t>> wanted;
    for (const auto& p : prefixes) {
      in_addr a{};
      std::uint8_t len = 0;
      if (!ParsePrefix(p, a, len)) return Error::New("invalid IPv4 prefix");
      wanted.emplace_back(a, len);
    }
    // Adding before deleting keeps the interface from being without an address during the switch.
    // If an add fails, the earlier ones stay and nothing is deleted.
    for (const auto& [a, len] : wanted) NV_RETURN_IF_ERROR(AddressChange(RTM_NEWADDR, link->index, a, len));
    auto present = DumpIPv4Addresses();
    if (!present.ok()) return present.error();
    for (const auto& e : *present) {
      if (e.index != link->index) continue;
      in_addr a{};
      if (inet_pton(AF_INET, e.addr.address.c_str(), &a) != 1) continue;
      bool keep = false;
      for (const auto& [w, len] : wanted) keep = keep || (w.s_addr == a.s_addr && len == e.prefix_length);
      if (keep) continue;
      Error err = AddressChange(RTM_DELADDR, link->index, a, e.prefix_length);
      // Deleting a primary address takes its secondaries with it.
      if (err && !(err.PlatformCode() && *err.PlatformCode() == kErrorNotFound)) return err;
    }
    return {};
  }

  Result<UnicastAddress> UnicastAddressEntry(Luid luid, const std::string& address) override {
    auto link = LinkOf(luid);
    if (!link.ok()) return link.error();
    auto present = DumpIPv4Addresses();
    if (!present.ok()) return present.error();
    for (const auto& e : *present) {
      if (e.index != link->index || e.addr.address != address) continue;
      UnicastAddress out{.address = address, .dad_state = e.deprecated ? DadState::kDeprecated : DadState::kPreferred};
      std::lock_guard lock(dad_hook_mu);
      if (dad_hook) {
        // The hook is asked only for an address that is on the interface, and may return nullopt
        // to leave the state alone.
        if (auto forced = dad_hook(luid, address)) out.dad_state = *forced;
      }
      return out;
    }
    return Error::Platform(kErrorNotFound, "Element not found.");
  }

  Error AddRoute(const RouteRow& route) override { return ChangeRoute(RTM_NEWROUTE, route); }
  Error DeleteRoute(const RouteRow& route) override { return ChangeRoute(RTM_DELROUTE, route); }

  Result<Luid> LuidFromIndex(std::uint32_t index) override {
    auto link = GetLink(index);
    if (!link.ok()) return link.error();
    return link->luid;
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
      // A multipath message calls the handler once per usable hop, and a route outside the main
      // table not at all.
      for (auto& row : ParseRoute(h, luids)) {
        // The link is asked for now, as no link table is kept here. If it is already gone, the row
        // keeps the provisional LUID and its interface index.
        if (auto link = GetLink(row.interface_index); link.ok()) row.luid = link->luid;
        handler(RouteChange{.kind = kind, .row = std::move(row)});
      }
    };
    // Each callback holds its own copy of `handler`, so state the two must share has to sit behind
    // a pointer or reference.
    auto on_overflow = [handler] { handler(RouteChange{.kind = RouteChangeKind::kLost}); };
    return NetlinkListen(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, on_message, on_overflow);
  }

 private:
  // The defaults equal those of InterfaceRow and are what KeptRow reports for a LUID without an
  // entry.
  struct Kept {
    std::uint32_t metric = 0;
    bool automatic = true;
    std::uint32_t dad = 3;
  };
  // Holds mu_.
  InterfaceRow KeptRow(Luid luid, std::uint32_t index) const {
    Kept k;
    if (auto it = kept_.find(luid); it != kept_.end()) k = it->second;
    return {.luid = luid, .index = index, .metric = k.metric, .use_automatic_metric = k.automatic, .dad_transmits = k.dad};
  }

  // Guards `kept_` and `dns_`.
  std::mutex mu_;
  std::map<Luid, Kept> kept_;
  // Holds only lists that were set explicitly, never an empty one.
  std::map<Luid, std::vector<std::string>> dns_;
};

}  // namespace

// An empty function removes the hook. The call waits for a hook that is running.
void SetDadStateHookForTest(DadStateHook hook) {
  std::lock_guard lock(dad_hook_mu);
  dad_hook = std::move(hook);
}

IpHelper& SystemIpHelper() {
  static LinuxIpHelper* helper = new LinuxIpHelper();  // lives for the process
  return *helper;
}

}  // namespace norvale::iphelper
