// A network Transport for tests of HTTP clients: every host name resolves to a
// loopback address of the test's choosing (127.0.0.1 unless mapped), sockets are
// pinned to the loopback interface the way the service pins them to the physical
// adapter, and every lookup is recorded, so a test sees which names a client
// resolved and that no hop bypassed the resolver.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/network/transport.h"

namespace norvale::testing {

class LoopbackNetwork {
 public:
  // `pin` pins sockets to "lo" (by its interface index); false leaves them unpinned.
  explicit LoopbackNetwork(bool pin = true);

  // Resolves `host` to `address` instead of 127.0.0.1.
  void Map(const std::string& host, const std::string& address);
  // Fails lookups of `host` as a name server would.
  void Fail(const std::string& host);

  network::Transport transport() const;
  network::TransportSource Source() const;
  // Host names looked up so far, in order.
  std::vector<std::string> Lookups() const;
  int interface_index() const { return index_; }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> hosts;
    std::map<std::string, bool> failing;
    std::vector<std::string> lookups;
  };
  int index_ = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace norvale::testing
