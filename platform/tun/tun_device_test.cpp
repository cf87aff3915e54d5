// Real TUN devices inside this test's own network namespace: link settings,
// packets both ways with a UDP socket, batch reads, a close that wakes a
// blocked reader, and the device vanishing with its descriptor.
#include "platform/tun/tun_device.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/netns/netns.h"

namespace norvale::platform::tun {
namespace {

// Exercises TunDevice against the real kernel: each test creates a device, and the traffic tests
// let a UDP socket on the device's own address send to a neighbour in its subnet, so the datagrams
// come out of the device as raw IPv4 packets. The tests pick those packets apart by fixed header
// offsets, which hold for a 20-byte IP header without options. Other packets may arrive from the
// kernel at any time, so the loops filter or drain them. A failed SetUp keeps the test body from
// running.
class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(norvale::testing::netns::PrepareOwnNamespace()) << "not in a namespace of its own"; }
};

std::string LinkShow(const std::string& name) {
  std::string out;
  FILE* p = popen(("ip -d link show dev " + name).c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

int UdpSocket(sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof *bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  return fd;
}

void SendTo(int fd, const char* ip, std::uint16_t port, std::string_view payload) {
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  inet_pton(AF_INET, ip, &to.sin_addr);
  ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));
}

TEST_F(TunDeviceTest, CreatesTheLinkWithAliasMtuAndUp) {
  auto dev = TunDevice::Create({.name = "nvtest%d", .alias = "Norvale Tunnel", .mtu = 1200, .ipv4_prefix = "10.77.0.1/24"});
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  std::string link = LinkShow((*dev)->name());
  EXPECT_NE(link.find("mtu 1200"), std::string::npos) << link;
  EXPECT_NE(link.find("alias Norvale Tunnel"), std::string::npos) << link;
  // The comma ties the match to the flag list in angle brackets; "LOWER_UP" or "state UP" would
  // not satisfy it.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ((*dev)->index(), static_cast<int>(if_nametoindex((*dev)->name().c_str())));
}

TEST_F(TunDeviceTest, CarriesPacketsBothWaysInBatches) {
  auto dev = TunDevice::Create({.name = "nvtest%d", .alias = "", .mtu = 1200, .ipv4_prefix = "10.77.0.1/24"});
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  sockaddr_in bound{};
  int fd = UdpSocket(&bound);
  for (int i = 0; i < 3; ++i) SendTo(fd, "10.77.0.2", 5300, "hello");

  std::vector<std::array<std::uint8_t, 1500>> store(TunDevice::kBatchSize);
  std::vector<std::span<std::uint8_t>> bufs;
  // The spans point into the arrays in store, which must not be resized from here on.
  for (auto& b : store) bufs.emplace_back(b);
  std::vector<std::size_t> sizes(bufs.size());
  // Only UDP to 10.77.0.2 counts; the kernel may also send its own packets.
  int udp = 0;
  std::vector<std::uint8_t> last;
  // Three sends may arrive over one or several reads, mixed with other packets, so the loop counts
  // matches rather than reads.
  while (udp < 3) {
    auto n = (*dev)->Read(bufs, sizes, 4);
    ASSERT_TRUE(n.ok()) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      const std::uint8_t* p = store[i].data() + 4;
      // In the IPv4 header the top half of byte 0 is the version, byte 9 the protocol (17 is UDP)
      // and bytes 16 to 19 the destination, here tested by its first and last octets.
      if ((p[0] >> 4) == 4 && p[9] == 17 && p[16] == 10 && p[19] == 2) {
        ++udp;
        last.assign(p, p + sizes[i]);
      }
    }
  }
  // 20 bytes of IP header, 8 of UDP header and 5 of "hello" make 33, so the payload starts at byte
  // 28.
  ASSERT_EQ(last.size(), 20u + 8 + 5);
  EXPECT_EQ(std::string(last.begin() + 28, last.end()), "hello");

  // The reply: addresses and ports swapped, no UDP checksum.
  std::vector<std::uint8_t> reply = last;
  // Copies come from last, not reply, because the first swap already overwrites the source address
  // that the second one needs. The IP checksum stays valid: it is a sum of 16-bit words, and
  // swapping the addresses does not change it.
  std::copy(last.begin() + 16, last.begin() + 20, reply.begin() + 12);
  std::copy(last.begin() + 12, last.begin() + 16, reply.begin() + 16);
  std::copy(last.begin() + 22, last.begin() + 24, reply.begin() + 20);
  std::copy(last.begin() + 20, last.begin() + 22, reply.begin() + 22);
  // In IPv4 a zero UDP checksum means that none was computed.
  reply[26] = reply[27] = 0;
  // Four bytes of headroom match the offset passed to Write, which must skip them and send only
  // the packet behind them.
  std::vector<std::uint8_t> framed(4, 0);
  framed.insert(framed.end(), reply.begin(), reply.end());
  std::span<const std::uint8_t> out[] = {framed};
  auto w = (*dev)->Write(out, 4);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, 1u);
  char got[64] = {};
  // The swapped ports and addresses lead the packet back to the socket that sent the original.
  ASSERT_EQ(recv(fd, got, sizeof got, 0), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  close(fd);
}

// ReadWaiting takes what waits, as Read would, and answers 0 where Read would
// wait.
TEST_F(TunDeviceTest, ReadWaitingTakesWhatWaitsAndNeverWaits) {
  auto dev = TunDevice::Create({.name = "nvtest%d", .alias = "", .mtu = 1200, .ipv4_prefix = "10.77.0.1/24"});
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  std::array<std::uint8_t, 1500> b{};
  // A single buffer limits each call to one packet, so the loops below must call until they get 0.
  std::span<std::uint8_t> bufs[] = {b};
  std::size_t sizes[1] = {};
  // Whatever the kernel sent of its own accord.
  for (;;) {
    auto n = (*dev)->ReadWaiting(bufs, sizes, 0);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
  }
  sockaddr_in bound{};
  int fd = UdpSocket(&bound);
  for (std::string_view payload : {"one", "two", "three"}) SendTo(fd, "10.77.0.2", 5300, payload);
  // A send reaches the device before it returns: all three wait now.
  std::vector<std::string> got;
  for (;;) {
    auto n = (*dev)->ReadWaiting(bufs, sizes, 0);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    ASSERT_EQ(*n, 1u);
    // The payload runs from byte 28 to the reported length, which is 31 for "one"; the rest of the
    // array may hold bytes of an earlier, longer packet.
    if (b[0] >> 4 == 4 && b[9] == 17 && b[19] == 2) got.emplace_back(b.begin() + 28, b.begin() + sizes[0]);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  close(fd);
}

TEST_F(TunDeviceTest, CloseWakesABlockedReadAndTheDeviceVanishes) {
  auto dev = TunDevice::Create({.name = "nvtest%d", .alias = "", .mtu = 1200, .ipv4_prefix = ""});
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  std::string name = (*dev)->name();
  Error read_err;
  // The lambda copies the shared pointer and so holds its own reference to the device. It writes
  // read_err before it ends, and the test looks at it only after the join.
  std::thread reader([&, d = *dev] {
    std::array<std::uint8_t, 1500> b{};
    std::span<std::uint8_t> bufs[] = {b};
    std::size_t sizes[1] = {};
    // The link is up, so the kernel may send packets of its own; only an error ends the loop.
    for (;;) {
      auto n = d->Read(bufs, sizes, 0);
      if (!n.ok()) {
        read_err = n.error();
        return;
      }
    }
  });
  // Nothing orders this call against the reader. If the reader is already polling, the eventfd
  // wakes it; if it has not yet entered, Enter refuses it. Both give the same error.
  ASSERT_FALSE((*dev)->Close());
  reader.join();
  EXPECT_TRUE(Is(read_err, ErrDeviceClosed)) << read_err.text();

  std::array<std::uint8_t, 40> b{};
  std::span<const std::uint8_t> out[] = {b};
  EXPECT_TRUE(Is((*dev)->Write(out, 0).error(), ErrDeviceClosed));
  // The test still holds the device object here, so the link vanished because the descriptor was
  // closed by Close or the last Leave, not by the destructor.
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << "a closed non-persistent device is gone";
}

TEST_F(TunDeviceTest, RefusesANameTooLong) {
  // The name has 29 characters, over the limit of 15, and is refused before the device file is
  // opened.
  auto dev = TunDevice::Create({.name = "a-name-far-too-long-for-linux", .alias = "", .mtu = 1200, .ipv4_prefix = ""});
  EXPECT_FALSE(dev.ok());
}

}  // namespace
}  // namespace norvale::platform::tun
