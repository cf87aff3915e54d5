// topology-peer: the peer side of the client/peer test topology, as one
// process. It enters a network namespace of its own before anything else
// (before any thread starts), tells its parent so on standard output, waits for
// the parent to move the far end of the veth in, then sets up the gateway, the
// on-link resolver, the "outside" hosts (TCP and UDP echo, a resolver, ICMP
// echo, an IPv6 host), the registration and MASQUE stand-ins and a capture of
// every frame the client sends on the veth. It then answers commands, one a
// line on standard input, each answer ending with a line ".":
//
//   registrations   the number of device registrations received
//   stall | serve   MASQUE connections accepted from now on get no answer, or
//                   are served
//   cut             MASQUE connections accepted from now on are served for 20
//                   datagrams, then their tunnel stream is closed
//   frames          one line per captured frame (see Summarize)
//   records         what the echo hosts and resolvers received
//   clear           forgets the frames and records so far
//
// Any other line goes to the program's extension (peer_extension.h), if any.
// End of input ends the process.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/masque/masque_server.h"
#include "testing/masque/test_pki.h"
#include "testing/masque/tunnel_responder.h"
#include "testing/netns/netns.h"
#include "testing/registration/registration_api.h"
#include "testing/topology/addresses.h"
#include "testing/topology/peer_extension.h"

namespace {

namespace t = norvale::testing;
namespace top = norvale::testing::topology;

std::mutex mu;
std::vector<std::string> frames;
std::vector<std::string> records;

void Record(std::vector<std::string>& into, std::string line) {
  std::lock_guard lock(mu);
  into.push_back(std::move(line));
}

std::string V4(const unsigned char* p) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, buf, sizeof buf);
  return buf;
}
std::string V6(const unsigned char* p) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, p, buf, sizeof buf);
  return buf;
}
unsigned Port(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// "<proto> <source> <destination> [detail]": tcp4/tcp6 with the flags (S, SA,
// A, F, R, P) and the payload length, udp4/udp6, icmp4/icmp6 with the type,
// arp, or "other <ethertype>".
std::string Summarize(const unsigned char* f, std::size_t n) {
  if (n < 14) return "short";
  unsigned type = (f[12] << 8) | f[13];
  const unsigned char* ip = f + 14;
  std::size_t len = n - 14;
  std::string fam, src, dst;
  unsigned proto = 0;
  const unsigned char* l4 = nullptr;
  std::size_t l4len = 0;
  if (type == 0x0806) return "arp";
  if (type == 0x0800 && len >= 20) {
    std::size_t ihl = (ip[0] & 0x0f) * 4u;
    std::size_t total = (ip[2] << 8) | ip[3];
    if (ihl < 20 || total > len || total < ihl) return "ip4 malformed";
    fam = "4";
    src = V4(ip + 12);
    dst = V4(ip + 16);
    proto = ip[9];
    l4 = ip + ihl;
    l4len = total - ihl;
  } else if (type == 0x86dd && len >= 40) {
    std::size_t payload = (ip[4] << 8) | ip[5];
    if (payload + 40 > len) return "ip6 malformed";
    fam = "6";
    src = V6(ip + 8);
    dst = V6(ip + 24);
    proto = ip[6];
    l4 = ip + 40;
    l4len = payload;
  } else {
    return fmt::format("other {:04x}", type);
  }
  if (proto == 6 && l4len >= 20) {
    std::size_t off = (l4[12] >> 4) * 4u;
    std::string flags;
    if (l4[13] & 0x02) flags += 'S';
    if (l4[13] & 0x10) flags += 'A';
    if (l4[13] & 0x01) flags += 'F';
    if (l4[13] & 0x04) flags += 'R';
    if (l4[13] & 0x08) flags += 'P';
    return fmt::format("tcp{} {}:{} {}:{} {} len={}", fam, src, Port(l4), dst, Port(l4 + 2), flags,
                       l4len > off ? l4len - off : 0);
  }
  if (proto == 17 && l4len >= 8) return fmt::format("udp{} {}:{} {}:{}", fam, src, Port(l4), dst, Port(l4 + 2));
  if ((proto == 1 || proto == 58) && l4len >= 1) return fmt::format("icmp{} {} {} {}", fam, src, dst, l4[0]);
  return fmt::format("ip{} {} {} proto={}", fam, src, dst, proto);
}

// Every frame arriving from the client on the peer's end of the veth.
void Capture(int ifindex) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return;
  unsigned char buf[65536];
  for (;;) {
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    Record(frames, Summarize(buf, static_cast<std::size_t>(n)));
  }
}

int Bound(int family, int type, const std::string& addr, int port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::fprintf(stderr, "topology-peer: bind %s:%d: %m\n", addr.c_str(), port);
    std::_Exit(1);
  }
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

std::string PeerName(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) return V6(reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr.s6_addr);
  return V4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(ss).sin_addr));
}

void TcpEcho(int listener, const std::string& name) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
    if (c < 0) continue;
    Record(records, fmt::format("{} {}", name, PeerName(from)));
    std::thread([c] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0 || ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    }).detach();
  }
}

void UdpEcho(int fd, const std::string& name) {
  char buf[4096];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    Record(records, fmt::format("{} {}", name, PeerName(from)));
    ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// A resolver answering every query with one A record.
void Resolver(int fd, const std::string& name) {
  unsigned char q[512];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 12) continue;
    std::size_t i = 12;
    std::string qname;
    while (i < static_cast<std::size_t>(n) && q[i] != 0 && i + q[i] < static_cast<std::size_t>(n)) {
      if (!qname.empty()) qname += '.';
      qname.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
      i += q[i] + 1u;
    }
    std::size_t end = i + 5;  // the zero label, type and class
    if (end > static_cast<std::size_t>(n)) continue;
    Record(records, fmt::format("{} {} {}", name, PeerName(from), qname));
    std::vector<unsigned char> a(q, q + end);
    a[2] = 0x81;
    a[3] = 0x80;
    a[6] = 0;
    a[7] = 1;
    a[8] = a[9] = a[10] = a[11] = 0;
    unsigned char rr[16] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    inet_pton(AF_INET, top::kResolverAnswer, rr + 12);
    a.insert(a.end(), rr, rr + 16);
    ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

void Fail(const norvale::Error& err, const char* what) {
  std::fprintf(stderr, "topology-peer: %s: %s\n", what, err.text().c_str());
  std::printf("error %s\n", what);
  std::fflush(stdout);
  std::_Exit(1);
}

void Answer(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  std::printf(".\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("error unshare\n");
    return 1;
  }
  std::printf("ns\n");
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line) || !line.starts_with("go ")) return 1;
  const std::string dir = line.substr(3);

  namespace ns = norvale::testing::netns;
  if (auto err = ns::PrepareOwnNamespace()) Fail(err, "namespace");
  const std::vector<std::vector<std::string>> setup = {
      {"addr", "add", std::string(top::kGatewayV4) + "/24", "dev", top::kPeerLink},
      {"-6", "addr", "add", std::string(top::kGatewayV6) + "/64", "dev", top::kPeerLink, "nodad"},
      {"link", "set", top::kPeerLink, "up"},
      {"addr", "add", std::string(top::kOutsideHost) + "/32", "dev", "lo"},
      {"addr", "add", std::string(top::kOutsideResolver) + "/32", "dev", "lo"},
      {"-6", "addr", "add", std::string(top::kOutsideV6Host) + "/128", "dev", "lo", "nodad"},
  };
  for (const auto& args : setup)
    if (auto err = ns::Ip(args)) Fail(err, "ip");

  // Sockets first, so that everything listens before "ready".
  int tcp4 = Bound(AF_INET, SOCK_STREAM, top::kOutsideHost, top::kEchoPort);
  int tcp6 = Bound(AF_INET6, SOCK_STREAM, top::kOutsideV6Host, top::kEchoPort);
  int udp4 = Bound(AF_INET, SOCK_DGRAM, top::kOutsideHost, top::kEchoPort);
  int link_dns = Bound(AF_INET, SOCK_DGRAM, top::kLinkResolver, 53);
  int outside_dns = Bound(AF_INET, SOCK_DGRAM, top::kOutsideResolver, 53);
  std::thread(Capture, ns::IndexOf(top::kPeerLink)).detach();
  std::thread(TcpEcho, tcp4, "tcp-echo").detach();
  std::thread(TcpEcho, tcp6, "tcp6-echo").detach();
  std::thread(UdpEcho, udp4, "udp-echo").detach();
  std::thread(Resolver, link_dns, "dns-link").detach();
  std::thread(Resolver, outside_dns, "dns-outside").detach();

  t::TestKey key = t::MakeEcKey();
  auto masque = t::MasqueServer::StartOn(top::kGatewayV4, top::kMasquePort, t::MakeCertificate(key, 7, false),
                                         key.private_der);
  if (!masque.ok()) Fail(masque.error(), "MASQUE stand-in");
  auto responder = t::TunnelResponder::New({});
  auto cutter = t::TunnelResponder::New({.cut_after_datagrams = 20});
  (*masque)->SetMode({.tunnel = responder->Handler()});
  auto api = t::RegistrationApi::Start(
      {.endpoint_public_key = key.public_der, .endpoint_v4 = std::string(top::kGatewayV4) + ":0",
       .bind_address = top::kGatewayV4});
  {
    std::ofstream ca(dir + "/ca.pem");
    ca << api->ca_pem();
  }
  std::unique_ptr<top::PeerExtension> extension = top::StartPeerExtension(dir);
  std::printf("ready %s\n", api->origin().c_str());
  std::fflush(stdout);

  while (std::getline(std::cin, line)) {
    if (line == "registrations") {
      int n = 0;
      for (const auto& r : api->server().Requests())
        if (r.method == "POST" && r.path == "/v0a4471/reg") ++n;
      Answer({std::to_string(n)});
    } else if (line == "stall" || line == "serve") {
      (*masque)->SetMode({.stall_handshake = line == "stall", .tunnel = responder->Handler()});
      Answer({});
    } else if (line == "cut") {
      (*masque)->SetMode({.tunnel = cutter->Handler()});
      Answer({});
    } else if (line == "frames" || line == "records") {
      std::lock_guard lock(mu);
      Answer(line == "frames" ? frames : records);
    } else if (line == "clear") {
      std::lock_guard lock(mu);
      frames.clear();
      records.clear();
      Answer({});
    } else if (auto answer = extension ? extension->Command(line) : std::nullopt) {
      Answer(*answer);
    } else {
      Answer({"unknown command"});
    }
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
