// The real openvpn program under a server attempt, in a network namespace of
// the test's own: the configuration the attempt writes is accepted, the
// program's management interface passes the owner check and takes the
// dialogue (its unterminated "ENTER PASSWORD:" prompt included), and a cancel
// ends the program through "signal SIGTERM" alone, as its exit status shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/vpn/openvpn/attempt.h"
#include "internal/vpn/openvpn/management_dialogue.h"
#include "testing/https/test_ca.h"
#include "testing/netns/netns.h"
#include "testing/openvpn/relay.h"
#include "testing/runner/prerequisite.h"

// Runs openVPNServer against a real openvpn binary, with the adapter, route and protection hooks
// replaced by stubs. The attempt runs on its own thread through std::async, and the test follows
// it through promises set from the timing or update callbacks. WatchedManagement passes calls to
// the real management side and records the exit and the kills in static fields. The first test has
// no relay to answer and cancels after the start; the RelayTest cases connect to a live relay and
// end by cancel, by a refused login or by the relay stopping.
extern char** environ;

namespace norvale::vpn::openvpn {
namespace {

namespace fs = std::filesystem;
namespace netns = testing::netns;
namespace relay = testing::openvpn;

// Turns the "start" step into a signal the test thread can wait for. A null promise makes it a
// timing that does nothing, which is how RelayTest uses it.
class StartTiming final : public Timing {
 public:
  explicit StartTiming(std::promise<void>* started) : started_(started) {}
  void mark(std::string_view step) override {
    // The pointer is cleared before set_value, because a second set_value on one promise throws; a
    // repeated "start" is therefore ignored.
    if (step == "start" && started_ != nullptr) std::exchange(started_, nullptr)->set_value();
  }
  std::string line(std::string_view) const override { return {}; }
  std::string failed(const Error&) const override { return {}; }

 private:
  std::promise<void>* started_;
};

// The real management side, counting kills and noting how the program ended.
class WatchedManagement final : public Management {
 public:
  Error Run(const Context& ctx, const ManagementSession& s) override { return inner_.Run(ctx, s); }
  // Hands the inner Stop a copy of the session whose kill adds to the counter and then calls the
  // caller's own kill, so behaviour stays the same and only the count is new.
  bool Stop(const ManagementSession& s) override {
    ManagementSession counted = s;
    counted.kill = [&s] {
      ++kills;
      return s.kill();
    };
    bool ended = inner_.Stop(counted);
    // Take removes the exit, so it is put back for whoever reads s.exits after Stop. A successful
    // exit is stored as "<nil>", which keeps it apart from the empty string that means no exit was
    // seen.
    if (auto exit = s.exits->Take()) {
      exit_text = exit->ok() ? "<nil>" : exit->text();
      s.exits->Put(*exit);
    }
    return ended;
  }
  // Static because the attempt creates the object through newManagement and the test never holds
  // it. The values outlive a test, so the RelayTest fixture resets them in SetUp.
  static inline int kills = 0;
  static inline std::string exit_text;

 private:
  OpenVPNManagement inner_;
};

TEST(RealOpenVPNTest, DialogueAndStopBySigterm) {
  NORVALE_REQUIRE(fs::exists("/usr/sbin/openvpn"), "openvpn is installed by scripts/setup");
  ASSERT_FALSE(netns::PrepareOwnNamespace());
  // The physical side: a veth to a peer namespace that holds the gateway.
  auto peer = netns::PeerNamespace::Create();
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  ASSERT_FALSE(netns::AddVeth("phys0", "192.0.2.10/24", **peer, "peer0", "192.0.2.1/24"));
  // The persistent TUN device standing in for the installed adapter.
  ASSERT_FALSE(netns::Ip({"tuntap", "add", "mode", "tun", "name", "nvtun7"}));
  ASSERT_FALSE(netns::SetAlias("nvtun7", "Norvale OpenVPN"));

  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/openvpn-real-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  fs::create_directories(root + "/data");
  fs::create_directories(root + "/app/openvpn");
  fs::copy_file("/usr/sbin/openvpn", root + "/app/openvpn/openvpn");

  auto ca = testing::TestCA::Create();
  ASSERT_TRUE(ca.ok());
  catalogue::Server server = {.id = "relay-1", .host = "relay-1", .ip = "192.0.2.7", .country_code = "JP",
                              .country_name = "Japan",
                              .profile = "client\ndev tun\nproto udp\nremote 192.0.2.7 1194\ncipher AES-256-GCM\n"
                                         "<ca>\n" + (*ca)->cert_pem() + "</ca>\n"};

  OpenVPNDeps d;
  d.physicalAdapter = [](const Context&) -> Result<network::Adapter> {
    return network::Adapter{.index = netns::IndexOf("phys0"), .address = "192.0.2.10", .gateway = "192.0.2.1"};
  };
  // The number is only a handle between the stubs: deviceName ignores it and answers with the TUN
  // device created above.
  d.ownedAdapter = [](std::string_view) -> Result<std::uint64_t> { return std::uint64_t{0x1000000}; };
  d.deviceName = [](std::uint64_t) -> Result<std::string> { return std::string("nvtun7"); };
  d.protectAdapter = [](std::uint64_t) { return Error(); };
  d.protectConnectedAdapter = [](const Context&, std::uint64_t) { return Error(); };
  d.cleanupProtection = [] { return Error(); };
  d.setOwnedInterface = [](std::uint64_t, int) { return Error(); };
  d.prepareEndpointRoute = [](const Context&, const std::string&, const network::Adapter&) { return Error(); };
  d.recoverEndpointRoute = [] { return Error(); };
  d.cleanupRoute = [](const Context&, std::uint64_t) { return Error(); };
  d.sendDNSThroughTunnel = [] {};
  // The timing object keeps a pointer to this promise, so the promise must live until the attempt
  // has finished.
  std::promise<void> started;
  d.newTiming = [&started](std::string_view) -> std::unique_ptr<Timing> {
    return std::make_unique<StartTiming>(&started);
  };
  d.newManagement = [] { return std::make_unique<WatchedManagement>(); };
  d.dataDir = root + "/data";
  d.programPath = [&root]() -> Result<std::string> { return root + "/app/openvpn/openvpn"; };

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto timing = d.newTiming("openvpn");
  auto result = std::async(std::launch::async, [&] {
    return openVPNServer(d, ctx, store::Settings{}, *timing, [](const controller::Update&) {}, server);
  });
  auto got_start = started.get_future();
  // True once the "start" step was marked, not when a tunnel is up. After 30 seconds the wait
  // gives up, and the cancel below still lets the attempt end.
  bool connected = got_start.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  cancel();
  // Waits for the attempt to return before the log and the static fields are read, so they are no
  // longer being written by its thread.
  Error err = result.get();
  std::stringstream log;
  log << std::ifstream(root + "/data/openvpn.log").rdbuf();
  EXPECT_TRUE(connected) << log.str();
  EXPECT_EQ(err.text(), "context canceled") << log.str();
  // Ended by "signal SIGTERM", with exit status 0, and no kill was needed.
  EXPECT_EQ(WatchedManagement::exit_text, "<nil>") << log.str();
  EXPECT_EQ(WatchedManagement::kills, 0);
  EXPECT_NE(log.str().find("SIGTERM"), std::string::npos) << log.str();
  fs::remove_all(root);
  (void)netns::Ip({"link", "del", "phys0"});
  (void)netns::Ip({"tuntap", "del", "mode", "tun", "name", "nvtun7"});
}

// A relay in the peer namespace (see testing/openvpn/relay.h); the physical
// side is a veth whose far end holds the gateway and the relay's address.
class RelayTest : public ::testing::Test {
 protected:
  // The namespace and links come first, since the relay is started inside the peer namespace, and
  // the relay comes before server_, whose profile is taken from it.
  void SetUp() override {
    NORVALE_REQUIRE(fs::exists(relay::kOpenVpnProgram), "openvpn is installed by scripts/setup");
    WatchedManagement::kills = 0;
    WatchedManagement::exit_text.clear();
    auto peer = netns::PeerNamespace::Create();
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    peer_ = std::move(*peer);
    ASSERT_FALSE(relay::BuildClientSide(*peer_, "nvtun7"));

    char tmpl[] = "/tmp/openvpn-relay-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/data");
    fs::create_directories(root_ + "/relay");
    fs::create_directories(root_ + "/app/openvpn");
    fs::copy_file(relay::kOpenVpnProgram, root_ + "/app/openvpn/openvpn");

    auto ca = testing::TestCA::Create();
    ASSERT_TRUE(ca.ok());
    auto started = relay::Relay::Start(*peer_, **ca, {.dir = root_ + "/relay"});
    ASSERT_TRUE(started.ok()) << started.error().text();
    relay_ = std::move(*started);

    server_ = {.id = "relay-1", .host = "relay-1", .ip = relay::kRelayAddress, .country_code = "JP",
               .country_name = "Japan", .profile = relay_->Profile()};
    d_.physicalAdapter = [](const Context&) -> Result<network::Adapter> {
      // The relay is the direct neighbour on the link, so one address serves as both gateway and
      // server.
      return network::Adapter{.index = netns::IndexOf(relay::kClientLink), .address = relay::kClientAddress,
                              .gateway = relay::kRelayAddress};
    };
    d_.ownedAdapter = [](std::string_view) -> Result<std::uint64_t> { return std::uint64_t{0x1000000}; };
    d_.deviceName = [](std::uint64_t) -> Result<std::string> { return std::string("nvtun7"); };
    d_.protectAdapter = [](std::uint64_t) { return Error(); };
    d_.protectConnectedAdapter = [this](const Context&, std::uint64_t) {
      // Counted so that tests can tell whether the attempt got as far as protecting a connected
      // adapter. It is atomic because the attempt runs on another thread.
      ++protections_;
      return Error();
    };
    d_.cleanupProtection = [] { return Error(); };
    d_.setOwnedInterface = [](std::uint64_t, int) { return Error(); };
    d_.prepareEndpointRoute = [](const Context&, const std::string&, const network::Adapter&) { return Error(); };
    d_.recoverEndpointRoute = [] { return Error(); };
    d_.cleanupRoute = [](const Context&, std::uint64_t) { return Error(); };
    d_.sendDNSThroughTunnel = [] {};
    d_.newManagement = [] { return std::make_unique<WatchedManagement>(); };
    d_.dataDir = root_ + "/data";
    d_.programPath = [this]() -> Result<std::string> { return root_ + "/app/openvpn/openvpn"; };
  }

  // Also runs when SetUp stopped early, hence the checks for a null relay and an empty root_. The
  // relay is stopped before its directory is deleted.
  void TearDown() override {
    StopRelay();
    if (!root_.empty()) fs::remove_all(root_);
    relay::TearDownClientSide("nvtun7");
  }

  void StopRelay() {
    // relay_ is kept after the stop so that Logs can still read its log. A test that stops the
    // relay itself leads to a second Stop from TearDown.
    if (relay_) relay_->Stop();
  }

  // Starts the attempt; `on_update` sees every update.
  void Start(std::function<void(const controller::Update&)> on_update) {
    // The callback is copied into the task, but whatever it captures by reference belongs to the
    // test body and must outlive the attempt.
    result_ = std::async(std::launch::async, [this, on_update] {
      StartTiming timing(nullptr);
      return openVPNServer(d_, ctx_, store::Settings{}, timing, on_update, server_);
    });
  }

  std::string Logs() {
    return relay::ReadFile(root_ + "/data/openvpn.log") + "\n--- relay ---\n" + (relay_ ? relay_->Log() : "");
  }

  std::unique_ptr<netns::PeerNamespace> peer_;
  std::string root_;
  std::unique_ptr<relay::Relay> relay_;
  catalogue::Server server_;
  OpenVPNDeps d_;
  std::atomic<int> protections_{0};
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background());
  // Copied from cancel_, so it has to be declared after it: members are initialised in order of
  // declaration.
  Context ctx_ = cancel_.first;
  // Declared last and so destroyed first. The destructor of a std::async future waits for its
  // task, which uses the members above while they still exist.
  std::future<Error> result_;
};

TEST_F(RelayTest, ConnectsCarriesBytesAndStopsBySigterm) {
  std::promise<void> up, counted;
  // "connected" updates can repeat, as the traffic figures do. The exchange lets only the first
  // one set its promise, since a second set_value would throw.
  std::atomic<bool> up_set{false}, counted_set{false};
  Start([&](const controller::Update& u) {
    if (u.state == "connected" && !up_set.exchange(true)) up.set_value();
    if (u.state == "connected" && u.bytes_out > 0 && !counted_set.exchange(true)) counted.set_value();
  });
  ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << Logs();
  // Bytes through the tunnel raise the traffic figures.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.51.100.1", &to.sin_addr);
  auto got_count = counted.get_future();
  // Each round waits 100 ms and then sends one byte, so the loop lasts about 10 seconds at most
  // and stops as soon as an update reports bytes_out above zero. No reply is needed, because only
  // outgoing bytes are checked.
  for (int i = 0; i < 100 && got_count.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
    (void)::sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(sock);
  // A zero wait only asks whether the promise has been set, which tells a counted byte from a loop
  // that ran out.
  EXPECT_EQ(got_count.wait_for(std::chrono::seconds(0)), std::future_status::ready) << Logs();
  cancel_.second();
  Error err = result_.get();
  EXPECT_EQ(err.text(), "context canceled");
  // One session protects the connected adapter exactly once, however many "connected" updates it
  // sends.
  EXPECT_EQ(protections_.load(), 1);
  // Ended by "signal SIGTERM" with exit status 0; no kill was needed.
  EXPECT_EQ(WatchedManagement::exit_text, "<nil>") << Logs();
  EXPECT_EQ(WatchedManagement::kills, 0);
}

// No cancel is issued: the refused login has to end the attempt by itself. The zero protections
// show that it failed before the connected stage.
TEST_F(RelayTest, AWrongRelayPasswordIsAnAuthenticationFailure) {
  d_.relayLogin = {.user = "qzx", .password = "wrong"};
  Start([](const controller::Update&) {});
  EXPECT_EQ(result_.get().text(), "OpenVPN authentication failed") << Logs();
  EXPECT_EQ(protections_.load(), 0);
}

TEST_F(RelayTest, TheRelayStoppingEndsTheSession) {
  std::promise<void> up;
  std::atomic<bool> up_set{false};
  Start([&](const controller::Update& u) {
    if (u.state == "connected" && !up_set.exchange(true)) up.set_value();
  });
  ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << Logs();
  StopRelay();  // UDP with explicit-exit-notify
  // The context is still live here, so a ready result means the attempt noticed the loss of the
  // relay itself.
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(60)), std::future_status::ready) << Logs();
  Error err = result_.get();
  EXPECT_TRUE(err.text().starts_with("OpenVPN session ended: ")) << err.text() << "\n" << Logs();
  // The program's own half-default routes went with it.
  std::array<char, 4096> buf{};
  FILE* routes = ::popen("ip -4 route show", "r");
  std::string table;
  while (routes != nullptr && ::fgets(buf.data(), buf.size(), routes) != nullptr) table += buf.data();
  if (routes != nullptr) ::pclose(routes);
  // The two /1 routes together cover all of IPv4 and win over a /0 default route without replacing
  // it. One left behind would keep drawing half of the traffic to the tunnel.
  EXPECT_EQ(table.find("0.0.0.0/1"), std::string::npos) << table;
  EXPECT_EQ(table.find("128.0.0.0/1"), std::string::npos) << table;
}

}  // namespace
}  // namespace norvale::vpn::openvpn
