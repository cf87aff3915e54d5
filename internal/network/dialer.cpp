// Dialing and listening for the service's own sockets (see dialer.h).
#include "internal/network/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "internal/network/adapter_cache.h"
#include "internal/network/resolvers.h"
#include "internal/network/socket_wait.h"
#include "platform/dialguard/dial_guard.h"

namespace norvale::network {
namespace {

// Covers a whole bound dial, name lookup and all address attempts together, not each attempt.
constexpr Duration kBoundTimeout = std::chrono::seconds(15);
constexpr Duration kBoundKeepAlive = std::chrono::seconds(30);
constexpr Duration kProbeTimeout = std::chrono::seconds(5);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:443" gives "::1" and 443. The brackets are removed only as a
// pair.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x", and the range check refuses 70000, which
  // would otherwise be cut down to 16 bits. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Errorf("address {}: invalid port", address);
  }
  return HostPort{.host = std::string(host), .port = static_cast<std::uint16_t>(value)};
}

// Sockets here are IPv4 only, so "tcp6" and "udp6" are errors like any other unknown name.
Result<int> SocketType(std::string_view network) {
  if (network == "tcp" || network == "tcp4") return SOCK_STREAM;
  if (network == "udp" || network == "udp4") return SOCK_DGRAM;
  return Errorf("unknown network {}", network);
}

Error SetKeepAlive(int fd, Duration period) {
  int one = 1;
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  // Whole seconds are all the socket options take. A period under one second would round down to
  // 0, which the kernel refuses.
  if (secs < 1) secs = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Error::Sys(errno, "set keep-alive");
  }
  return {};
}

// Makes one attempt at one address. The socket is non-blocking, so the wait for the connection can
// end with the context instead of the kernel's own, much longer time-out.
Result<OwnedFd> Connect(const Context& ctx, const Dialer& d, int type, const sockaddr_in& to) {
  OwnedFd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::Sys(errno, "socket");
  // Must come before connect, since connecting is what chooses the route and the local address.
  if (d.control) NV_RETURN_IF_ERROR(d.control(fd.get()));
  if (type == SOCK_STREAM && d.keep_alive) NV_RETURN_IF_ERROR(SetKeepAlive(fd.get(), *d.keep_alive));
  const auto* sa = reinterpret_cast<const sockaddr*>(&to);
  NV_RETURN_IF_ERROR(platform::CheckDestinationAllowed(sa, sizeof to));
  if (::connect(fd.get(), sa, sizeof to) == 0) return fd;
  // EINPROGRESS means the attempt is under way; any other error is final.
  if (errno != EINPROGRESS) return Error::Sys(errno, "connect");
  NV_RETURN_IF_ERROR(WaitSocket(ctx, fd.get(), POLLOUT));
  // Becoming writable only says that the attempt has ended. SO_ERROR tells whether it succeeded,
  // so skipping it would return refused connections as good ones.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return Error::Sys(errno, "connect");
  if (so_error != 0) return Error::Sys(so_error, "connect");
  return fd;
}

}  // namespace

// Resolves the host and tries its addresses in order until one connects. Every failure is wrapped
// with the network and address that were asked for.
Result<OwnedFd> Dialer::Dial(const Context& parent, std::string_view network, std::string_view address) const {
  auto fail = [&](const Error& e) { return Errorf("dial {} {}: {}", network, address, e); };
  auto type = SocketType(network);
  if (!type.ok()) return fail(type.error());
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return fail(hp.error());
  // One deadline for the lookup and all attempts, so a slow first address leaves less time for the
  // next.
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  ScopedCancel scoped(cancel);

  std::vector<std::string> addresses;
  in_addr literal{};
  // An IPv4 literal needs no lookup, so it works even in a dialer without a resolver.
  if (inet_pton(AF_INET, hp->host.c_str(), &literal) == 1) {
    addresses.push_back(hp->host);
  } else if (resolver) {
    auto found = resolver(ctx, hp->host);
    if (!found.ok()) return fail(found.error());
    addresses = std::move(*found);
  } else {
    return fail(Errorf("no IPv4 address for {}", hp->host));
  }

  Error first;
  for (const auto& a : addresses) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(hp->port);
    // Entries that are not IPv4 are skipped without counting as a failed attempt.
    if (inet_pton(AF_INET, a.c_str(), &to.sin_addr) != 1) continue;
    auto conn = Connect(ctx, *this, *type, to);
    if (conn.ok()) return conn;
    // The first failure is the one reported; later addresses do not overwrite it.
    if (!first) first = conn.error();
    // Once the deadline has passed or the caller has cancelled, further addresses could not be
    // waited for.
    if (ctx.Err()) break;
  }
  // Reached without an error when the list was empty or held no IPv4 address.
  if (!first) first = Errorf("no IPv4 address for {}", hp->host);
  return fail(first);
}

DialFunc Dialer::AsDialFunc() const {
  // Copies the dialer, so the function stays valid after the original is gone.
  return [d = *this](const Context& ctx, std::string_view network, std::string_view address) {
    return d.Dial(ctx, network, address);
  };
}

Transport Dialer::AsTransport() const {
  // The pin travels as interface_index here, not as the control function.
  return Transport{.interface_index = interface_index, .resolve = resolver, .connect_timeout = timeout,
                   .keep_alive = keep_alive};
}

// The adapter's index goes to the socket control, the resolver and the transport settings alike,
// so lookups and connections are tied to the same interface.
Dialer BoundDialer(const Adapter& adapter) {
  return Dialer{.timeout = kBoundTimeout,
                .keep_alive = kBoundKeepAlive,
                .control = control(adapter.index),
                .resolver = RotatingResolver(adapter.index, adapter.dns),
                .interface_index = adapter.index};
}

Result<Dialer> probeDialer(const Context& ctx, bool bound) {
  // An unbound probe has no resolver and no pin: it dials IPv4 literals only and follows the
  // machine's routes. A bound one gets the 15-second limit instead of 5.
  if (!bound) return Dialer{.timeout = kProbeTimeout};
  auto adapter = PhysicalAdapter(ctx);
  if (!adapter.ok()) return adapter.error();
  return BoundDialer(*adapter);
}

Result<OwnedFd> ListenUDP(const Adapter& adapter) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // An empty or malformed address stops here; leaving sin_addr at zero would bind to all local
  // addresses.
  if (inet_pton(AF_INET, adapter.address.c_str(), &at.sin_addr) != 1) {
    return Errorf("listen udp4 {}:0: invalid address", adapter.address);
  }
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::Sys(errno, "socket");
  // Pinned before bind, so the socket is never bound while still free to use another interface.
  // The port stays 0, which lets the kernel choose one.
  NV_RETURN_IF_ERROR(control(adapter.index)(fd.get()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return Errorf("listen udp4 {}:0: {}", adapter.address, Error::Sys(errno, "bind"));
  }
  return fd;
}

}  // namespace norvale::network
