// The MASQUE attempt end to end in a network namespace of this test's own:
// enrolment against the registration stand-in (once; the second attempt uses
// the saved credentials), the real TUN adapter and a UDP socket on the
// physical veth, the real session against the MASQUE stand-in behind it, the
// tunnel's address, half-default routes and DNS rule, probe traffic through
// the tunnel, and everything taken down again once the attempt is cancelled.
// The filters are a recording double; the routes are the namespace's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "testing/vpn/masque_lab.h"

namespace norvale::vpn {
namespace {

namespace lt = orvik::libtunnel;

// Polls `ready` every 10 ms for at most 30 s of real time.
template <typename F>
bool Eventually(F ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// The interface index of the adapter whose alias is "Norvale MASQUE"; 0 when
// there is none.
std::uint32_t MasqueIndex() {
  auto rows = iphelper::SystemIpHelper().AdapterNames();
  if (!rows.ok()) return 0;
  for (const auto& r : *rows)
    if (r.friendly_name == "Norvale MASQUE") return r.index;
  return 0;
}

bool HasAddress(std::uint32_t index, const std::string& address) {
  auto luid = iphelper::SystemIpHelper().LuidFromIndex(index);
  return luid.ok() && iphelper::SystemIpHelper().UnicastAddressEntry(*luid, address).ok();
}

bool HalfDefaultOn(std::uint32_t index) {
  int found = 0;
  auto rows = iphelper::SystemIpHelper().Routes();
  if (!rows.ok()) return false;
  for (const auto& r : *rows) {
    if (r.interface_index != index || r.prefix_length != 1) continue;
    if (r.destination == "0.0.0.0" || r.destination == "128.0.0.0") ++found;
  }
  return found == 2;
}

// One UDP echo through the tunnel to the stand-in's far side.
bool EchoThroughTunnel() {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  bool ok = connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  char payload[64] = "probe", in[256];
  ok = ok && send(sock, payload, sizeof payload, 0) == static_cast<ssize_t>(sizeof payload);
  pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
  ok = ok && poll(&p, 1, 20000) == 1 && recv(sock, in, sizeof in, 0) == static_cast<ssize_t>(sizeof payload);
  close(sock);
  return ok;
}

TEST(MasqueAttemptNetns, EnrolConnectCarryCancelAndReconnectWithoutEnrolling) {
  std::mutex log_mu;
  std::vector<std::string> log;
  SetLogOutput(
      [&](std::string_view line) {
        std::lock_guard lock(log_mu);
        log.emplace_back(line);
      },
      LogZone::kUtc);

  testing::MasqueLab lab;
  ASSERT_FALSE(lab.Start());
  Engine engine(nullptr, lab.Deps());
  ASSERT_FALSE(engine.Prepare(testing::SavedState(true)));
  MasqueOps ops = lab.Ops();
  auto& table = lab.table();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto cancellable = WithCancel(Context::Background());
    Context ctx = cancellable.first;
    std::mutex update_mu;
    std::vector<controller::Update> updates;
    Error result;
    std::atomic<bool> done{false};
    std::thread attempt([&] {
      result = masqueAttempt(engine, ctx, [&](const controller::Update& u) {
        std::lock_guard lock(update_mu);
        updates.push_back(u);
      }, ops);
      done = true;
    });
    auto connected = [&] {
      std::lock_guard lock(update_mu);
      return !updates.empty() && updates.back().state == "connected";
    };
    EXPECT_TRUE(Eventually([&] { return connected() || done; }));
    EXPECT_TRUE(connected());
    if (connected()) {
      std::uint32_t index = MasqueIndex();
      EXPECT_NE(index, 0u);
      EXPECT_TRUE(HasAddress(index, "172.16.0.2"));
      EXPECT_TRUE(HalfDefaultOn(index));
      EXPECT_TRUE(table.RulePresent());
      EXPECT_TRUE(EchoThroughTunnel());
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard lock(update_mu);
        return updates.back().bytes_out > 0 && updates.back().bytes_in > 0;
      }));
      std::lock_guard lock(log_mu);
      bool timing = false;
      for (const auto& l : log)
        timing |= l.find("connect timing protocol=masque result=connected credentials=") != std::string::npos &&
                  l.find(" setup=") != std::string::npos;
      EXPECT_TRUE(timing);
    }
    cancellable.second();
    attempt.join();
    EXPECT_TRUE(Is(result, ErrCanceled)) << result.text();
    EXPECT_EQ(MasqueIndex(), 0u) << "the TUN adapter is gone";
    EXPECT_FALSE(table.RulePresent());
    EXPECT_EQ(engine.protectionStateForTest().current_luid, 0u);
    EXPECT_EQ(lt::StateNow(), lt::StateDisconnected);
  }
  EXPECT_EQ(lab.enrolls(), 1);
  EXPECT_EQ(lab.api().Problems(), std::vector<std::string>{});
  // Prepare, then per attempt: the new adapter blocked, the connected set,
  // and the kill switch's block on the way out.
  auto filters = lab.filters();
  ASSERT_EQ(filters.size(), 7u);
  EXPECT_EQ(filters[0], "apply 0");
  EXPECT_NE(filters[1], "apply 0");
  EXPECT_EQ(filters[1], filters[2]);
  EXPECT_EQ(filters[3], "apply 0");
  EXPECT_EQ(filters[6], "apply 0");
  ResetLogOutput();
  if (::testing::Test::HasFailure()) {
    for (const auto& l : log) std::fprintf(stderr, "log: %s", l.c_str());
  }
}

}  // namespace
}  // namespace norvale::vpn
