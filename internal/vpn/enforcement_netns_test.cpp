// The protection set enforced: in a network namespace this test makes, a veth
// stands for the physical link and a TUN for the tunnel, the full set is
// applied for the TUN's LUID, and real flows are tried against it. The probes
// run as root but outside the product's program groups, except the stand-in at
// the network helper's path that the layer itself starts.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/vpn/enforcement_probe.h"
#include "internal/vpn/protection.h"
#include "internal/vpn/protection_test_root.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/wfp/classify.h"
#include "platform/wfp/object_set.h"
#include "platform/wfp/program_start.h"
#include "testing/netns/netns.h"

namespace norvale::vpn {
namespace {

namespace netns = norvale::testing::netns;
namespace wfp = platform::wfp;
using testing::kBlocked;
using testing::kPassed;
using testing::Probe;
using testing::ProbeResult;

// kPeer is the far end of the veth pair, where real listeners answer. kTunPeer is an address in
// the TUN's subnet with no host behind it; packets to it are read back from the TUN descriptor.
constexpr const char* kPeer = "10.77.16.2";
constexpr const char* kTunPeer = "10.88.16.2";

// Returns a bound socket that the caller must close; a datagram socket is bound but not put into
// listening. The socket belongs to the network namespace that is current when it is created.
int Listen(int family, const std::string& addr, int port, int type = SOCK_STREAM) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr << ":" << port << " " << strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  return fd;
}

// False on a timeout as well as on a poll error.
bool Readable(int fd, int ms) {
  pollfd p{.fd = fd, .events = POLLIN};
  return ::poll(&p, 1, ms) == 1;
}

// The next IPv4 packet the TUN carries out: (protocol, destination port). The
// kernel's own IPv6 neighbour discovery is passed over.
std::pair<int, int> NextTunPacket(int tun) {
  std::uint8_t buf[2048];
  for (;;) {
    // The 5 seconds apply to each wait, so a skipped packet starts the time again; {-1, -1}
    // matches no expected pair.
    if (!Readable(tun, 5000)) return {-1, -1};
    ssize_t n = ::read(tun, buf, sizeof buf);
    // 24 bytes are the shortest IPv4 header, 20 bytes, plus the two 2-byte ports. A first byte of
    // 0x45 gives version 4 and a header of 5 * 4 = 20 bytes, which puts the destination port at
    // bytes 22 and 23, high byte first.
    if (n >= 24 && (buf[0] >> 4) == 4) {
      int ihl = (buf[0] & 15) * 4;
      return {buf[9], buf[ihl + 2] << 8 | buf[ihl + 3]};
    }
  }
}

class EnforcementTest : public ::testing::Test {
 protected:
  // The order matters: the test's own namespace comes before any link, the addresses before the
  // listeners that bind them, and both links before their LUIDs are looked up.
  void SetUp() override {
    ASSERT_FALSE(netns::PrepareOwnNamespace());
    // At most five digits, which keeps a name such as nvv99999 well below the IFNAMSIZ limit of 16
    // with its terminator.
    suffix_ = std::to_string(::getpid() % 100000);
    veth_ = "nvv" + suffix_;
    tun_name_ = "nvt" + suffix_;
    auto peer = netns::PeerNamespace::Create();
    ASSERT_TRUE(peer.ok());
    peer_ = std::move(*peer);
    ASSERT_FALSE(netns::AddVeth(veth_, "10.77.16.1/24", *peer_, "nvp" + suffix_, "10.77.16.2/24"));
    // nodad skips duplicate address detection; until that finished, the address would be tentative
    // and binding a listener to it could fail.
    ASSERT_FALSE(netns::Ip({"-6", "addr", "add", "fd16::1/64", "dev", veth_, "nodad"}));
    ASSERT_FALSE(peer_->Ip({"-6", "addr", "add", "fd16::2/64", "dev", "nvp" + suffix_, "nodad"}));
    // A socket keeps the namespace it was created in, so these listeners go on serving the peer's
    // side while the test polls and accepts on them from its own.
    ASSERT_FALSE(peer_->Run([&] {
      peer_tcp_ = Listen(AF_INET, kPeer, 8080);
      peer_tcp6_ = Listen(AF_INET6, "fd16::2", 8080);
      peer_dhcp_ = Listen(AF_INET, "0.0.0.0", 67, SOCK_DGRAM);
    }));
    local_v4_ = Listen(AF_INET, "127.0.0.1", 8080);
    local_v6_ = Listen(AF_INET6, "::1", 8080);

    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0);
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte prefix, so a read starts at the IP header, as NextTunPacket
    // expects.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", tun_name_.c_str());
    ASSERT_EQ(::ioctl(tun_, TUNSETIFF, &ifr), 0);
    ASSERT_FALSE(netns::Ip({"addr", "add", "10.88.16.1/24", "dev", tun_name_}));
    ASSERT_FALSE(netns::Ip({"link", "set", tun_name_, "up"}));
    tun_luid_ = LuidOf(tun_name_);
    veth_luid_ = LuidOf(veth_);
    ASSERT_NE(tun_luid_, 0u);

    // The network helper's stand-in, reachable for an unprivileged user too.
    std::filesystem::copy_file(NORVALE_PROBE, root_.Helper(), std::filesystem::copy_options::overwrite_existing);
    // Opens each directory from the program directory up to the root, so that uid 65534 can reach
    // the helper. With root /r and program directory /r/a/b it visits /r/a/b, /r/a and /r, then
    // stops because the next path is shorter than the root.
    for (std::string dir = root_.ProgramDir(); dir.size() >= root_.Root().size(); dir = dir.substr(0, dir.rfind('/')))
      ::chmod(dir.c_str(), 0755);
    ::chmod(root_.Helper().c_str(), 0755);
  }
  // Runs even when SetUp stopped at a failed assertion; descriptors not yet opened are still -1
  // and are skipped.
  void TearDown() override {
    for (int fd : {peer_tcp_, peer_tcp6_, peer_dhcp_, local_v4_, local_v6_, tun_})
      if (fd >= 0) ::close(fd);
  }

  // Matches the link's interface index against the adapter rows; 0 means that the rows could not
  // be read or none matched.
  static iphelper::Luid LuidOf(const std::string& link) {
    int index = netns::IndexOf(link);
    auto rows = iphelper::SystemIpHelper().AdapterNames();
    if (!rows.ok()) return 0;
    for (const auto& r : *rows)
      if (static_cast<int>(r.index) == index) return r.luid;
    return 0;
  }

  // What the engine's own arbitration says of a flow.
  ProbeResult Classified(wfp::Flow flow) const {
    // Loaded again on each call, so the verdict follows the latest ApplyProtection or
    // ClearProtection.
    auto set = wfp::LoadObjectSet(root_.Root());
    EXPECT_TRUE(set.ok());
    return wfp::Classify(*set, flow).verdict == wfp::Verdict::kBlock ? kBlocked : kPassed;
  }

  // The helper's exit status is read as a ProbeResult. -1 stands for a start that failed or an end
  // without a normal exit, and equals none of the results. Without a uid the helper runs as root,
  // like the test.
  int RunHelper(std::optional<uid_t> uid) {
    auto pid = wfp::StartProgram(root_.Helper(), {"tcp", kPeer, "8080"}, uid);
    EXPECT_TRUE(pid.ok()) << pid.error().text();
    if (!pid.ok()) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::ProtectionRoot root_;
  std::string suffix_, veth_, tun_name_;
  std::unique_ptr<netns::PeerNamespace> peer_;
  int peer_tcp_ = -1, peer_tcp6_ = -1, peer_dhcp_ = -1, local_v4_ = -1, local_v6_ = -1, tun_ = -1;
  iphelper::Luid tun_luid_ = 0, veth_luid_ = 0;
};

TEST_F(EnforcementTest, FullSetForTheTunnel) {
  // A connection opened while nothing is filtered.
  ASSERT_FALSE(ClearProtection());
  int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(8080)};
  inet_pton(AF_INET, kPeer, &peer.sin_addr);
  ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  // Accepting gives the test the peer's end of this connection, so it can later see whether data
  // still arrives there.
  int early_peer = ::accept4(peer_tcp_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(early_peer, 0);

  ASSERT_FALSE(ApplyProtection(tun_luid_));

  // Each case states one flow twice: kind, addr and ports for a real probe, and flow for the
  // engine's own decision. Both must give want, so the two descriptions have to be changed
  // together.
  struct Case {
    std::string name;
    std::string kind;
    std::string addr;
    int port;
    int bind_port;
    wfp::Flow flow;
    ProbeResult want;
  };
  const wfp::Flow veth_tcp{.interface_luid = veth_luid_, .protocol = 6, .remote_port = 8080};
  // The tunnel's TCP case uses "tcp-syn" because nobody answers behind the TUN; plain "tcp" would
  // time out and count as blocked. The DHCP case binds source port 68, matching local_port in its
  // flow.
  const Case cases[] = {
      {"loopback v4", "tcp", "127.0.0.1", 8080, 0, {.loopback = true, .protocol = 6, .remote_port = 8080}, kPassed},
      {"loopback v6", "tcp", "::1", 8080, 0, {.ipv6 = true, .loopback = true, .protocol = 6, .remote_port = 8080}, kPassed},
      {"veth tcp", "tcp", kPeer, 8080, 0, veth_tcp, kBlocked},
      {"veth udp", "udp", kPeer, 9000, 0, {.interface_luid = veth_luid_, .protocol = 17, .remote_port = 9000}, kBlocked},
      {"veth icmp", "icmp", kPeer, 0, 0, {.interface_luid = veth_luid_, .protocol = 1}, kBlocked},
      {"veth dns", "udp", kPeer, 53, 0, {.interface_luid = veth_luid_, .protocol = 17, .remote_port = 53}, kBlocked},
      {"ipv6", "tcp", "fd16::2", 8080, 0, {.ipv6 = true, .interface_luid = veth_luid_, .protocol = 6, .remote_port = 8080}, kBlocked},
      {"dhcp", "udp", kPeer, 67, 68,
       {.interface_luid = veth_luid_, .protocol = 17, .local_port = 68, .remote_port = 67}, kPassed},
      {"tunnel tcp", "tcp-syn", kTunPeer, 80, 0, {.interface_luid = tun_luid_, .protocol = 6, .remote_port = 80}, kPassed},
      {"tunnel dns", "udp", kTunPeer, 53, 0, {.interface_luid = tun_luid_, .protocol = 17, .remote_port = 53}, kPassed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Probe(c.kind, c.addr, c.port, c.bind_port), c.want);
    EXPECT_EQ(Classified(c.flow), c.want);
  }
  // What passed really left: the tunnel carried both, the DHCP server heard the client.
  EXPECT_EQ(NextTunPacket(tun_), std::make_pair(6, 80));
  EXPECT_EQ(NextTunPacket(tun_), std::make_pair(17, 53));
  EXPECT_TRUE(Readable(peer_dhcp_, 5000));

  // The connection from before the change carries nothing now.
  EXPECT_EQ(::send(early, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_FALSE(Readable(early_peer, 300));
  ::close(early);
  ::close(early_peer);

  // The helper's stand-in, started by the layer: passes as root, blocked as nobody.
  auto identity = wfp::AppIdentityOf(root_.Helper());
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(RunHelper(std::nullopt), kPassed);
  EXPECT_EQ(Classified({.interface_luid = veth_luid_, .uid = 0, .app_identity = *identity, .protocol = 6,
                        .remote_port = 8080}),
            kPassed);
  // Same program, address and port as the run that passed; only the user differs, so the permit
  // depends on the user as well as the program.
  EXPECT_EQ(RunHelper(65534), kBlocked);
  EXPECT_EQ(Classified({.interface_luid = veth_luid_, .uid = 65534, .app_identity = *identity, .protocol = 6,
                        .remote_port = 8080}),
            kBlocked);

  // Cleared, everything goes through.
  ASSERT_FALSE(ClearProtection());
  EXPECT_EQ(Probe("tcp", kPeer, 8080), kPassed);
  // No one listens on the peer's port 53, but a UDP probe passes as soon as the kernel accepts the
  // send.
  EXPECT_EQ(Probe("udp", kPeer, 53), kPassed);
  EXPECT_EQ(Probe("icmp", kPeer, 0), kPassed);
  EXPECT_EQ(Probe("tcp", "fd16::2", 8080), kPassed);
  EXPECT_EQ(Classified(veth_tcp), kPassed);
}

}  // namespace
}  // namespace norvale::vpn
