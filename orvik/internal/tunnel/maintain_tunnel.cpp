// The connect, pump, tear down and reconnect loop, with its exact log lines.
#include "orvik/internal/tunnel/maintain_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "orvik/internal/connect_tunnel.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/quic/quic_config.h"
#include "orvik/internal/quic/transport.h"
#include "orvik/internal/tunnel/net_buffer.h"
#include "orvik/internal/tunnel/pumps.h"
#include "orvik/internal/tunnel/sleep_ctx.h"

namespace norvale::orvik::tunnel {

namespace {

// A missing endpoint prints as "<nil>" so the attempt is still logged. Any family other than
// AF_INET is read as IPv6, and the brackets keep its colons apart from the port's.
std::string EndpointText(const std::optional<sockaddr_storage>& endpoint) {
  if (!endpoint) return "<nil>";
  char text[INET6_ADDRSTRLEN] = {};
  if (endpoint->ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&*endpoint);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&*endpoint);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
}

void CloseH3(TunnelConnection& conn) {
  if (conn.h3) conn.h3->Close(http3::kH3NoError, "");
}

// One established connection: start the pumps, wait for the end, tear down.
void RunConnection(const Context& ctx, const MaintainTunnelConfig& config, TunnelConnection& conn,
                   const std::shared_ptr<connectip::IpConnection>& ip, const std::shared_ptr<NetBuffer>& buffers,
                   const std::shared_ptr<std::mutex>& read_mu) {
  // Shared ownership matters here: the detached pumps may outlive this call, so nothing they use
  // may live on its stack.
  auto reports = std::make_shared<PumpReports>();
  // A child context lets the teardown stop this connection's pumps without ending the session.
  auto [conn_ctx, cancel_conn] = WithCancel(ctx);
  // The count of 2 matches the two threads started below and has to change with them.
  PumpShared shared{.conn_ctx = conn_ctx,
                    .ip = ip,
                    .device = config.device,
                    .buffers = buffers,
                    .read_mu = read_mu,
                    .reports = reports,
                    .finished = std::make_shared<Event>(),
                    .running = std::make_shared<std::atomic<int>>(2)};
  // The pumps own shares of all they touch; a pump parked past the grace
  // finishes on its own once the device lets it go.
  std::thread(RunOutboundPump, shared).detach();
  std::thread(RunInboundPump, shared).detach();

  Error lost = reports->WaitFirst(ctx);
  // An error that surfaces once the session is cancelled is not a loss, so neither the log line
  // nor the callback fires. The callback runs on this thread before the teardown, and so delays
  // it; it may cancel the session itself.
  if (!ctx.Done() && lost) {
    Logf("Tunnel connection lost: {}. Reconnecting...", lost);
    if (config.on_connection_lost) config.on_connection_lost(lost);
  }
  // Cancelling and closing precede the wait, because a pump still blocked on the connection would
  // use up the grace. A blocked device read is not ended by this.
  cancel_conn();
  ip->Close();
  conn.quic->Close(0, "connect-ip tunnel closed");
  // Only the clock is passed, so the grace applies even after cancellation. Expiry is not fatal:
  // with the defaults, the next attempt starts at most 2s + 1s = 3s after the teardown begins
  // waiting.
  if (!shared.finished->WaitFor(ctx.clock(), kPumpShutdownGrace)) {
    Logf("Pump shutdown grace of {} expired; a stale TUN reader may still be parked (readMu will serialize next cycle)",
         FormatDuration(kPumpShutdownGrace));
  }
}

}  // namespace

void MaintainTunnel(const Context& ctx, const MaintainTunnelConfig& config) {
  // QUIC keeps protocol time on the real clock; the loop's own waits use ctx's.
  auto transport = quic::Transport::New(config.pre_opened_udp_conn);
  // Setup failures end the session without a retry or a callback, unlike failures inside the loop.
  if (!transport.ok()) {
    Logf("Failed to create QUIC transport: {}", transport.error());
    return;
  }
  // Declared after the transport, so it closes it on every later return before the owner is
  // destroyed.
  struct CloseTransport {
    quic::Transport* t;
    ~CloseTransport() { t->Close(); }
  } close_transport{transport->get()};

  auto buffers = NetBuffer::NewNetBuffer(config.mtu);
  if (!buffers.ok()) {
    Logf("Failed to create packet buffers: {}", buffers.error());
    return;
  }
  // One mutex serves all cycles: a reader left over from an earlier connection and the next one's
  // must contend for the same lock.
  auto read_mu = std::make_shared<std::mutex>();

  while (!ctx.Done()) {
    Logf("Establishing MASQUE connection to {}", EndpointText(config.endpoint));
    quic::QuicConfig quic_config = quic::DefaultQuicConfig(config.keepalive_period, config.initial_packet_size);
    Result<TunnelConnection> conn =
        connectTunnel(ctx, config.tls_config, quic_config, config.connect_uri, config.endpoint, **transport);
    if (!conn.ok()) {
      Logf("Failed to connect tunnel: {}", conn.error());
      // connectTunnel closed whatever it made.
      if (sleepCtx(ctx, config.reconnect_delay)) return;
      continue;
    }
    // Other 2xx statuses are refused too; a 202 is closed and retried without either callback.
    if (conn->response.status != 200) {
      Logf("Tunnel connection failed: {}", http3::StatusText(conn->response.status));
      conn->ip->Close();
      conn->quic->Close(0, "connect-ip response rejected");
      CloseH3(*conn);
      if (sleepCtx(ctx, config.reconnect_delay)) return;
      continue;
    }
    Logf("Connected to MASQUE server");
    auto ip = std::make_shared<connectip::IpConnection>(conn->ip);
    // The pumps start only after this returns, so the receiver has the connection before any
    // packet moves.
    if (config.on_handshake_complete) config.on_handshake_complete(ip);
    RunConnection(ctx, config, *conn, ip, *buffers, read_mu);
    CloseH3(*conn);
    // The pause follows a lost connection too, and a session cancelled during it or before it ends
    // here.
    if (sleepCtx(ctx, config.reconnect_delay)) return;
  }
}

}  // namespace norvale::orvik::tunnel
