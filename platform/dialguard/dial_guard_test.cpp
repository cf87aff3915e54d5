/*
 * Runs the guard over IPv4 and IPv6 addresses from the machine's own network namespace, where only
 * loopback may pass, and pins the wording of a refusal. It relies on the test environment having
 * the guard switched on.
 */
#include "platform/dialguard/dial_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

sockaddr_in V4(const char* ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in6 V6(const char* ip) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

TEST(DialGuard, RefusesEverythingButLoopbackInHostNamespace) {
  // In a private namespace every address would be allowed and the refusal cases would fail for the
  // wrong reason.
  ASSERT_FALSE(InPrivateNetworkNamespace()) << "this test runs in the machine's namespace";
  struct Case {
    const char* ip;
    bool allowed;
  };
  const Case v4[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"1.1.1.1", false},
                     {"10.0.0.1", false}, {"192.168.1.1", false}, {"0.0.0.0", false}};
  for (const auto& c : v4) {
    auto a = V4(c.ip);
    // An Error tests true when it holds a failure, so its negation means "allowed".
    EXPECT_EQ(!CheckDestinationAllowed(reinterpret_cast<sockaddr*>(&a), sizeof a), c.allowed) << c.ip;
  }
  const Case v6[] = {{"::1", true}, {"::ffff:127.0.0.1", true}, {"2606:4700::1111", false}, {"fe80::1", false}};
  for (const auto& c : v6) {
    auto a = V6(c.ip);
    EXPECT_EQ(!CheckDestinationAllowed(reinterpret_cast<sockaddr*>(&a), sizeof a), c.allowed) << c.ip;
  }
  auto refused = V4("1.1.1.1");
  EXPECT_EQ(CheckDestinationAllowed(reinterpret_cast<sockaddr*>(&refused), sizeof refused).text(),
            "dial guard: test build refuses destination 1.1.1.1 outside loopback");
}

}  // namespace
}  // namespace norvale::platform
