// The DNS client over the caller's dial function (see client.h).
#include "internal/network/dns/client.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/network/dns/message.h"
#include "internal/network/socket_wait.h"
#include "platform/fs/random.h"

namespace norvale::network::dns {

const Error ErrNoSuchHost = Error::Sentinel("no such host");
const Error ErrServerMisbehaving = Error::Sentinel("server misbehaving");

namespace {

constexpr std::size_t kMaxTcpReply = 65535;

// One call on the non-blocking socket: while it would block, waits for
// `events` under the context; an interrupted call runs again; any other
// failure is "<what>: <cause>". Gives the call's count.
template <typename Call>
Result<std::size_t> SocketCall(const Context& ctx, int fd, short events, const char* what, Call call) {
  for (;;) {
    const ssize_t n = call();
    // Zero counts as success here. For a stream read it means that the peer has closed, which
    // ReadFull has to handle itself.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The wait fails once the context ends, and that is what bounds this loop when the server
      // stays silent.
      NV_RETURN_IF_ERROR(WaitSocket(ctx, fd, events));
      continue;
    }
    if (errno == EINTR) continue;
    return Error::Sys(errno, what);
  }
}

// A stream socket may take only part of the data, so the rest is sent again from where the last
// call stopped. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which
// would by default end the process.
Error SendAll(const Context& ctx, int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = SocketCall(ctx, fd, POLLOUT, "send DNS query",
                        [&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (!n.ok()) return n.error();
    data = data.subspan(*n);
  }
  return {};
}

Error ReadFull(const Context& ctx, int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = SocketCall(ctx, fd, POLLIN, "read DNS reply", [&] { return ::recv(fd, out.data(), out.size(), 0); });
    if (!n.ok()) return n.error();
    // Without this check a closed connection would give zero bytes again and again and the loop
    // would never end.
    if (*n == 0) return Error::New("DNS connection closed early");
    out = out.subspan(*n);
  }
  return {};
}

// One query over UDP: replies for other queries are dropped and the wait goes on.
Result<Reply> QueryUdp(const Context& ctx, int fd, std::span<const std::uint8_t> query, std::uint16_t id,
                       std::string_view host) {
  NV_RETURN_IF_ERROR(SendAll(ctx, fd, query));
  std::vector<std::uint8_t> buf(kMaxUdpReply + 1);
  for (;;) {
    // MSG_TRUNC makes recv return the datagram's full length even when the buffer holds less.
    // `len` can thus exceed the buffer, and the min below keeps the span within it.
    auto n = SocketCall(ctx, fd, POLLIN, "read DNS reply",
                        [&] { return ::recv(fd, buf.data(), buf.size(), MSG_TRUNC); });
    if (!n.ok()) return n.error();
    std::size_t len = *n;
    bool cut = len > kMaxUdpReply;
    auto reply = ParseReply(std::span(buf.data(), std::min(len, kMaxUdpReply)), id, host);
    // A reply that lost its tail may fail to parse for that reason alone, so it is reported as
    // truncated and LookupIPv4 asks again over TCP. A mismatch is left out, as a long datagram for
    // another query must not end this one.
    if (!reply.ok() && cut && !Is(reply.error(), ErrMismatch)) return Reply{.truncated = true};
    if (!reply.ok() && Is(reply.error(), ErrMismatch)) continue;
    // The part that fitted did parse, but addresses may be missing from it.
    if (reply.ok() && cut) reply->truncated = true;
    return reply;
  }
}

Result<Reply> QueryTcp(const Context& ctx, int fd, std::span<const std::uint8_t> query, std::uint16_t id,
                       std::string_view host) {
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 29-byte query
  // starts with 0, 29.
  std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(query.size() >> 8),
                                      static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  NV_RETURN_IF_ERROR(SendAll(ctx, fd, framed));
  std::uint8_t len_bytes[2];
  NV_RETURN_IF_ERROR(ReadFull(ctx, fd, len_bytes));
  std::size_t len = static_cast<std::size_t>(len_bytes[0]) << 8 | len_bytes[1];
  if (len > kMaxTcpReply) return ErrMalformed;
  std::vector<std::uint8_t> buf(len);
  NV_RETURN_IF_ERROR(ReadFull(ctx, fd, buf));
  return ParseReply(buf, id, host);
}

// One query: its own connection, under its own time limit.
Result<Reply> Query(const Context& parent, const ClientConfig& config, std::string_view network, std::string_view host) {
  auto [ctx, cancel] = WithTimeout(parent, config.query_timeout);
  // Releases the time limit on each way out of the function. The limit is a child of the caller's
  // context, so whichever ends first stops the query.
  ScopedCancel scoped(cancel);
  std::uint8_t id_bytes[2];
  // A new random id for each query lets ParseReply tell its reply from others.
  NV_RETURN_IF_ERROR(platform::FillRandom(id_bytes));
  auto id = static_cast<std::uint16_t>(id_bytes[0] << 8 | id_bytes[1]);
  auto query = BuildQuery(id, host);
  if (!query.ok()) return query.error();
  auto conn = config.dial(ctx, network, config.server);
  if (!conn.ok()) return conn.error();
  if (network == "tcp") return QueryTcp(ctx, conn->get(), *query, id, host);
  return QueryUdp(ctx, conn->get(), *query, id, host);
}

}  // namespace

Result<std::vector<std::string>> LookupIPv4(const Context& ctx, std::string_view host, const ClientConfig& config) {
  std::string h(host);
  in_addr literal{};
  // Comes before the context check, so a literal is answered even under a cancelled context.
  if (inet_pton(AF_INET, h.c_str(), &literal) == 1) return std::vector<std::string>{h};
  if (Error e = ctx.Err()) return e;
  // A trial build with id 0 rejects an unusable name before anything is dialled, and keeps the
  // loop from retrying what can't succeed.
  if (auto probe = BuildQuery(0, host); !probe.ok()) return Errorf("lookup {}: {}", h, probe.error());

  Error last;
  for (int attempt = 0; attempt < config.attempts; ++attempt) {
    auto reply = Query(ctx, config, "udp", host);
    // The TCP result replaces the UDP one even when it is a failure, and the TCP query gets a full
    // time limit of its own.
    if (reply.ok() && reply->truncated) reply = Query(ctx, config, "tcp", host);
    // Must come before the reply is judged: when the caller's own context has ended, its error
    // goes back as it is. A deadline error seen below then belongs to the single query, and is
    // reworded and retried.
    if (Error e = ctx.Err()) return e;
    if (!reply.ok()) {
      last = reply.error();
      if (Is(last, ErrDeadlineExceeded)) last = Error::New("i/o timeout");
      continue;
    }
    // The server's answer that the name doesn't exist is final. Other failure codes use up an
    // attempt and the next query follows.
    if (reply->rcode == kRcodeNameError) return Errorf("lookup {}: {}", h, ErrNoSuchHost);
    if (reply->rcode != kRcodeNoError) {
      last = ErrServerMisbehaving;
      continue;
    }
    if (reply->addresses.empty()) return Errorf("lookup {}: {}", h, ErrNoSuchHost);
    return std::move(reply->addresses);
  }
  // Only the cause of the last attempt is reported.
  return Errorf("lookup {}: {}", h, last);
}

}  // namespace norvale::network::dns
