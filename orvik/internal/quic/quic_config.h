// The QUIC settings of one connection attempt and the defaults a MASQUE
// session uses: datagrams on, keep-alive, a handshake limit, and path-MTU
// discovery so that a 1,200-byte IP packet fits once the path allows it.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace norvale::orvik::quic {

struct QuicConfig {
  bool enable_datagrams = true;
  // Largest DATAGRAM frame we accept (transport parameter).
  std::uint64_t max_datagram_frame_size = 65535;
  // Keep-alive period; the interval used is at most half the negotiated idle
  // time-out (KeepAliveInterval). Zero turns keep-alive off.
  Duration keep_alive_period = 30s;
  // The handshake must be confirmed within this time.
  Duration handshake_idle_timeout = 30s;
  // Our idle time-out; kept above the keep-alive period so that keep-alives
  // go out before either side gives up.
  Duration max_idle_timeout = 60s;
  // Size of the first packets. ngtcp2 0.12 always starts at 1,200 bytes and
  // grows from there by path-MTU discovery, so only 0 and 1200 are accepted.
  std::uint16_t initial_packet_size = 1200;
  bool path_mtu_discovery = true;
};

// The configuration of each attempt of a session.
QuicConfig DefaultQuicConfig(Duration keep_alive_period, std::uint16_t initial_packet_size);

// The keep-alive interval: `period`, but at most half the negotiated idle
// time-out (the smaller non-zero one of ours and the peer's). Zero: none.
Duration KeepAliveInterval(Duration period, Duration local_idle, Duration remote_idle);

}  // namespace norvale::orvik::quic
