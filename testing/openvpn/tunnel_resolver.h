// The resolver at the far end of an OpenVPN tunnel: the tunnel's two DNS
// servers (1.1.1.1 and 1.0.0.1) as addresses of the relay's peer namespace,
// each answering every A query with one fixed address and recording where
// the query came from, so a test can tell a query that travelled inside the
// tunnel (from the client's tunnel address) from one that went out on the
// physical link. Nothing it serves is reachable outside the test's
// namespaces.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "testing/netns/netns.h"

namespace norvale::testing::openvpn {

// The tunnel's DNS servers, in order.
inline constexpr const char* kTunnelResolvers[] = {"1.1.1.1", "1.0.0.1"};
// What every A query is answered with.
inline constexpr char kTunnelResolverAnswer[] = "203.0.113.7";

class TunnelResolver {
 public:
  // Adds the two addresses to the peer's loopback and answers on UDP port 53.
  static Result<std::unique_ptr<TunnelResolver>> Start(const netns::PeerNamespace& peer);
  ~TunnelResolver();
  TunnelResolver(const TunnelResolver&) = delete;
  TunnelResolver& operator=(const TunnelResolver&) = delete;

  // The source address of every query answered so far, in order.
  std::vector<std::string> Sources() const;

 private:
  TunnelResolver() = default;
  void Serve();

  std::vector<int> sockets_;
  int stop_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> sources_;
};

}  // namespace norvale::testing::openvpn
