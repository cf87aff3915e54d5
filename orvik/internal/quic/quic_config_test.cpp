// The QUIC defaults of a session and the keep-alive interval rule.
#include "orvik/internal/quic/quic_config.h"

#include <gtest/gtest.h>

namespace norvale::orvik::quic {
namespace {

TEST(QuicConfigTest, DefaultsOfASession) {
  QuicConfig c = DefaultQuicConfig(30s, 1200);
  EXPECT_TRUE(c.enable_datagrams);
  EXPECT_GE(c.max_datagram_frame_size, 1500u);
  EXPECT_EQ(c.keep_alive_period, 30s);
  EXPECT_EQ(c.handshake_idle_timeout, 30s);
  // Both arguments of the maximum are 60s here, so this passes whichever one is taken.
  EXPECT_GT(c.max_idle_timeout, 30s);
  EXPECT_EQ(c.initial_packet_size, 1200);
  EXPECT_TRUE(c.path_mtu_discovery);
}

// Rows two and three reach the cap from either side: the peer's 30s is halved to 15s, then its
// zero is passed over and our 40s gives 20s. With both at zero nothing caps the period.
TEST(QuicConfigTest, KeepAliveGoesOutBeforeEitherSideTimesOut) {
  struct Case {
    const char* name;
    Duration period, local, remote, want;
  } cases[] = {
      {.name = "period fits", .period = 30s, .local = 60s, .remote = 90s, .want = 30s},
      {.name = "peer idles sooner", .period = 30s, .local = 60s, .remote = 30s, .want = 15s},
      {.name = "peer has none", .period = 30s, .local = 40s, .remote = 0s, .want = 20s},
      {.name = "neither has one", .period = 30s, .local = 0s, .remote = 0s, .want = 30s},
      {.name = "keep-alive off", .period = 0s, .local = 60s, .remote = 60s, .want = 0s},
  };
  // A failing row prints its name and the remaining rows still run.
  for (const Case& c : cases) EXPECT_EQ(KeepAliveInterval(c.period, c.local, c.remote), c.want) << c.name;
}

}  // namespace
}  // namespace norvale::orvik::quic
