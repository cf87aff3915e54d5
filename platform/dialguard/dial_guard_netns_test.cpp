#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "platform/dialguard/dial_guard.h"

namespace norvale::platform {
namespace {

TEST(DialGuard, AllowsAnyDestinationInsideOwnNamespace) {
  ASSERT_TRUE(InPrivateNetworkNamespace()) << "ctest runs this under unshare -n";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.200.0.2", &a.sin_addr);
  EXPECT_FALSE(CheckDestinationAllowed(reinterpret_cast<sockaddr*>(&a), sizeof a));
}

}  // namespace
}  // namespace norvale::platform
