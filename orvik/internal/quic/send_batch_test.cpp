// The send batch: every packet leaves whole, once, in order, to its own
// destination, however the batch fills and however it is cut into trains.
#include "orvik/internal/quic/send_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace norvale::orvik::quic {
namespace {

// A UDP socket on the loopback address. The destructor closes fd, so a copy would close the same
// descriptor twice; the tests hand out fd and addr instead.
struct Socket {
  int fd = -1;
  sockaddr_storage addr{};
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sockaddr_in);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The bind left the port at zero, so the kernel picked a free one; reading the name back puts
    // that port into addr, where packets can be sent.
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Nothing is read until a case has been sent, so up to 2 * kMaxPackets + 3 packets have to
    // wait in this buffer. The kernel may grant less than asked.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Socket() { close(fd); }
  // The next datagram, or empty once none is waiting.
  std::vector<std::uint8_t> Receive() {
    std::vector<std::uint8_t> buf(4096);
    // An error and a datagram of no bytes both come out empty, so the tests send packets of at
    // least one byte.
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

// The bytes count up from the tag and wrap past 255: Packet(3, 254) is 254, 255, 0. A packet that
// is cut short or swapped with its neighbour then differs from the expected one.
std::vector<std::uint8_t> Packet(std::size_t size, std::uint8_t tag) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(tag + i);
  return p;
}

TEST(SendBatchTest, EveryPacketLeavesWholeInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool flush = true;  // false: what Add sent on its own must arrive anyway
  };
  const std::vector<std::size_t> full(SendBatch::kMaxPackets, 1200);
  std::vector<std::size_t> overfull(2 * SendBatch::kMaxPackets + 3, 1200);
  // One short packet breaks the run of equal sizes early on. The last three packets are left over
  // after two full batches and leave with Flush.
  overfull[5] = 41;
  const Case cases[] = {
      {.name = "one packet", .sizes = {1200}},
      {.name = "mixed sizes", .sizes = {1, 1452, 64, SendBatch::kMaxPacketSize, 300}},
      {.name = "exactly full", .sizes = full},
      {.name = "more than fills it twice", .sizes = overfull},
      {.name = "a packet larger than a slot keeps its place", .sizes = {100, 2000, 200}},
      {.name = "a full batch leaves before the next packet", .sizes = full, .flush = false},
      {.name = "trains of one size, each ended by a shorter packet", .sizes = {1200, 1200, 1200, 700, 1200, 1200, 90}},
      {.name = "a larger packet starts a new train", .sizes = {500, 500, 1200, 1200, 1300, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket sender, receiver;
    auto batch = std::make_unique<SendBatch>();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      batch->Add(sender.fd, receiver.addr, Packet(c.sizes[i], static_cast<std::uint8_t>(i)));
    }
    if (!c.flush) {
      // Nothing has left yet: the batch waits for its flush or for the next packet.
      EXPECT_TRUE(receiver.Receive().empty());
      // The batch is full, so this Add has to send it first. The new packet then sits alone in the
      // batch, and as no flush follows, the last check below also shows that it did not leave.
      batch->Add(sender.fd, receiver.addr, Packet(7, 0xee));
      EXPECT_EQ(batch->size(), 1u);
    } else {
      batch->Flush(sender.fd);
      EXPECT_EQ(batch->size(), 0u);
    }
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(receiver.Receive(), Packet(c.sizes[i], static_cast<std::uint8_t>(i))) << "packet " << i;
    }
    EXPECT_TRUE(receiver.Receive().empty()) << "nothing more, nothing twice";
  }
}

// A receiver that takes segmented trains whole (UDP_GRO) sees how the
// packets left: on loopback, only a train sent as one arrives as one.
TEST(SendBatchTest, PacketsOfOneSizeToOneDestinationLeaveAsOneTrain) {
  Socket sender, receiver;
  int on = 1;
  ASSERT_EQ(setsockopt(receiver.fd, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  SendBatch batch;
  std::vector<std::uint8_t> train;
  for (std::uint8_t i = 0; i < 5; ++i) {
    // Four packets of 1200 bytes and one of 300 make 5100 bytes; they fit one train because only
    // the last packet is shorter.
    auto p = Packet(i < 4 ? 1200 : 300, i);
    batch.Add(sender.fd, receiver.addr, p);
    train.insert(train.end(), p.begin(), p.end());
  }
  batch.Flush(sender.fd);
  ASSERT_TRUE(batch.segments());

  std::vector<std::uint8_t> buf(65536);
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> control{};
  iovec iov{buf.data(), buf.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  ssize_t n = recvmsg(receiver.fd, &h, MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(train.size()));
  buf.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(buf, train);
  // Stays 0 if the kernel reports no segment size, so a plain datagram of the same length would
  // fail the check below.
  int segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
  }
  EXPECT_EQ(segment, 1200);
  EXPECT_TRUE(receiver.Receive().empty());
}

TEST(SendBatchTest, EachPacketGoesToItsOwnDestination) {
  Socket sender, a, b;
  SendBatch batch;
  batch.Add(sender.fd, a.addr, Packet(10, 1));
  batch.Add(sender.fd, b.addr, Packet(20, 2));
  batch.Add(sender.fd, a.addr, Packet(30, 3));
  batch.Flush(sender.fd);
  EXPECT_EQ(a.Receive(), Packet(10, 1));
  EXPECT_EQ(a.Receive(), Packet(30, 3));
  EXPECT_EQ(b.Receive(), Packet(20, 2));
  EXPECT_TRUE(a.Receive().empty());
  EXPECT_TRUE(b.Receive().empty());
}

TEST(SendBatchTest, ARefusedPacketDoesNotHoldBackTheRest) {
  Socket sender, receiver;
  sockaddr_storage nowhere{};
  nowhere.ss_family = AF_UNIX;  // the kernel refuses this address on a UDP socket
  SendBatch batch;
  // Refused packets stand both first and between good ones, so the flush has to carry on past a
  // failure at either place.
  batch.Add(sender.fd, nowhere, Packet(10, 1));
  batch.Add(sender.fd, receiver.addr, Packet(20, 2));
  batch.Add(sender.fd, nowhere, Packet(30, 3));
  batch.Add(sender.fd, receiver.addr, Packet(40, 4));
  batch.Flush(sender.fd);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(receiver.Receive(), Packet(20, 2));
  EXPECT_EQ(receiver.Receive(), Packet(40, 4));
  EXPECT_TRUE(receiver.Receive().empty());
}

}  // namespace
}  // namespace norvale::orvik::quic
