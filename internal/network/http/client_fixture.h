// What the client tests share: an HTTPS fixture, a loopback network pinned to
// `lo` that resolves every name to 127.0.0.1, and clients that trust the
// fixture's run-time CA.
#pragma once

#include <gtest/gtest.h>

#include "internal/network/http/client.h"
#include "internal/network/http/limits.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/transports_seam.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace norvale::network {

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::TestServer> server = testing::TestServer::Start();
  testing::LoopbackNetwork net;

  Client MakeClient(RedirectPolicy policy = ServiceRedirectPolicy(), Duration timeout = kClientTimeout) {
    return Client::ForTesting(net.Source(), ClientOptions{.timeout = timeout, .redirect = std::move(policy)},
                              server->ca_pem());
  }

  // This package's transports over the loopback network; the "tunnel" is the
  // same loopback network (the real tunnel adapter is tested in a namespace).
  Transports Via() {
    testing::LoopbackNetwork n = net;
    return Transports{
        .fetch = [n](const Context&, bool) -> Result<Transport> { return n.transport(); },
        .tunnel = [n](const Context&, std::string_view) -> Result<Transport> { return n.transport(); },
        .physical = [n] { return n.Source(); },
        .probe_dialer = nullptr,
        .test_ca_pem = server->ca_pem(),
    };
  }
};

// Collects a body in memory.
struct Collect {
  std::string body;
  BodySink Sink() {
    return [this](std::string_view chunk) -> Error {
      body.append(chunk);
      return {};
    };
  }
};

}  // namespace norvale::network
