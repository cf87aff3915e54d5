// The service as a whole process in the client namespace, connecting through
// the real openvpn 2.6 to a relay in the peer namespace. The test build of the
// service takes its relay catalogue from the catalogue fixture (which serves
// the relay's profile) and its registration from the registration fixture;
// everything else is the service as built: the filters with the kill switch,
// the endpoint route and its journal, the attempt folder, the program in its
// job, and the DNS rule: while connected, names resolve through the tunnel
// to the resolver on the relay's side (the namespace's resolver configuration
// is a file of the test's own over /etc/resolv.conf).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json_value.h"
#include "internal/service/catalogue/catalogue_doc.h"
#include "internal/service/catalogue/download.h"
#include "internal/vpn/route_journal.h"
#include "platform/iphelper/ip_helper.h"
#include "platform/iphelper/resolv_conf.h"
#include "platform/wfp/app_identity.h"
#include "platform/wfp/object_set.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"
#include "testing/netns/resolver_file.h"
#include "testing/openvpn/relay.h"
#include "testing/openvpn/tunnel_resolver.h"
#include "testing/registration/registration_api.h"
#include "testing/runner/prerequisite.h"
#include "testing/service/process.h"
#include "testing/service/service_pipe.h"

extern char** environ;

namespace norvale::vpn::openvpn {
namespace {

namespace fs = std::filesystem;
namespace lab = norvale::testing::openvpn;
namespace netns = norvale::testing::netns;
using namespace std::chrono_literals;

constexpr char kTun[] = "nvtun7";

// Polls `done` every 20 ms for at most `limit` of real time.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct LabSetup {
  bool kill_switch = true;
  std::string relay_proto = "udp4";
  std::optional<std::string> relay_password;  // the service's; the relay accepts its default
  std::string registration_origin;
};

class OpenVPNServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE(fs::exists(lab::kOpenVpnProgram), "openvpn is installed by scripts/setup");
    auto peer = netns::PeerNamespace::Create();
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    peer_ = std::move(*peer);
    ASSERT_FALSE(lab::BuildClientSide(*peer_, kTun));
    auto resolver = lab::TunnelResolver::Start(*peer_);
    ASSERT_TRUE(resolver.ok()) << resolver.error().text();
    tunnel_resolver_ = std::move(*resolver);
    // Before a tunnel, names go to the gateway (which answers none).
    auto file = netns::ResolverFile::Mount("nameserver 192.0.2.1\noptions timeout:1 attempts:1\n");
    ASSERT_TRUE(file.ok()) << file.error().text();
    resolver_file_ = std::move(*file);
    char tmpl[] = "/tmp/norvale-openvpn-lab-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    root_ = work_ + "/root";
    data_ = root_ + "/ProgramData/Norvale";
  }

  void TearDown() override {
    StopService();
    relay_.reset();
    catalogue_.reset();
    if (!root_.empty()) (void)platform::wfp::RemoveProgramGroups(root_);
    if (!work_.empty()) fs::remove_all(work_);
    resolver_file_.reset();
    tunnel_resolver_.reset();
    lab::TearDownClientSide(kTun);
  }

  // The relay, the catalogue serving its profile, the platform root with the
  // test build of the service and the openvpn program in its folder, a saved
  // state that allows a connection; then the service with "--console".
  void Start(const LabSetup& s) {
    fs::create_directories(work_ + "/relay");
    auto relay = lab::Relay::Start(*peer_, norvale::testing::TestCA::Shared(),
                                   {.dir = work_ + "/relay", .proto = s.relay_proto});
    ASSERT_TRUE(relay.ok()) << relay.error().text();
    relay_ = std::move(*relay);
    catalogue_ = norvale::testing::TestServer::Start();
    catalogue::testdoc::Row row{.host = "relay-1", .ip = lab::kRelayAddress};
    row.profile_b64 = catalogue::testdoc::Base64(relay_->Profile());
    catalogue_->Handle(std::string(catalogue::kCataloguePath),
                       norvale::testing::Reply(200, catalogue::testdoc::Document(std::vector{row})));
    std::ofstream(work_ + "/ca.pem") << catalogue_->ca_pem();

    const fs::path program_dir = fs::path(root_) / "Program Files" / "Norvale" / "service";
    fs::create_directories(program_dir / "openvpn");
    program_ = (program_dir / "norvale-service").string();
    fs::copy_file(NORVALE_OPENVPN_LAB_SERVICE, program_);
    fs::copy_file(lab::kOpenVpnProgram, program_dir / "openvpn" / "openvpn");
    fs::create_directories(root_ + "/lab");
    json::Value labdoc = {{"catalogueUrl", catalogue_->URL(catalogue::kCataloguePath)},
                          {"caFile", work_ + "/ca.pem"},
                          {"registrationOrigin", s.registration_origin}};
    if (s.relay_password) labdoc["relayPassword"] = *s.relay_password;
    std::ofstream(root_ + "/lab/openvpn.json") << labdoc.dump();

    const std::string state =
        json::Value{{"settings", {{"autoConnect", false}, {"killSwitch", s.kill_switch}, {"appBypass", true}}},
                    {"setupComplete", true},
                    {"desiredConnected", false},
                    {"intent", {{"mode", "fastest"}}},
                    {"config", {{"a", true}}}}
            .dump();
    ASSERT_TRUE(norvale::testing::service::PlantStateFile(root_, data_, state));

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string console = work_ + "/console.log";
    posix_spawn_file_actions_addopen(&files, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const std::string root_var = "NORVALE_PLATFORM_ROOT=" + root_;
    const char* env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", root_var.c_str(), "NORVALE_TEST=1", nullptr};
    const char* argv[] = {program_.c_str(), "--console", nullptr};
    ASSERT_EQ(::posix_spawn(&service_, program_.c_str(), &files, nullptr, const_cast<char* const*>(argv),
                            const_cast<char* const*>(env)),
              0);
    posix_spawn_file_actions_destroy(&files);
    ASSERT_TRUE(PollUntil([&] { return !State().empty(); }, 30s)) << Logs();
  }

  // Stops the service as Ctrl+C would; its exit status.
  int StopService() {
    if (service_ <= 0) return -1;
    ::kill(service_, SIGINT);
    int status = -1;
    ::waitpid(service_, &status, 0);
    service_ = -1;
    return status;
  }

  // One request on the service's pipe; the answer line, or "" when none came.
  std::string Call(const std::string& method, const std::string& params = "{}") {
    return ::norvale::testing::service::PipeCall(root_, method, params);
  }
  json::Value Status() { return ::norvale::testing::service::Status(root_); }
  std::string State() { return ::norvale::testing::service::State(root_); }

  std::string Logs() {
    return "--- service ---\n" + lab::ReadFile(data_ + "/service.log") + "--- console ---\n" +
           lab::ReadFile(work_ + "/console.log") + "--- openvpn ---\n" + lab::ReadFile(data_ + "/openvpn.log") +
           "--- relay ---\n" + (relay_ ? relay_->Log() : "") + "--- status ---\n" + Call("status");
  }

  static std::uint64_t TunLuid() {
    auto luid = iphelper::SystemIpHelper().LuidFromIndex(static_cast<std::uint32_t>(netns::IndexOf(kTun)));
    return luid.ok() ? *luid : 0;
  }
  static int RoutesTo(const std::string& destination, int prefix) {
    auto rows = iphelper::SystemIpHelper().Routes();
    if (!rows.ok()) return -1;
    int n = 0;
    for (const auto& r : *rows) n += r.destination == destination && r.prefix_length == prefix;
    return n;
  }
  static int HalfDefaultRoutes() { return RoutesTo("0.0.0.0", 1) + RoutesTo("128.0.0.0", 1); }

  // The committed filters: how many, and how many name the tunnel adapter.
  std::pair<std::size_t, std::size_t> Filters() {
    auto set = platform::wfp::LoadObjectSet(root_);
    if (!set.ok()) return {0, 0};
    const std::uint64_t luid = TunLuid();
    std::size_t naming = 0;
    for (const auto& f : set->filters) {
      for (const auto& c : f.conditions) {
        if (luid != 0 && c.number == luid) {
          ++naming;
          break;
        }
      }
    }
    return {set->filters.size(), naming};
  }

  std::vector<std::string> AttemptFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("openvpn-")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Sends datagrams into the tunnel until the status counts bytes out.
  bool TrafficCounted() {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, lab::kTunnelRelayAddress, &to.sin_addr);
    bool counted = PollUntil([&] {
      (void)::sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      json::Value s = Status();
      return s.is_object() && s.value("bytesOut", std::int64_t{0}) > 0;
    }, 30s);
    ::close(sock);
    return counted;
  }

  // Disconnects, and checks that nothing of the tunnel is left.
  void DisconnectAndCheckClean() {
    ASSERT_NE(Call("disconnect").find("\"result\""), std::string::npos);
    ASSERT_TRUE(PollUntil([&] { return State() == "disconnected"; })) << Logs();
    EXPECT_EQ(HalfDefaultRoutes(), 0);
    EXPECT_EQ(RoutesTo(lab::kRelayAddress, 32), 0);
    EXPECT_FALSE(fs::exists(data_ + "/" + std::string(kEndpointRouteJournal)));
    EXPECT_TRUE(AttemptFolders().empty());
    // Kill switch or not, a connection no longer wanted holds no filters.
    EXPECT_EQ(Filters().first, 0u);
    // The resolver configuration from before the tunnel is back.
    EXPECT_EQ(netns::ResolverFile::Current(), resolver_file_->original());
  }

  std::unique_ptr<netns::PeerNamespace> peer_;
  std::unique_ptr<lab::TunnelResolver> tunnel_resolver_;
  std::unique_ptr<netns::ResolverFile> resolver_file_;
  std::unique_ptr<lab::Relay> relay_;
  std::unique_ptr<norvale::testing::TestServer> catalogue_;
  std::string work_, root_, data_, program_;
  pid_t service_ = -1;
};

TEST_F(OpenVPNServiceTest, ConnectsWithTheKillSwitchCarriesBytesAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(Start({.kill_switch = true}));
  ASSERT_NE(Call("connect", R"({"mode":"country","countryCode":"JP"})").find("\"result\""), std::string::npos);
  ASSERT_TRUE(PollUntil([&] { return State() == "connected"; })) << Logs();
  json::Value s = Status();
  EXPECT_EQ(s.value("protocol", ""), "openvpn");
  EXPECT_EQ(s.value("serverName", ""), "relay-1") << s.dump();
  // openvpn's own traffic reached the relay past the kill switch; the filters
  // now hold the permit for the OpenVPN adapter.
  EXPECT_GT(Filters().second, 0u) << Logs();
  EXPECT_EQ(RoutesTo(lab::kRelayAddress, 32), 1);
  EXPECT_TRUE(fs::exists(data_ + "/" + std::string(kEndpointRouteJournal)));
  EXPECT_EQ(AttemptFolders().size(), 1u);
  EXPECT_TRUE(TrafficCounted()) << Logs();
  // Names resolve through the tunnel: the namespace names the tunnel's DNS
  // servers, the relay side's resolver answers, and every query it saw came
  // from the client's tunnel address, none over the physical link.
  EXPECT_EQ(iphelper::ReadResolvConf(), (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(netns::ResolverFile::LookUp("probe.test"), lab::kTunnelResolverAnswer) << Logs();
  const auto sources = tunnel_resolver_->Sources();
  EXPECT_FALSE(sources.empty());
  for (const auto& from : sources) EXPECT_TRUE(from.starts_with("198.51.100.")) << from;

  ASSERT_NO_FATAL_FAILURE(DisconnectAndCheckClean());
  // The program ended on "signal SIGTERM".
  EXPECT_NE(lab::ReadFile(data_ + "/openvpn.log").find("SIGTERM"), std::string::npos) << Logs();
  EXPECT_EQ(StopService(), 0);
}

TEST_F(OpenVPNServiceTest, AWrongRelayPasswordIsAnAuthenticationFailure) {
  ASSERT_NO_FATAL_FAILURE(Start({.kill_switch = false, .relay_password = "wrong"}));
  ASSERT_NE(Call("connect", R"({"mode":"country","countryCode":"JP"})").find("\"result\""), std::string::npos);
  ASSERT_TRUE(PollUntil([&] {
    json::Value s = Status();
    return s.is_object() && s.value("error", "").find("OpenVPN authentication failed") != std::string::npos;
  })) << Logs();
  EXPECT_NE(State(), "connected");
  ASSERT_NO_FATAL_FAILURE(DisconnectAndCheckClean());
}

TEST_F(OpenVPNServiceTest, TheRelayStoppingEndsTheSessionAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start({.kill_switch = true, .relay_proto = "tcp-server"}));
  ASSERT_NE(Call("connect", R"({"mode":"country","countryCode":"JP"})").find("\"result\""), std::string::npos);
  ASSERT_TRUE(PollUntil([&] { return State() == "connected"; })) << Logs();
  relay_->Stop();
  ASSERT_TRUE(PollUntil([&] {
    json::Value s = Status();
    return s.is_object() && s.value("error", "").starts_with("OpenVPN session ended: ");
  })) << Logs();
  ASSERT_NO_FATAL_FAILURE(DisconnectAndCheckClean());
}

TEST_F(OpenVPNServiceTest, FastestFallsBackToOpenVPNWhenRegistrationIsRefused) {
  auto api = norvale::testing::RegistrationApi::Start(
      {.failure = norvale::testing::RegistrationApi::Failure::kRegisterForbidden});
  ASSERT_NO_FATAL_FAILURE(Start({.kill_switch = false, .registration_origin = api->origin()}));
  ASSERT_NE(Call("connect", R"({"mode":"fastest"})").find("\"result\""), std::string::npos);
  ASSERT_TRUE(PollUntil([&] { return State() == "connected"; })) << Logs();
  EXPECT_EQ(Status().value("protocol", ""), "openvpn");
  EXPECT_NE(lab::ReadFile(data_ + "/service.log").find("MASQUE enrollment"), std::string::npos) << Logs();
  ASSERT_NO_FATAL_FAILURE(DisconnectAndCheckClean());
}

}  // namespace
}  // namespace norvale::vpn::openvpn
