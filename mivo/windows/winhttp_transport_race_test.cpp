// Concurrent sends through one transport: the shared session's locks and the
// per-request handles.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mivo/windows/winhttp_transport.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace mivo::windows {
namespace {

// Four threads make three sends apiece through one transport, so 12 responses are expected at the
// client and 12 requests at the server; the second count also shows up a send that was made twice.
TEST(TransportRaceTest, ConcurrentSends) {
  auto server = norvale::testing::TestServer::Start();
  server->Handle("/c", norvale::testing::Reply(200, "c"));
  auto t = WinHttpTransport::for_test(PlainHttpPolicy::https_only, server->ca_pem(), TransportTimeouts{},
                                      literal_addresses_only);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Capturing by reference holds because the threads are joined before `server`, `t` and `ok` go
    // out of scope.
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        auto request = http_request_new(HttpMethod::get, server->URL("/c"), {}, {});
        if (std::holds_alternative<HttpResponse>(t->send(*request))) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(server->Requests().size(), 12U);
}

}  // namespace
}  // namespace mivo::windows
