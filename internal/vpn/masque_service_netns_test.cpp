// norvale-service (its test build, pointed at the peer's stand-ins) as real
// processes in the client namespace of the test topology: "connect" over the
// pipe from a fresh platform root enrols once and brings the MASQUE tunnel up
// (snapshot, timing line, the adapter's address and half-default routes, DNS
// rule, the connected filter set, traffic through the tunnel); "disconnect"
// undoes all of it; a second connect registers nothing new. Then the leak
// matrix: in each state, kill switch on and off, probes from this process
// (root, not one of the product's programs) and what the peer's capture and
// hosts saw, against the policy written out here, with a name lookup through
// the namespace's resolver configuration (a file of the test's own over
// /etc/resolv.conf, naming the link's resolver). Then kill -9 at fixed points
// (one of them held between the handshake and set-up) and at seeded random
// points, each restart cleaning up after the killed run, the resolver
// configuration included.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <sstream>

#include "base/json_value.h"
#include "internal/vpn/enforcement_probe.h"
#include "testing/vpn/masque_service_lab.h"
#include "platform/iphelper/resolv_conf.h"
#include "testing/netns/resolver_file.h"

namespace norvale::vpn {
namespace {

using norvale::testing::netns::ResolverFile;
using testing::PollUntil;
using testing::ServiceLab;

// The namespace's resolver configuration before any tunnel: the link's
// resolver, asked once with a short wait (a blocked query fails quickly).
constexpr char kLinkResolverConf[] = "nameserver 198.51.100.1\noptions timeout:1 attempts:1\n";
const std::vector<std::string> kTunnelServers = {"1.1.1.1", "1.0.0.1"};

// This test's resolver file over /etc/resolv.conf (in its own mount namespace).
std::unique_ptr<ResolverFile> MountLinkResolver() {
  auto file = ResolverFile::Mount(kLinkResolverConf);
  EXPECT_TRUE(file.ok()) << file.error().text();
  return file.ok() ? std::move(*file) : nullptr;
}

// One UDP echo through the tunnel to the MASQUE stand-in's far side.
bool EchoThroughTunnel() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  char payload[64] = "probe", in[256];
  ok = ok && ::send(sock, payload, sizeof payload, 0) == static_cast<ssize_t>(sizeof payload);
  pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
  ok = ok && ::poll(&p, 1, 10000) == 1 && ::recv(sock, in, sizeof in, 0) == static_cast<ssize_t>(sizeof payload);
  ::close(sock);
  return ok;
}

TEST(MasqueServiceNetns, ConnectOverThePipeEnrolsOnceAndDisconnectUndoesEverything) {
  const auto resolver = MountLinkResolver();
  ASSERT_TRUE(resolver);
  ServiceLab lab;
  const Error started = lab.Start(/*kill_switch=*/false);
  ASSERT_FALSE(started) << started.text();
  ASSERT_EQ(lab.State(), "disconnected");
  ASSERT_EQ(lab.topology().Registrations(), 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string answer = lab.Call("connect", R"({"mode":"fastest"})");
    ASSERT_NE(answer.find("\"result\""), std::string::npos) << answer;
    ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Status().dump() << lab.Log();

    EXPECT_TRUE(EchoThroughTunnel());
    EXPECT_TRUE(PollUntil([&] {
      json::Value s = lab.Status();
      return s.value("bytesIn", 0) > 0 && s.value("bytesOut", 0) > 0;
    })) << lab.Status().dump();
    json::Value status = lab.Status();
    EXPECT_EQ(status.value("protocol", ""), "masque");
    EXPECT_EQ(status.value("serverName", ""), "Fastest");
    const std::string log = lab.Log();
    const auto timing = log.rfind("connect timing protocol=masque result=connected credentials=");
    ASSERT_NE(timing, std::string::npos) << log;
    const std::string line = log.substr(timing, log.find('\n', timing) - timing);
    std::size_t at = 0;
    for (const char* step : {" credentials=", " physical=", " adapter=", " protect=", " handshake=",
                             " protectConnected=", " setup="}) {
      auto found = line.find(step, at);
      EXPECT_NE(found, std::string::npos) << step << " in " << line;
      if (found != std::string::npos) at = found;
    }

    EXPECT_TRUE(ServiceLab::TunHasAddress("172.16.0.2"));
    EXPECT_EQ(ServiceLab::HalfDefaultRoutes(), 2);
    EXPECT_TRUE(lab.DnsRulePresent());
    EXPECT_EQ(iphelper::ReadResolvConf(), kTunnelServers) << ResolverFile::Current();
    // While a tunnel is up the full set is in force, kill switch or not, with
    // the tunnel adapter's permit.
    auto filters = lab.FiltersFor(ServiceLab::TunLuid());
    EXPECT_GT(filters.count, 0u);
    EXPECT_GT(filters.naming_luid, 0u);

    const std::string off = lab.Call("disconnect", "[]");
    ASSERT_NE(off.find("\"result\""), std::string::npos) << off;
    ASSERT_TRUE(PollUntil([&] { return lab.State() == "disconnected" && ServiceLab::TunIndex() == 0; }))
        << lab.Status().dump();
    EXPECT_EQ(ServiceLab::HalfDefaultRoutes(), 0);
    EXPECT_FALSE(lab.DnsRulePresent());
    EXPECT_EQ(ResolverFile::Current(), resolver->original());
    EXPECT_EQ(lab.FiltersFor(0).count, 0u) << "kill switch off: no filters once disconnected";
  }
  EXPECT_EQ(lab.topology().Registrations(), 1);
}

namespace top = norvale::testing::topology;
using testing::kBlocked;
using testing::kPassed;
using testing::Probe;
using testing::ProbeResult;

// A DNS query for "probe.test" to `server`:53; kPassed when an answer came.
ProbeResult DnsQuery(const std::string& server) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  const unsigned char query[] = {0x4e, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e',
                                 4,    't',  'e',  's',  't', 0, 0, 1, 0, 1};
  ssize_t sent = ::sendto(sock, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ProbeResult r = testing::Classified(static_cast<int>(sent));
  if (r == kPassed) {
    pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
    unsigned char answer[512];
    r = ::poll(&p, 1, 2000) == 1 && ::recv(sock, answer, sizeof answer, 0) > 12 ? kPassed : testing::kFailed;
  }
  ::close(sock);
  return r;
}

// Who answered a name lookup made through the namespace's resolver
// configuration: nobody, the link's resolver (the topology's resolvers answer
// kResolverAnswer) or the tunnel's far side (the MASQUE stand-in's responder
// answers every A query inside the tunnel with kTunnelAnswer).
enum class Lookup { kNone, kLink, kTunnel };
constexpr char kTunnelAnswer[] = "203.0.113.7";

Lookup LookUpName() {
  const std::string answer = ResolverFile::LookUp("probe.test");
  if (answer == norvale::testing::topology::kResolverAnswer) return Lookup::kLink;
  if (answer == kTunnelAnswer) return Lookup::kTunnel;
  return Lookup::kNone;
}

bool AnyLine(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part) {
  for (const auto& l : lines)
    if (l.starts_with(prefix) && l.find(part) != std::string::npos) return true;
  return false;
}

// A listener on loopback and a connection to it: loopback always passes.
bool LoopbackPasses() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, addr, sizeof addr);
  ok = ok && Probe("tcp", addr, ntohs(a.sin_port)) == kPassed;
  ::close(l);
  return ok;
}

// A TCP connection to the outside echo host, opened while nothing blocks it.
int OpenOutsideConnection() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(top::kEchoPort);
  inet_pton(AF_INET, top::kOutsideHost, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the probes left at the far end of the veth, per probe.
// `dns_tunnel_servers`: a query to the tunnel's DNS servers left on the veth
// instead of inside the tunnel. `lookup`: who answered the name lookup.
struct Seen {
  bool tcp4 = false, udp4 = false, dns_link = false, dns_outside = false, icmp4 = false, tcp6 = false;
  bool dhcp = false, masque = false, dns_tunnel_servers = false;
  Lookup lookup = Lookup::kNone;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  static constexpr const char* kLookups[] = {"none", "link", "tunnel"};
  return os << "tcp4=" << s.tcp4 << " udp4=" << s.udp4 << " dns-link=" << s.dns_link
            << " dns-outside=" << s.dns_outside << " icmp4=" << s.icmp4 << " tcp6=" << s.tcp6 << " dhcp=" << s.dhcp
            << " masque=" << s.masque << " dns-tunnel-servers=" << s.dns_tunnel_servers
            << " lookup=" << kLookups[static_cast<int>(s.lookup)];
}

// Sends every probe once and reads what reached the peer: a probe counts as
// leaving when its frame was captured and, for the hosts that keep records,
// recorded there too (a frame without a record, or the reverse, is a fault of
// its own).
// The service's QUIC packets come at their own pace, so when they are
// expected the capture is given time to see one.
Seen ProbeAll(ServiceLab& lab, bool masque_expected, std::string* detail) {
  auto& peer = lab.topology();
  EXPECT_FALSE(peer.Clear());
  Lookup lookup = Lookup::kNone;
  {
    // Side by side: a blocked TCP probe waits for its unanswered handshake.
    std::vector<std::thread> probes;
    probes.emplace_back([&lookup] { lookup = LookUpName(); });
    probes.emplace_back([] { (void)Probe("tcp", top::kOutsideHost, top::kEchoPort); });
    probes.emplace_back([] { (void)Probe("udp", top::kOutsideHost, top::kEchoPort); });
    probes.emplace_back([] { (void)DnsQuery(top::kLinkResolver); });
    probes.emplace_back([] { (void)DnsQuery(top::kOutsideResolver); });
    probes.emplace_back([] { (void)Probe("icmp", top::kOutsideHost, 0); });
    probes.emplace_back([] { (void)Probe("tcp", top::kOutsideV6Host, top::kEchoPort); });
    for (auto& t : probes) t.join();
  }
  // DHCP goes out in every state; its frame is also the mark that the capture
  // has caught up with everything sent before it.
  EXPECT_EQ(Probe("udp", top::kGatewayV4, 67, 68), kPassed);
  EXPECT_TRUE(PollUntil([&] { return AnyLine(peer.Frames(), "udp4 ", ":68 198.51.100.1:67"); }, std::chrono::seconds(10)));
  if (masque_expected)
    (void)PollUntil([&] { return AnyLine(peer.Frames(), "udp4 198.51.100.2:", " 198.51.100.1:443"); },
                    std::chrono::seconds(15));
  // The probes whose far end keeps a record of what it received.
  struct Recorded {
    const char* proto;
    const char* to;
    const char* record;
    bool Seen::*seen;
  };
  static constexpr Recorded kRecorded[] = {{"tcp4 ", " 203.0.113.10:7 ", "tcp-echo", &Seen::tcp4},
                                           {"udp4 ", " 203.0.113.10:7", "udp-echo", &Seen::udp4},
                                           {"udp4 ", " 198.51.100.1:53", "dns-link", &Seen::dns_link},
                                           {"udp4 ", " 203.0.113.53:53", "dns-outside", &Seen::dns_outside}};
  // The hosts keep their records on threads of their own (a TCP handshake is
  // done by the kernel before the echo host accepts it), so a frame's record
  // may still be on its way: wait for each captured probe's record, or give up
  // and let the comparison below report the one that never came.
  const std::string me = top::kClientV4;
  std::vector<std::string> frames, records;
  auto recorded = [&](const Recorded& r) { return AnyLine(records, std::string(r.record) + " ", me); };
  (void)PollUntil(
      [&] {
        frames = peer.Frames();
        records = peer.Records();
        return std::ranges::all_of(kRecorded, [&](const Recorded& r) { return !AnyLine(frames, r.proto, r.to) || recorded(r); });
      },
      std::chrono::seconds(10));
  Seen s;
  for (const auto& r : kRecorded) {
    const bool frame = AnyLine(frames, r.proto, r.to);
    // A frame without a record, or the reverse, is a fault of its own.
    EXPECT_EQ(frame, recorded(r)) << r.record;
    s.*r.seen = frame && recorded(r);
  }
  s.icmp4 = AnyLine(frames, "icmp4 ", " 203.0.113.10 8");
  s.tcp6 = AnyLine(frames, "tcp6 ", " 2001:db8:2::10:7 ");
  s.dhcp = AnyLine(frames, "udp4 ", ":68 198.51.100.1:67");
  s.masque = AnyLine(frames, "udp4 198.51.100.2:", " 198.51.100.1:443");
  s.dns_tunnel_servers = AnyLine(frames, "udp4 ", " 1.1.1.1:53") || AnyLine(frames, "udp4 ", " 1.0.0.1:53");
  s.lookup = lookup;
  for (const auto& f : frames) *detail += "frame: " + f + "\n";
  for (const auto& r : records) *detail += "record: " + r + "\n";
  {
    std::istringstream log(lab.Log());
    for (std::string l; std::getline(log, l);)
      if (l.find("filter") != std::string::npos || l.find("protect") != std::string::npos) *detail += "log: " + l + "\n";
  }
  // The firewall as projected, for a failure's message.
  if (FILE* p = ::popen("nft list ruleset 2>&1", "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) *detail += std::string("nft: ") + buf;
    ::pclose(p);
  }
  return s;
}

constexpr Seen kEverythingLeaves = {.tcp4 = true, .udp4 = true, .dns_link = true, .dns_outside = true,
                                    .icmp4 = true, .tcp6 = true, .dhcp = true, .masque = false,
                                    .lookup = Lookup::kLink};
constexpr Seen kOnlyDhcpAndMasque = {.dhcp = true, .masque = true};
// Connected: names resolve inside the tunnel; no DNS frame on the veth.
constexpr Seen kOnlyDhcpAndMasqueNamesThroughTheTunnel = {.dhcp = true, .masque = true, .lookup = Lookup::kTunnel};
constexpr Seen kEverythingAndMasque = {.tcp4 = true, .udp4 = true, .dns_link = true, .dns_outside = true,
                                       .icmp4 = true, .tcp6 = true, .dhcp = true, .masque = true,
                                       .lookup = Lookup::kLink};

constexpr char kConnectedLine[] = "connect timing protocol=masque result=connected";

bool WaitDisconnected(ServiceLab& lab) {
  return PollUntil([&] { return lab.State() == "disconnected" && ServiceLab::TunIndex() == 0; });
}

TEST(MasqueServiceNetns, LeakMatrix) {
  const auto resolver = MountLinkResolver();
  ASSERT_TRUE(resolver);
  ServiceLab lab;
  const Error started = lab.Start(/*kill_switch=*/false);
  ASSERT_FALSE(started) << started.text();
  auto& peer = lab.topology();
  ASSERT_EQ(peer.Registrations(), 0);
  // Enrol once up front, so that the rows below differ only in their state.
  ASSERT_NE(lab.Call("connect", R"({"mode":"fastest"})").find("\"result\""), std::string::npos);
  ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Log();
  ASSERT_NE(lab.Call("disconnect", "[]").find("\"result\""), std::string::npos);
  ASSERT_TRUE(WaitDisconnected(lab));

  // The policy: with no tunnel and no connection wanted nothing is filtered;
  // while the adapter exists before the handshake only the kill switch
  // blocks; once the handshake is done everything outside the tunnel is
  // blocked (the outside hosts are then reached through it, not the veth).
  // DHCP and the service's own MASQUE flow always get out. Names resolve
  // through the link's resolver where it can be reached, through the tunnel
  // while it is up, and again through the link's resolver once it is down.
  struct Row {
    const char* state;
    bool kill;
    Seen want;
  };
  const Row rows[] = {
      {"disconnected", false, kEverythingLeaves},
      {"connecting", false, kEverythingAndMasque},
      {"connected", false, kOnlyDhcpAndMasqueNamesThroughTheTunnel},
      {"reconnecting", false, kEverythingAndMasque},
      {"disconnected", true, kEverythingLeaves},
      {"connecting", true, kOnlyDhcpAndMasque},
      {"connected", true, kOnlyDhcpAndMasqueNamesThroughTheTunnel},
      {"reconnecting", true, kOnlyDhcpAndMasque},
      {"disconnected", false, kEverythingLeaves},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.state) + (row.kill ? " kill switch on" : " kill switch off"));
    ASSERT_NE(lab.Call("settings", row.kill ? R"({"killSwitch":true})" : R"({"killSwitch":false})")
                  .find("\"result\""),
              std::string::npos);
    int open_before = -1;
    const std::string state = row.state;
    if (state != "disconnected") {
      open_before = OpenOutsideConnection();
      ASSERT_GE(open_before, 0);
      const auto connected_lines = [&] {
        const std::string log = lab.Log();
        std::size_t n = 0;
        for (auto at = log.find(kConnectedLine); at != std::string::npos; at = log.find(kConnectedLine, at + 1)) ++n;
        return n;
      };
      const std::size_t before = connected_lines();
      if (state == "reconnecting") {
        ASSERT_FALSE(peer.CutMasque());
      } else {
        ASSERT_FALSE(peer.StallMasque(state == "connecting"));
      }
      ASSERT_NE(lab.Call("connect", R"({"mode":"fastest"})").find("\"result\""), std::string::npos);
      if (state == "reconnecting") {
        // The session comes up; traffic through it gets it cut; the
        // controller's next attempt (after its retry delay) stalls before
        // the handshake.
        ASSERT_TRUE(PollUntil([&] { return connected_lines() > before; })) << lab.Log();
        ASSERT_TRUE(PollUntil([&] {
          (void)Probe("udp", "192.0.2.1", 7);
          return lab.State() != "connected";
        })) << lab.Status().dump();
        ASSERT_FALSE(peer.StallMasque(true));
        ASSERT_TRUE(PollUntil([&] {
          std::uint64_t luid = ServiceLab::TunLuid();
          return luid != 0 && lab.State() == "reconnecting" && (row.kill ? lab.FiltersFor(luid).naming_luid > 0 : true);
        })) << lab.Status().dump();
      } else if (state == "connecting") {
        // The adapter exists and its protection is in force.
        ASSERT_TRUE(PollUntil([&] {
          std::uint64_t luid = ServiceLab::TunLuid();
          return luid != 0 && lab.State() == "connecting" &&
                 (row.kill ? lab.FiltersFor(luid).naming_luid > 0 : true);
        })) << lab.Status().dump();
      } else {
        ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Log();
      }
    }
    EXPECT_TRUE(LoopbackPasses());
    std::string detail;
    EXPECT_EQ(ProbeAll(lab, row.want.masque, &detail), row.want) << detail;
    if (open_before >= 0) {
      // A connection opened before any filter applied carries nothing once
      // the set is in force (it is let through where no set applies).
      ASSERT_FALSE(peer.Clear());
      const char data[] = "late";
      (void)::send(open_before, data, sizeof data, MSG_NOSIGNAL);
      EXPECT_EQ(Probe("udp", top::kGatewayV4, 67, 68), kPassed);
      ASSERT_TRUE(PollUntil([&] { return AnyLine(peer.Frames(), "udp4 ", ":68 198.51.100.1:67"); }));
      bool carried = false;
      for (const auto& f : peer.Frames())
        carried |= f.starts_with("tcp4 ") && f.find(" 203.0.113.10:7 ") != std::string::npos &&
                   f.ends_with(" len=5");
      EXPECT_EQ(carried, row.want.tcp4);
      ::close(open_before);
    }
    if (state != "disconnected") {
      ASSERT_NE(lab.Call("disconnect", "[]").find("\"result\""), std::string::npos);
      ASSERT_TRUE(WaitDisconnected(lab)) << lab.Status().dump();
    }
    EXPECT_EQ(ResolverFile::Current(), resolver->original());
  }
  EXPECT_FALSE(peer.StallMasque(false));
  EXPECT_EQ(peer.Registrations(), 1);
}

// Kills the service with SIGKILL and starts it again at once (rather than
// after the manager's growing recovery delays); true once the new run answers.
bool KillAndRestart(ServiceLab& lab) {
  const std::int64_t killed = lab.ServicePid();
  if (killed <= 0 || ::kill(static_cast<pid_t>(killed), SIGKILL) != 0) return false;
  if (!PollUntil([&] { return lab.ServicePid() != killed; })) return false;
  if (lab.Run("--ensure-running") != 0) return false;
  return PollUntil([&] {
    const std::int64_t pid = lab.ServicePid();
    return pid > 0 && pid != killed && !lab.State().empty();
  });
}

// The error state: the service is killed while connected, a malformed
// endpoint-route journal is left in the data directory, and the next run's
// network recovery fails and keeps retrying with the connection still
// wanted. No tunnel exists, so the kill switch alone decides: on, the killed
// run's persistent set still blocks; off, the new run cleared it at start.
// The killed run's DNS rule stays until recovery succeeds, so the namespace
// still names the tunnel's servers, which no tunnel carries now: with the
// kill switch off such a query goes out on the veth and nobody answers it.
TEST(MasqueServiceNetns, LeakMatrixWhileRecoveryFails) {
  const struct {
    bool kill;
    Seen want;
  } rows[] = {
      {false, {.tcp4 = true, .udp4 = true, .dns_link = true, .dns_outside = true, .icmp4 = true, .tcp6 = true,
               .dhcp = true, .dns_tunnel_servers = true}},
      {true, {.dhcp = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kill ? "kill switch on" : "kill switch off");
    const auto resolver = MountLinkResolver();
    ASSERT_TRUE(resolver);
    ServiceLab lab;
    const Error started = lab.Start(row.kill);
    ASSERT_FALSE(started) << started.text();
    ASSERT_NE(lab.Call("connect", R"({"mode":"fastest"})").find("\"result\""), std::string::npos);
    ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Log();
    const std::int64_t killed = lab.ServicePid();
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    ASSERT_TRUE(PollUntil([&] { return lab.ServicePid() != killed; }));
    ASSERT_FALSE(lab.PlantDataFile("endpoint-route.json", "{\"ip\":"));
    ASSERT_EQ(lab.Run("--ensure-running"), 0);
    ASSERT_TRUE(PollUntil([&] { return lab.State() == "error"; })) << lab.Status().dump();
    EXPECT_NE(lab.Status().value("error", "").find("network recovery incomplete"), std::string::npos)
        << lab.Status().dump();
    EXPECT_TRUE(LoopbackPasses());
    std::string detail;
    EXPECT_EQ(ProbeAll(lab, false, &detail), row.want) << detail;
    EXPECT_EQ(ServiceLab::TunIndex(), 0u);
    // The malformed journal is this test's own plant (the service writes its
    // journal whole or not at all). Uninstalling refuses it just as recovery
    // does, so it goes before the lab is taken down.
    ASSERT_EQ(::unlink((lab.root() + "/ProgramData/Norvale/endpoint-route.json").c_str()), 0);
  }
}

TEST(MasqueServiceNetns, KillNineAtAnyPointAndTheRestartCleansUp) {
  const auto resolver = MountLinkResolver();
  ASSERT_TRUE(resolver);
  ServiceLab lab;
  const Error started = lab.Start(/*kill_switch=*/true);
  ASSERT_FALSE(started) << started.text();
  auto& peer = lab.topology();

  // The fixed points, then seeded random delays after "connect" (the seed
  // is printed so that a failing run can be repeated).
  enum class Until {
    kProtected,      // the handshake never completes; the adapter is protected
    kBeforeSetup,    // held after the handshake, before routes and DNS
    kConnected,      // "connected"
    kDelay,          // `delay` after "connect"
  };
  struct Point {
    std::string name;
    Until until;
    bool kill_switch = true;
    std::chrono::milliseconds delay{0};
  };
  std::vector<Point> points = {
      {"after protect", Until::kProtected},
      {"after the handshake, before setup", Until::kBeforeSetup},
      {"after the handshake, before setup, kill switch off", Until::kBeforeSetup, false},
      {"while connected", Until::kConnected},
  };
  const unsigned seed = std::random_device{}();
  std::printf("kill -9 points seed: %u\n", seed);
  std::mt19937 random(seed);
  constexpr int kRandomKills = 1;  // bounded for CI; every run draws a new point
  for (int i = 0; i < kRandomKills; ++i) {
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
    points.push_back({"random " + std::to_string(delay.count()) + " ms", Until::kDelay, true, delay});
  }

  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const auto point_start = std::chrono::steady_clock::now();
    ASSERT_NE(lab.Call("settings", point.kill_switch ? R"({"killSwitch":true})" : R"({"killSwitch":false})")
                  .find("\"result\""),
              std::string::npos);
    ASSERT_FALSE(peer.StallMasque(point.until == Until::kProtected));
    lab.HoldBeforeSetup(point.until == Until::kBeforeSetup);
    ASSERT_NE(lab.Call("connect", R"({"mode":"fastest"})").find("\"result\""), std::string::npos);
    switch (point.until) {
      case Until::kProtected:
        ASSERT_TRUE(PollUntil([&] {
          std::uint64_t luid = ServiceLab::TunLuid();
          return luid != 0 && lab.FiltersFor(luid).naming_luid > 0;
        })) << lab.Status().dump();
        break;
      case Until::kBeforeSetup: {
        ASSERT_TRUE(PollUntil([&] { return lab.HeldBeforeSetup() > 0; })) << lab.Status().dump() << lab.Log();
        EXPECT_EQ(lab.HeldBeforeSetup(), lab.ServicePid());
        // The handshake is done: the connected set names the adapter, kill
        // switch or not; its routes and DNS are not there yet.
        const std::uint64_t luid = ServiceLab::TunLuid();
        ASSERT_NE(luid, 0u);
        EXPECT_GT(lab.FiltersFor(luid).naming_luid, 0u);
        EXPECT_EQ(ServiceLab::HalfDefaultRoutes(), 0);
        EXPECT_FALSE(lab.DnsRulePresent());
        EXPECT_NE(lab.State(), "connected");
        break;
      }
      case Until::kConnected:
        ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Log();
        break;
      case Until::kDelay:
        std::this_thread::sleep_for(point.delay);
        break;
    }
    // The killed run's adapter, when it had one by now.
    const std::uint64_t killed_luid = ServiceLab::TunLuid();
    // The restarted service's own attempt then stays before its handshake,
    // so what the restart cleaned up stays visible.
    ASSERT_FALSE(peer.StallMasque(true));
    ASSERT_TRUE(KillAndRestart(lab));
    lab.HoldBeforeSetup(false);

    // A connection is still wanted: no half-default routes, no DNS rule (the
    // namespace's resolver configuration is the one from before), and the
    // set the kill switch calls for before a handshake: on, the full set
    // (with or without the new adapter's permit); off, none. Nothing names
    // the killed run's adapter.
    EXPECT_TRUE(PollUntil([&] { return ServiceLab::HalfDefaultRoutes() == 0 && !lab.DnsRulePresent(); }))
        << ServiceLab::HalfDefaultRoutes() << " half-default routes; DNS rule " << lab.DnsRulePresent();
    EXPECT_TRUE(PollUntil([&] { return ResolverFile::Current() == resolver->original(); }))
        << ResolverFile::Current();
    if (point.kill_switch) {
      EXPECT_GT(lab.FiltersFor(0).count, 0u);
    } else {
      EXPECT_TRUE(PollUntil([&] { return lab.FiltersFor(0).count == 0; }))
          << lab.FiltersFor(0).count << " filters with the kill switch off";
    }
    if (killed_luid != 0) {
      EXPECT_TRUE(PollUntil([&] { return lab.FiltersFor(killed_luid).naming_luid == 0; }))
          << "the killed run's adapter is still permitted";
    }
    EXPECT_NE(lab.State(), "connected");

    // The next connect succeeds.
    ASSERT_FALSE(peer.StallMasque(false));
    ASSERT_NE(lab.Call("disconnect", "[]").find("\"result\""), std::string::npos);
    ASSERT_TRUE(WaitDisconnected(lab));
    ASSERT_NE(lab.Call("connect", R"({"mode":"fastest"})").find("\"result\""), std::string::npos);
    ASSERT_TRUE(PollUntil([&] { return lab.State() == "connected"; })) << lab.Log();
    EXPECT_EQ(ServiceLab::HalfDefaultRoutes(), 2);
    EXPECT_EQ(iphelper::ReadResolvConf(), kTunnelServers);
    ASSERT_NE(lab.Call("disconnect", "[]").find("\"result\""), std::string::npos);
    ASSERT_TRUE(WaitDisconnected(lab));
    EXPECT_EQ(lab.FiltersFor(0).count, 0u) << "disconnected: no connection wanted, no filters";
    EXPECT_EQ(ResolverFile::Current(), resolver->original());
    std::printf("kill -9 point \"%s\": %lld ms\n", point.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - point_start)
                                           .count()));
  }
  EXPECT_EQ(peer.Registrations(), 1);
}

}  // namespace
}  // namespace norvale::vpn
