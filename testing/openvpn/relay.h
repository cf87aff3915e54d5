// A relay for tests and benchmarks of the OpenVPN attempt: the real openvpn 2.6
// as a server in a peer namespace, with a certificate made at run time (server
// usage, as "remote-cert-tls server" checks), no client certificate, topology
// subnet, and a login check that accepts one user and password. Clients reach
// it over a veth from the test's own namespace; everything lives in
// documentation ranges.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "testing/https/test_ca.h"
#include "testing/netns/netns.h"

namespace norvale::testing::openvpn {

inline constexpr char kOpenVpnProgram[] = "/usr/sbin/openvpn";

// The client side of the veth (the physical adapter) and the relay's side,
// which is also the gateway.
inline constexpr char kClientLink[] = "phys0";
inline constexpr char kClientPrefix[] = "192.0.2.10/24";
inline constexpr char kClientAddress[] = "192.0.2.10";
inline constexpr char kPeerLink[] = "peer0";
inline constexpr char kPeerPrefix[] = "192.0.2.1/24";
inline constexpr char kRelayAddress[] = "192.0.2.1";
// The tunnel's own network; the relay holds its first address.
inline constexpr char kTunnelNetwork[] = "198.51.100.0";
inline constexpr char kTunnelRelayAddress[] = "198.51.100.1";

struct RelayOptions {
  std::string dir;              // its configuration, script and log go here
  std::string proto = "udp4";   // "udp4" (with explicit-exit-notify) or "tcp-server"
  std::string user = "qzx";     // the one login the relay accepts
  std::string password = "qzx";
};

class Relay {
 public:
  // Starts the relay inside `peer`, its certificate issued by `ca`.
  static Result<std::unique_ptr<Relay>> Start(const netns::PeerNamespace& peer, const TestCA& ca,
                                              RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Ends the relay with SIGTERM and reaps it; nothing when already stopped.
  void Stop();
  // The client profile a catalogue row carries for this relay.
  std::string Profile() const;
  std::string Log() const;

 private:
  Relay() = default;
  RelayOptions options_;
  std::string ca_pem_;
  pid_t pid_ = -1;
};

// Builds the client side: loopback up, the veth to `peer` with the gateway
// (default route through it), and the persistent TUN device `tun` carrying the
// friendly name of the product's OpenVPN adapter.
Error BuildClientSide(const netns::PeerNamespace& peer, const std::string& tun);

// Removes what BuildClientSide made.
void TearDownClientSide(const std::string& tun);

std::string ReadFile(const std::string& path);

}  // namespace norvale::testing::openvpn
