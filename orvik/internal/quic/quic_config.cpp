/*
 * Builds a session's connection settings and works out its keep-alive interval, both holding
 * keep-alives to at most half the idle time-out.
 */
#include "orvik/internal/quic/quic_config.h"

#include <algorithm>

namespace norvale::orvik::quic {

QuicConfig DefaultQuicConfig(Duration keep_alive_period, std::uint16_t initial_packet_size) {
  QuicConfig c;
  c.enable_datagrams = true;
  c.keep_alive_period = keep_alive_period;
  c.handshake_idle_timeout = 30s;
  // A 45s period gives 90s here; up to 30s, the 60s floor holds.
  c.max_idle_timeout = std::max<Duration>(60s, 2 * keep_alive_period);
  if (initial_packet_size > 0) c.initial_packet_size = initial_packet_size;
  c.path_mtu_discovery = true;
  return c;
}

Duration KeepAliveInterval(Duration period, Duration local_idle, Duration remote_idle) {
  if (period <= Duration::zero()) return Duration::zero();
  Duration idle = local_idle;
  // Zero means no time-out, so it must not win as the smaller value.
  if (idle <= Duration::zero() || (remote_idle > Duration::zero() && remote_idle < idle)) idle = remote_idle;
  if (idle <= Duration::zero()) return period;
  return std::min(period, idle / 2);
}

}  // namespace norvale::orvik::quic
