// The MASQUE session's loop: connect QUIC, HTTP/3 and CONNECT-IP, pump packets
// until the connection fails or the session ends, and connect again after a
// pause. The session facade runs it on its session task and learns of each
// handshake and each loss through the callbacks.
#pragma once
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "orvik/internal/connectip/ip_connection.h"
#include "orvik/internal/quic/tls_config.h"
#include "orvik/internal/tunnel/tunnel_device.h"

namespace norvale::orvik::tunnel {

// The CONNECT-IP resource of the MASQUE service: a build setting, none by
// default (then every attempt fails and is retried).
#ifndef NORVALE_MASQUE_CONNECT_URI
#define NORVALE_MASQUE_CONNECT_URI ""
#endif
inline constexpr char kConnectUri[] = NORVALE_MASQUE_CONNECT_URI;

// How long the teardown waits for the pumps.
inline constexpr Duration kPumpShutdownGrace = 2s;

struct MaintainTunnelConfig {
  quic::TlsConfig tls_config;
  Duration keepalive_period = 30s;
  std::uint16_t initial_packet_size = 1200;
  std::optional<sockaddr_storage> endpoint;
  std::shared_ptr<TunnelDevice> device;
  int mtu = 1200;
  Duration reconnect_delay = 1s;
  // The engine's UDP socket; stays the caller's.
  int pre_opened_udp_conn = -1;
  std::function<void(const std::shared_ptr<connectip::IpConnection>&)> on_handshake_complete;
  std::function<void(const Error&)> on_connection_lost;
  // The CONNECT-IP URI (https origin, no variables, no path).
  std::string connect_uri = kConnectUri;
};

// Runs until `ctx` ends. Waits use ctx's clock.
void MaintainTunnel(const Context& ctx, const MaintainTunnelConfig& config);

}  // namespace norvale::orvik::tunnel
