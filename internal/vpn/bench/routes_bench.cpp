// The MASQUE adapter's set-up and clean-up on real devices, beside the bare
// rtnetlink requests they come down to (the address, two routes added, two
// deleted), measured in the same run. The program moves itself into a network
// namespace of its own before anything else, so the machine's network is
// never touched; run it as root.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sched.h>

#include <cstdio>
#include <span>

#include <benchmark/benchmark.h>

#include "internal/vpn/routes.h"
#include "internal/vpn/routes_test_env.h"
#include "platform/iphelper/netlink.h"
#include "platform/tun/tun_device.h"
#include "testing/netns/netns.h"

namespace norvale::vpn {
namespace {

// Set by main before the benchmarks run and released after them; both benchmarks use it without a
// null check.
std::shared_ptr<platform::tun::TunDevice> tun;

// Lays out a netlink body: the fixed header, then one attribute per pair, each with a 32-bit
// value. A route's 12-byte rtmsg with three attributes gives 12 + 3 * 8 = 36 bytes.
std::vector<std::uint8_t> Message(const void* header, std::size_t len,
                                  std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> attrs) {
  std::vector<std::uint8_t> buf(NLMSG_ALIGN(len));
  std::memcpy(buf.data(), header, len);
  for (auto [type, value] : attrs) {
    std::size_t at = buf.size();
    buf.resize(at + RTA_SPACE(sizeof value));
    // Taken only after the resize, which may move the buffer and would leave an earlier pointer
    // dangling.
    auto* rta = reinterpret_cast<rtattr*>(buf.data() + at);
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(sizeof value);
    std::memcpy(RTA_DATA(rta), &value, sizeof value);
  }
  return buf;
}

// NLM_F_ACK makes the kernel answer successful requests too. A failure is printed and the run goes
// on, so a "netlink:" line means the timings include failed requests.
void Request(std::uint16_t type, std::uint16_t flags, const std::vector<std::uint8_t>& body) {
  Error err = iphelper::NetlinkRequest(type, static_cast<std::uint16_t>(NLM_F_ACK | flags), body, [](const nlmsghdr*) {});
  if (err) std::fprintf(stderr, "netlink: %s\n", err.text().c_str());
}

std::vector<std::uint8_t> RouteMessage(std::uint32_t dst, std::uint32_t index, bool add) {
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = 1;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_type = RTN_UNICAST;
  // In a delete request, protocol 0 and scope RT_SCOPE_NOWHERE match whatever value the route has,
  // so the delete need not repeat what the add set.
  rtm.rtm_protocol = add ? RTPROT_STATIC : 0;
  rtm.rtm_scope = add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  return Message(&rtm, sizeof rtm, {{RTA_DST, dst}, {RTA_OIF, index}, {RTA_PRIORITY, 1}});
}

void BM_BareNetlinkCalls(benchmark::State& state) {
  const auto index = static_cast<std::uint32_t>(tun->index());
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 32;
  ifa.ifa_index = index;
  in_addr a{};
  inet_pton(AF_INET, "172.16.0.2", &a);
  const auto addr = Message(&ifa, sizeof ifa, {{IFA_LOCAL, a.s_addr}, {IFA_ADDRESS, a.s_addr}});
  in_addr upper{};
  inet_pton(AF_INET, "128.0.0.0", &upper);
  for (auto _ : state) {
    // NLM_F_REPLACE lets each pass set the same address again, since it is not deleted here. The
    // routes use NLM_F_EXCL, so both must be deleted before the next pass or adding them fails as
    // already existing.
    Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, addr);
    Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, RouteMessage(0, index, true));
    Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, RouteMessage(upper.s_addr, index, true));
    Request(RTM_DELROUTE, 0, RouteMessage(0, index, false));
    Request(RTM_DELROUTE, 0, RouteMessage(upper.s_addr, index, false));
  }
}
BENCHMARK(BM_BareNetlinkCalls)->Unit(benchmark::kMicrosecond);

void BM_SetupMasqueRouteAndCleanupRoute(benchmark::State& state) {
  testing::TestPolicyTable table;
  // Declared after the policy table, so it is destroyed before the table whose policy it was
  // given.
  TunnelNetwork net(iphelper::SystemIpHelper(), table.policy());
  auto luid = iphelper::SystemIpHelper().LuidFromIndex(static_cast<std::uint32_t>(tun->index()));
  if (!luid.ok()) {
    state.SkipWithError(luid.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = net.setupMasqueRoute(Context::Background(), *luid, "172.16.0.2")) {
      // SkipWithError does not leave the function by itself, so the return is needed to end the
      // loop.
      state.SkipWithError(err.text().c_str());
      return;
    }
    if (Error err = net.cleanupRoute(Context::Background(), *luid)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SetupMasqueRouteAndCleanupRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvale::vpn

int main(int argc, char** argv) {
  namespace netns = norvale::testing::netns;
  // Moves only the calling thread, so it must run before other threads exist; those started later
  // inherit the namespace. The TUN must also be created after it to land inside.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare a network namespace (run as root)");
    return 1;
  }
  if (norvale::Error err = netns::PrepareOwnNamespace()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  auto tun = norvale::platform::tun::TunDevice::Create({.name = "nvbench%d", .alias = "Norvale MASQUE", .mtu = 1500});
  if (!tun.ok()) {
    std::fprintf(stderr, "create the TUN: %s\n", tun.error().text().c_str());
    return 1;
  }
  norvale::vpn::tun = *tun;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)norvale::vpn::tun->Close();
  // Released here so the global holds nothing when static objects are destroyed after main.
  norvale::vpn::tun.reset();
  return 0;
}
