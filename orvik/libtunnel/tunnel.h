// The MASQUE session facade the connection engine drives: at most one
// CONNECT-IP session per process, started on a TUN device and a UDP socket
// the engine prepared, whose state, last error, byte counts and egress address
// the engine polls, and which it stops. All of its state is process-wide.
//
// Once StartDevice has taken the device and the socket they belong to the
// session: Stop and StopAndWait close both, a connection lost after the
// handshake closes the device and ends the session (state 0, no error text);
// reconnecting is the engine's business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "orvik/internal/tunnel/maintain_tunnel.h"
#include "platform/tun/tun_device.h"

namespace norvale::orvik::libtunnel {

inline constexpr std::int32_t StateDisconnected = 0;
inline constexpr std::int32_t StateConnecting = 1;
inline constexpr std::int32_t StateConnected = 2;
inline constexpr std::int32_t StateError = 3;

// The MASQUE service's TLS server name: a build setting, none by default.
#ifndef NORVALE_MASQUE_SERVER_NAME
#define NORVALE_MASQUE_SERVER_NAME ""
#endif
inline constexpr char kMasqueServerName[] = NORVALE_MASQUE_SERVER_NAME;
inline constexpr std::uint16_t kMasquePort = 443;

// How long Stop waits for the session task.
inline constexpr Duration kStopWait = 3s;

// Starts a session from the credentials document on `tun` and `udp_fd` (bound
// to the physical adapter). Both belong to the facade from this call on: on
// any error they have already been closed.
Error StartDevice(std::string_view document, std::shared_ptr<platform::tun::Device> tun, int udp_fd);

// Ends the current session, waiting at most 3 s for its task; never fails.
void Stop();

// Ends the current session and waits for its task until `ctx` ends; then the
// context's error is returned and the session stays current until its task
// ends.
Error StopAndWait(const Context& ctx);

std::int32_t StateNow();
std::string LastError();
std::int64_t BytesIn();
std::int64_t BytesOut();
std::string EgressIP();

// Test seams. What a session runs in place of MaintainTunnel (empty: the real
// one), the clock of its waits, and the service's name, URI and port.
using MaintainTunnelFunc = std::function<void(const Context&, const tunnel::MaintainTunnelConfig&)>;
void SetMaintainTunnelForTesting(MaintainTunnelFunc fn);
void SetClockForTesting(Clock* clock);
struct SessionSettings {
  std::string server_name = kMasqueServerName;
  std::string connect_uri = tunnel::kConnectUri;
  std::uint16_t port = kMasquePort;
};
void SetSessionSettingsForTesting(const SessionSettings& settings);

}  // namespace norvale::orvik::libtunnel
