/*
 * Finds the interface for a host and port in two steps: first an interface index, then the row for
 * that index. The index comes either from the observed list or from a kernel route lookup on a
 * resolved address; both ways end in interface_row. Kernel questions go through NetlinkRequest,
 * whose callback fills local variables that are judged only after the call returns. Failures along
 * the way, from an unparsable address to a missing link, all come out as an empty optional.
 */
#include "mivo/windows/route_interface.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/iphelper/netlink.h"

namespace mivo::windows {
namespace {

// The payload normally ends in a null byte, but the length is bounded by the attribute's own size,
// so a text without one is not read past its end.
std::string attribute_text(const rtattr* rta) {
  const auto* data = static_cast<const char*>(RTA_DATA(rta));
  const std::size_t size = RTA_PAYLOAD(rta);
  return std::string(data, strnlen(data, size));
}

struct ParsedAddress {
  int family = AF_UNSPEC;
  std::uint8_t bytes[16]{};
  std::size_t size = 0;
};

// Accepts the spellings a URL host or a printed address may have: "[fe80::1%eth0]" loses its
// brackets, then its zone, and is parsed as fe80::1 with 16 bytes. IPv4 is tried first; text that
// is neither form, such as a host name, gives none.
std::optional<ParsedAddress> parse_address(std::string address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (const std::size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
  ParsedAddress out;
  if (::inet_pton(AF_INET, address.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    out.size = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, address.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    out.size = 16;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t iana_interface_type(unsigned link_type, bool wireless) {
  // The kernel's ARPHRD_* numbers.
  switch (link_type) {
    case 1: return wireless ? 71 : 6;  // ETHER
    case 772: return 24;               // LOOPBACK
    case 512: return 23;               // PPP
    case 0xFFFE:                       // NONE: TUN, WireGuard
    case 768:                          // TUNNEL (IPIP)
    case 769:                          // TUNNEL6
    case 776:                          // SIT
    case 778:                          // IPGRE
    case 823: return 131;              // IP6GRE
    default: return 1;
  }
}

std::optional<RouteInterface> interface_row(std::uint32_t index, const std::string& sys_class_net) {
  if (index == 0) return std::nullopt;
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  request.ifi_index = static_cast<int>(index);
  std::string name;
  std::string alias;
  unsigned link_type = 0xFFFF;
  bool found = false;
  const norvale::Error err = norvale::iphelper::NetlinkRequest(
      RTM_GETLINK, 0, std::span(reinterpret_cast<const std::uint8_t*>(&request), sizeof request),
      [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        // The length is tested before info is read, and a reply about another link is ignored.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)) || info->ifi_index != static_cast<int>(index)) return;
        found = true;
        link_type = info->ifi_type;
        norvale::iphelper::ForEachAttr(h, sizeof(ifinfomsg), [&](const rtattr* rta) {
          if (rta->rta_type == IFLA_IFNAME) name = attribute_text(rta);
          if (rta->rta_type == IFLA_IFALIAS) alias = attribute_text(rta);
        });
      });
  // The name becomes part of a sysfs path below, so one that is empty, holds a slash or is a dot
  // entry gives no row.
  if (err || !found || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  // The link type comes with the row (the same number as sysfs's "type", which
  // shows the namespace sysfs was mounted in, not necessarily ours).
  struct stat st {};
  // Only the folder's existence counts; a failing stat of any kind means not wireless.
  const bool wireless = ::stat((sys_class_net + "/" + name + "/wireless").c_str(), &st) == 0;
  return RouteInterface{.description = alias.empty() ? name : alias,
                        .if_type = iana_interface_type(link_type, wireless),
                        .tunnel_type = 0};
}

std::optional<std::uint32_t> route_interface_index(const std::string& address) {
  const auto parsed = parse_address(address);
  if (!parsed) return std::nullopt;
  // The request must lie in memory just as netlink expects it: the route header, one attribute
  // header, then the address bytes with no gap.
  struct {
    rtmsg msg;
    rtattr dst;
    std::uint8_t bytes[16];
  } request{};
  request.msg.rtm_family = static_cast<unsigned char>(parsed->family);
  // The prefix covers the whole address: 32 bits for IPv4, 128 for IPv6.
  request.msg.rtm_dst_len = static_cast<unsigned char>(parsed->size * 8);
  request.dst.rta_type = RTA_DST;
  request.dst.rta_len = static_cast<unsigned short>(RTA_LENGTH(parsed->size));
  std::memcpy(request.bytes, parsed->bytes, parsed->size);
  // Only the used part is sent: 12 + 8 = 20 bytes for IPv4, 12 + 20 = 32 for IPv6.
  const std::size_t size = NLMSG_ALIGN(sizeof(rtmsg)) + RTA_SPACE(parsed->size);
  std::optional<std::uint32_t> index;
  const norvale::Error err = norvale::iphelper::NetlinkRequest(
      RTM_GETROUTE, 0, std::span(reinterpret_cast<const std::uint8_t*>(&request), size), [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        norvale::iphelper::ForEachAttr(h, sizeof(rtmsg), [&](const rtattr* rta) {
          if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= sizeof(std::uint32_t)) {
            std::uint32_t oif = 0;
            std::memcpy(&oif, RTA_DATA(rta), sizeof oif);
            index = oif;
          }
        });
      });
  if (err || !index || *index == 0) return std::nullopt;
  return index;
}

std::vector<std::string> literal_addresses_only(std::string_view host) {
  // The host is returned as it was given, brackets and zone included; route_interface_index strips
  // them again.
  if (parse_address(std::string(host))) return {std::string(host)};
  return {};
}

std::optional<RouteInterface> host_route_interface(std::string_view host, std::uint16_t port,
                                                   const RouteObservations* observed,
                                                   const AddressResolver& resolve) {
  // A given list settles the matter: a host missing from it yields none, and the resolver is not
  // asked instead.
  if (observed != nullptr) {
    const auto index = observed->find(host, port);
    if (!index) return std::nullopt;
    return interface_row(*index);
  }
  if (!resolve) return std::nullopt;
  const std::vector<std::string> addresses = resolve(host);
  if (addresses.empty()) return std::nullopt;
  // Only the first address is looked up; when it has no route, the others are not tried.
  const auto index = route_interface_index(addresses.front());
  if (!index) return std::nullopt;
  return interface_row(*index);
}

}  // namespace mivo::windows
