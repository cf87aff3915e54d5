// resolv.conf as the fallback DNS list: order kept, loopback stubs and
// non-addresses dropped, zones cut.
#include "platform/iphelper/resolv_conf.h"

#include <gtest/gtest.h>

namespace norvale::iphelper {
namespace {

TEST(ParseResolvConf, KeepsReachableServersInOrder) {
  auto got = ParseResolvConf(
      "# generated\nnameserver 127.0.0.53\nnameserver 192.168.1.1\n  nameserver\t10.0.0.2 # lan\n"
      "search example.com\nnameserver ::1\nnameserver fe80::1%eth0\nnameserver not-an-ip\nnameserver ::ffff:127.0.0.1\n"
      "options edns0\nnameserver 9.9.9.9");
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.1", "10.0.0.2", "fe80::1", "9.9.9.9"}));
  EXPECT_TRUE(ParseResolvConf("").empty());
  EXPECT_TRUE(ReadResolvConf("/nonexistent/resolv.conf").empty());
}

}  // namespace
}  // namespace norvale::iphelper
