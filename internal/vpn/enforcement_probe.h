// One network probe of the enforcement test: a TCP connect, a UDP send or an
// ICMP echo to an address, classified as passed (0), blocked by the firewall
// (1: the kernel refused the send with EPERM, or a TCP handshake went
// unanswered) or failed otherwise (2). Shared
// by the test and the probe program that stands in for the network helper.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace norvale::vpn::testing {

enum ProbeResult { kPassed = 0, kBlocked = 1, kFailed = 2 };

inline ProbeResult Classified(int rc) {
  if (rc >= 0 || errno == EINPROGRESS) return kPassed;
  return errno == EPERM ? kBlocked : kFailed;
}

// kind: "tcp", "tcp-syn", "udp", "icmp"; IPv6 when `addr` has a colon. `bind_port` binds
// the source port first (DHCP's 68).
inline ProbeResult Probe(const std::string& kind, const std::string& addr, int port, int bind_port = 0) {
  bool v6 = addr.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) != 1) return kFailed;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1) return kFailed;
    len = sizeof *a;
  }
  int type = kind.starts_with("tcp") ? SOCK_STREAM : kind == "udp" ? SOCK_DGRAM : SOCK_RAW;
  int proto = kind == "icmp" ? IPPROTO_ICMP : 0;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, proto);
  if (fd < 0) return kFailed;
  if (bind_port) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(bind_port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return kFailed;
    }
  }
  ProbeResult r;
  if (kind == "tcp" || kind == "tcp-syn") {
    // "tcp-syn" passes once the handshake's first packet has left (no one
    // answers on a test's TUN); "tcp" waits for the connection.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc < 0 && errno == EINPROGRESS && kind == "tcp") {
      pollfd p{.fd = fd, .events = POLLOUT};
      // A SYN the firewall drops is retried silently, not refused; the test's
      // peers answer at once, so no answer in that time means it was dropped.
      if (::poll(&p, 1, 1500) != 1) {
        r = kBlocked;
      } else {
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        errno = err;
        r = Classified(err ? -1 : 0);
      }
    } else {
      r = Classified(rc);
    }
  } else if (kind == "udp") {
    r = Classified(static_cast<int>(::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len)));
  } else {
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.un.echo.id = htons(0x4e56);
    echo.un.echo.sequence = htons(1);
    // Checksum of the 8-byte header.
    auto* w = reinterpret_cast<uint16_t*>(&echo);
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += w[i];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    echo.checksum = static_cast<uint16_t>(~sum);
    r = Classified(static_cast<int>(::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&ss), len)));
  }
  ::close(fd);
  return r;
}

}  // namespace norvale::vpn::testing
