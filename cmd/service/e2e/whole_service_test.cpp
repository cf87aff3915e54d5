// The whole service end to end, as real processes in the client/peer
// topology: the installer's verbs, the service under its service manager with
// the real attribution library beside it and the real measurement client
// inside, and the network helper, all reaching their back ends on the peer
// over the physical adapter (the veth) and trusting the peer's test CA
// through the test build's lab files. The run follows one installation from
// the installer's hand-off to the removal of the machine keys.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "cmd/service/e2e/e2e_fixtures.h"
#include "mivo/testing/installer/installer_files.h"
#include "platform/scm/client.h"
#include "platform/scm/codes.h"
#include "platform/wfp/app_identity.h"
#include "testing/https/replies.h"
#include "testing/service/process.h"
#include "testing/service/service_pipe.h"
#include "testing/topology/topology.h"

namespace {

namespace fs = std::filesystem;
namespace top = norvale::testing::topology;
namespace e2e = norvale::testing::e2e;
using norvale::json::Value;

const std::string kToken(e2e::kInstallerToken);

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using norvale::testing::service::Locked;
using norvale::testing::service::PollUntil;
using norvale::testing::service::Ran;
using norvale::testing::service::RunCommand;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class WholeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    char tmpl[] = "/tmp/norvale-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ::chmod(work_.c_str(), 0755);
    auto topology = top::Topology::Start({.peer_program = NORVALE_E2E_PEER, .work_dir = work_});
    ASSERT_TRUE(topology.ok()) << topology.error().text();
    topology_ = std::move(*topology);
    auto origins = topology_->Command("e2e-origins");
    ASSERT_TRUE(origins.ok()) << origins.error().text();
    for (const auto& line : *origins) {
      if (line.starts_with("attribution ")) attribution_origin_ = line.substr(12);
      if (line.starts_with("measurement ")) measurement_origin_ = line.substr(12);
    }
    ASSERT_FALSE(attribution_origin_.empty());
    ASSERT_FALSE(measurement_origin_.empty());

    root_ = work_ + "/root";
    install_root_ = root_ + "/Program Files/Norvale";
    data_ = root_ + "/ProgramData/Norvale";
    fs::create_directories(root_ + "/lab");
    fs::create_directories(install_root_);
    const std::string ca = work_ + "/ca.pem";
    std::ofstream(root_ + "/lab/attribution.json") << Value{{"environment", "production"},
                                                            {"origin", attribution_origin_},
                                                            {"appKey", e2e::kAppKey},
                                                            {"appKeyPrefix", e2e::kAppKeyPrefix},
                                                            {"caFile", ca}}
                                                          .dump();
    std::ofstream(root_ + "/lab/analytics.json")
        << Value{{"appId", e2e::kMeasurementAppId}, {"endpoint", measurement_origin_}, {"caFile", ca}}.dump();
    std::ofstream(root_ + "/lab/masque.json") << Value{{"origin", topology_->registration_origin()},
                                                       {"caFile", ca},
                                                       {"serverName", top::kMasqueServerName},
                                                       {"connectUri", top::kMasqueConnectUri},
                                                       {"port", top::kMasquePort}}
                                                     .dump();

    // The installer runs the program from its own unpacked copy, the library
    // beside it, before anything is laid out in the install root.
    unpacked_ = work_ + "/unpacked";
    fs::create_directories(unpacked_);
    fs::copy_file(NORVALE_E2E_SERVICE, unpacked_ + "/norvale-service");
    fs::copy_file(NORVALE_MIVO_LIBRARY, unpacked_ + "/libmivo_v1.so");
    installer_ = work_ + "/Downloads/NorvaleSetup.exe";
    fs::create_directories(work_ + "/Downloads");
    const auto bytes = mivo::testing::make_installer_file({.tag = mivo::testing::installer_tag_blob(kToken)});
    std::ofstream(installer_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    // The service manager detaches from the verb that starts it; as this
    // process's orphan it stays a descendant of the namespace's maker.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    if (fs::exists(program_)) Run(program_, "--uninstall");
    PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); });
    (void)norvale::platform::wfp::RemoveProgramGroups(root_);
    topology_.reset();
    // Every process the run started has ended (orphans come to this process).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(work_);
    std::printf("whole-service run: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started_)
                                           .count()));
  }

  // Runs `program` with `args` (quoted by the caller) as the installer would:
  // a clean environment naming the platform root.
  Ran Run(const std::string& program, const std::string& args) {
    const std::string cmd = "env -i PATH=/usr/bin:/bin NORVALE_TEST=1 NORVALE_PLATFORM_ROOT='" + root_ + "' '" +
                            program + "' " + args + " 2>&1 </dev/null";
    return RunCommand(cmd);
  }

  std::vector<std::string> Peer(const std::string& command) {
    auto lines = topology_->Command(command);
    return lines.ok() ? *lines : std::vector<std::string>{"error: " + lines.error().text()};
  }

  std::string Log() { return Slurp(data_ + "/service.log"); }
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return PollUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  std::string Call(const std::string& method, const std::string& params = "{}") {
    return norvale::testing::service::PipeCall(root_, method, params);
  }

  // Lays the program out in the install root, as the installer does once
  // the install is under way.
  void LayOut() {
    const std::string dir = install_root_ + "/current";
    fs::create_directories(dir);
    program_ = dir + "/norvale-service";
    fs::copy_file(NORVALE_E2E_SERVICE, program_);
    fs::copy_file(NORVALE_MIVO_LIBRARY, dir + "/libmivo_v1.so");
    fs::copy_file(NORVALE_SCM_PROGRAM, dir + "/norvale-scm");
  }

  // One analytics request of the screens, asked again while the hub is busy.
  std::string Analytics(const std::string& params) {
    std::string answer;
    PollUntil([&] {
      answer = Call("analytics", params);
      return answer.find(R"("code":"busy")") == std::string::npos;
    });
    return answer;
  }

  // How many times the library delivered an event named `name` to its back end.
  std::size_t Delivered(const std::string& name) {
    const auto events = Peer("e2e-events");
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
  }
  bool BackendEvent(const std::string& name) {
    return PollUntil([&] { return Delivered(name) > 0; });
  }

  // The text of the first measurement event named `name`; "" when none came.
  std::string UploadedEvent(const std::string& name) {
    for (const auto& e : Peer("e2e-uploads"))
      if (e.find("name: \"" + name + "\" timestamp") != std::string::npos) return e;
    return "";
  }
  std::size_t UploadCount(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : Peer("e2e-uploads")) n += e.find("name: \"" + name + "\" timestamp") != std::string::npos;
    return n;
  }

  // Stops the service through its service manager, as the uninstaller does,
  // and waits until it has ended.
  bool StopService() {
    namespace scm = norvale::platform::scm;
    auto manager = scm::ServiceManager::Connect(root_, scm::kManagerAllAccess);
    if (!manager.ok()) return false;
    auto service = manager->OpenService("NorvaleService", scm::kServiceAllAccess);
    if (!service.ok() || !service->Control(scm::kControlStop).ok()) return false;
    return PollUntil([&] {
      auto status = service->QueryStatus();
      return status.ok() && status->state == scm::kStateStopped;
    });
  }

  // "<pid> <program>" of every process whose program lies under `dir`.
  static std::vector<std::string> ProgramsRunningFrom(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::error_code link_ec;
      const std::string exe = fs::read_symlink(e.path() / "exe", link_ec).string();
      if (!link_ec && exe.starts_with(dir + "/")) found.push_back(pid + " " + exe);
    }
    return found;
  }

  // The file names in `dir`, sorted.
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The network helper of the test build, trusting the peer's CA.
  Ran RunNetworkHelper(const std::vector<std::string>& args) {
    std::string quoted;
    for (const auto& a : args) quoted += " '" + a + "'";
    const std::string cmd = "env -i PATH=/usr/bin:/bin NORVALE_TEST=1 NORVALE_PLATFORM_ROOT='" + root_ +
                            "' NORVALE_TEST_CA_FILE='" + work_ + "/ca.pem' '" + NORVALE_NETWORK_PROGRAM + "'" +
                            quoted + " 2>&1 </dev/null";
    return RunCommand(cmd);
  }

  // Whether the measurement service received an event named `name`.
  bool Uploaded(const std::string& name) {
    return PollUntil([&] {
      for (const auto& e : Peer("e2e-uploads"))
        if (e.find("name: \"" + name + "\" timestamp") != std::string::npos) return true;
      return false;
    });
  }

  // Nothing the client sent left the topology: every frame is for the
  // peer's addresses, or link-local and multicast ones that stay on the link.
  void ExpectNothingLeftTheTopology() {
    const std::string allowed[] = {std::string(top::kGatewayV4) + ":", std::string(top::kOutsideHost) + ":",
                                   std::string(top::kOutsideResolver) + ":", top::kGatewayV6, top::kOutsideV6Host,
                                   "fe80:", "ff02:"};
    for (const auto& f : topology_->Frames()) {
      if (f == "arp") continue;
      std::istringstream fields(f);
      std::string proto, source, destination;
      fields >> proto >> source >> destination;
      if (proto.starts_with("icmp4")) destination += ":";
      EXPECT_TRUE(std::any_of(std::begin(allowed), std::end(allowed),
                              [&](const std::string& a) { return destination.starts_with(a); }))
          << f;
    }
  }

  void PlantState() {
    const std::string state = Value{{"autoConnect", false},
                                    {"killSwitch", false},
                                    {"appBypass", true},
                                    {"setupComplete", false},
                                    {"intent", {{"mode", "fastest"}}},
                                    {"config", {{"a", true}}}}
                                  .dump();
    ASSERT_TRUE(norvale::testing::service::PlantStateFile(root_, data_, state));
  }

  std::chrono::steady_clock::time_point started_;
  std::string work_, root_, install_root_, data_, unpacked_, installer_, program_;
  std::string attribution_origin_, measurement_origin_;
  std::unique_ptr<top::Topology> topology_;
};

TEST_F(WholeServiceTest, FromTheInstallerToTheRemoval) {
  const std::string unpacked = unpacked_ + "/norvale-service";
  const std::string run_file = work_ + "/installer-run.json";

  // 1. The installer: the token hand-off, then the reports before and after
  // the program is laid out.
  Ran handoff = Run(unpacked, "--attribution-handoff '" + installer_ + "' '" + install_root_ + "/installer_token.json'");
  EXPECT_EQ(handoff.status, 0);
  EXPECT_EQ(handoff.out, "saved the installer token (signature_tag)\n");
  Ran opened = Run(unpacked, "--installer-report opened '" + run_file + "' '" + installer_ + "' '" + install_root_ + "'");
  EXPECT_EQ(opened.out, "installer report: opened signature_tag: HTTP 200\n");
  LayOut();
  Ran finished = Run(unpacked, "--installer-report finished '" + run_file + "' '" + install_root_ + "'");
  EXPECT_EQ(finished.out, "installer report: finished signature_tag: saved the handoff outcome; HTTP 200\n");
  EXPECT_NE(Slurp(install_root_ + "/installer_handoff.json").find("signature_tag"), std::string::npos);
  const auto reports = Peer("e2e-reports");
  ASSERT_EQ(reports.size(), 2u) << testing::PrintToString(reports);
  const char* stages[] = {"opened", "finished"};
  std::string report_id;
  for (std::size_t i = 0; i < 2; ++i) {
    auto body = norvale::json::Parse(reports[i]);
    ASSERT_TRUE(body.ok()) << reports[i];
    EXPECT_EQ(body->value("stage", ""), stages[i]) << reports[i];
    EXPECT_EQ(body->value("handoff", ""), "signature_tag") << reports[i];
    EXPECT_EQ(body->value("attribution_token", ""), kToken) << reports[i];
    EXPECT_EQ(body->value("app_key", ""), e2e::kAppKey) << reports[i];
    EXPECT_EQ(body->value("existing_install", true), false) << reports[i];
    if (i == 0) report_id = body->value("report_id", "");
    EXPECT_EQ(body->value("report_id", ""), report_id) << "one installation, one report identifier";
  }
  for (const auto& r : Peer("e2e-requests"))
    EXPECT_TRUE(r.ends_with(std::string(" ") + top::kClientV4)) << "not from the veth: " << r;

  // 2. Installed and started: the host waits for set-up. This build has no
  // configuration host, so the remote configuration (connections allowed)
  // is one a configuration refresh saved.
  PlantState();
  ASSERT_EQ(Run(program_, "--install").status, 0);
  ASSERT_EQ(Run(program_, "--ensure-running").status, 0);
  ASSERT_TRUE(LogHas("attribution: waiting for setup")) << Log();

  // 3. Set-up over the pipe starts the library with the installer's token;
  // its bootstrap and configuration come from the veth's address.
  const std::string setup = Call("setup", R"({"accepted":true})");
  EXPECT_NE(setup.find("\"result\""), std::string::npos) << setup;
  ASSERT_TRUE(LogHas("attribution: SDK started for " + attribution_origin_ + " (installer token: signature_tag)"))
      << Log();
  auto from_client = [&](const std::string& path) {
    return PollUntil([&] {
      const auto requests = Peer("e2e-requests");
      return std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
        return r.starts_with("POST " + path + " ") || r.starts_with("GET " + path + " ");
      });
    });
  };
  EXPECT_TRUE(from_client("/v1/installations/bootstrap")) << testing::PrintToString(Peer("e2e-requests"));
  EXPECT_TRUE(from_client("/v1/sdk-config")) << testing::PrintToString(Peer("e2e-requests"));
  for (const auto& r : Peer("e2e-requests"))
    EXPECT_TRUE(r.ends_with(std::string(" ") + top::kClientV4)) << "not from the veth: " << r;


  // 4. The screens: a window, the countries, and the first-open event, which
  // the attribution host hands to the library.
  EXPECT_NE(Analytics(R"({"op":"visible","instance":"window-0001","shown":true,"locale":"de-DE"})").find("\"result\""),
            std::string::npos);
  EXPECT_NE(Analytics(R"({"op":"countries","first_country":"DE","first_country_source":"sim",)"
                      R"("real_country":"FR","real_country_source":"ip"})")
                .find("\"result\""),
            std::string::npos);
  const std::string open = Analytics(R"({"op":"event","name":"first_open_ip_e2e","once":"first_open_ip_e2e"})");
  EXPECT_NE(open.find(R"("logged":true)"), std::string::npos) << open;
  EXPECT_TRUE(LogHas("tracked first_open_ip_e2e")) << Log();
  EXPECT_TRUE(BackendEvent("first_open_ip_e2e")) << testing::PrintToString(Peer("e2e-events"));

  // 5. A connection: the session's start, its heartbeat and the first
  // connection's event, which the library tracks too.
  const std::string connect = Call("connect", R"({"mode":"fastest"})");
  EXPECT_EQ(connect.find(R"("error":{)"), std::string::npos) << connect;
  EXPECT_TRUE(PollUntil([&] { return norvale::testing::service::State(root_) == "connected"; })) << Log();
  EXPECT_TRUE(LogHas("tracked first_connect_ip_e2e")) << Log();
  // The host confirms a tracked name at its next step once the library has
  // stored it; the connection's change of the saved state is such a step.
  EXPECT_TRUE(LogHas("first_open_ip_e2e stored by the SDK")) << Log();
  EXPECT_TRUE(Uploaded("vpn_session_start")) << testing::PrintToString(Peer("e2e-uploads")) << Log();
  EXPECT_TRUE(Uploaded("first_connect_ip_e2e")) << testing::PrintToString(Peer("e2e-uploads"));

  EXPECT_TRUE(Uploaded("report_online_native_ma")) << testing::PrintToString(Peer("e2e-uploads"));

  // 6. What the measurement service holds: the screens' event with the
  // countries, the installer's hand-off, the OS name, and the campaign of
  // the referral touch the back end answered the claim with, once.
  EXPECT_TRUE(Uploaded("first_open_ip_e2e"));
  const std::string first_open = UploadedEvent("first_open_ip_e2e");
  for (const char* part : {R"(name: "first_country" string_value: "Germany")",
                           R"(name: "first_country_source" string_value: "sim")",
                           R"(name: "real_country" string_value: "France")",
                           R"(name: "real_country_source" string_value: "ip")"})
    EXPECT_NE(first_open.find(part), std::string::npos) << part << " in " << first_open;
  EXPECT_TRUE(Uploaded("installer_handoff"));
  EXPECT_NE(UploadedEvent("installer_handoff").find(R"(string_value: "signature_tag")"), std::string::npos)
      << UploadedEvent("installer_handoff");
  EXPECT_TRUE(PollUntil([&] {
    const auto lines = Peer("e2e-uploads");
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("property ") && l.find(R"(name: "os_name")") != std::string::npos;
    });
  })) << testing::PrintToString(Peer("e2e-uploads"));
  EXPECT_TRUE(Uploaded("campaign_details"));
  const std::string campaign = UploadedEvent("campaign_details");
  EXPECT_NE(campaign.find(R"(name: "source" string_value: "invite")"), std::string::npos) << campaign;
  EXPECT_NE(campaign.find(R"(name: "medium" string_value: "referral")"), std::string::npos) << campaign;

  // 7. The user disconnects; the service stops (the host confirms what the
  // library stored as it shuts the library down) and starts again: its data
  // directory passes the check, and nothing is tracked or sent twice.
  EXPECT_EQ(Call("disconnect").find(R"("error":{)"), std::string::npos);
  EXPECT_TRUE(PollUntil([&] { return norvale::testing::service::State(root_) == "disconnected"; })) << Log();
  const std::int64_t first_pid = norvale::testing::service::ProcessId(root_);
  ASSERT_TRUE(StopService()) << Log();
  EXPECT_EQ(Count(Log(), "first_connect_ip_e2e stored by the SDK"), 1u) << Log();
  EXPECT_TRUE(BackendEvent("first_connect_ip_e2e")) << testing::PrintToString(Peer("e2e-events"));
  for (const char* dir : {"analytics", "analytics/sdk", "attribution"})
    EXPECT_TRUE(fs::is_directory(data_ + "/" + dir)) << dir;
  ASSERT_EQ(Run(program_, "--ensure-running").status, 0);
  EXPECT_TRUE(PollUntil([&] { return Count(Log(), "attribution: SDK started for") == 2; })) << Log();
  EXPECT_NE(norvale::testing::service::ProcessId(root_), first_pid);
  EXPECT_EQ(Count(Log(), "startup: service data ready"), 2u) << Log();
  // A step of the restarted host and an upload of the restarted hub.
  EXPECT_NE(Analytics(R"({"op":"visible","instance":"window-0002","shown":true})").find("\"result\""),
            std::string::npos);
  const std::string after_restart = Log();
  for (const char* once : {"tracked first_open_ip_e2e", "tracked first_connect_ip_e2e",
                           "first_open_ip_e2e stored by the SDK", "first_connect_ip_e2e stored by the SDK",
                           "first_open_ip_e2e accepted", "first_connect_ip_e2e accepted"})
    EXPECT_EQ(Count(after_restart, once), 1u) << once << "\n" << after_restart;

  // 8. The uninstaller stops the service and reports the removal, which
  // reaches the measurement service; the service goes, and the library's
  // machine keys with it.
  ASSERT_TRUE(StopService()) << Log();
  for (const char* name : {"first_open_ip_e2e", "first_connect_ip_e2e", "installer_handoff", "campaign_details"})
    EXPECT_EQ(UploadCount(name), 1u) << name;
  EXPECT_EQ(Delivered("first_open_ip_e2e"), 1u);
  EXPECT_EQ(Delivered("first_connect_ip_e2e"), 1u);
  const auto keys_before = Files(root_ + "/mivo-keys");
  Ran report = Run(program_, "--report-uninstall");
  EXPECT_EQ(report.status, 0) << report.out;
  EXPECT_TRUE(Uploaded("app_uninstall")) << report.out;
  ASSERT_EQ(Run(program_, "--uninstall").status, 0);
  ASSERT_TRUE(PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); }));
  Ran removed = Run(program_, "--remove-attribution-keys");
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "");
  const auto keys_after = Files(root_ + "/mivo-keys");
  EXPECT_LT(keys_after.size(), keys_before.size()) << testing::PrintToString(keys_before) << " then "
                                                   << testing::PrintToString(keys_after);
  Ran again = Run(program_, "--remove-attribution-keys");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(Files(root_ + "/mivo-keys"), keys_after);

  // 9. The network helper downloads a file over the veth.
  const std::string download = work_ + "/Downloads/payload.bin";
  Ran fetched = RunNetworkHelper({"fetch", "--url", attribution_origin_ + std::string(e2e::kPayloadPath), "--output",
                                  download});
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(Slurp(download), norvale::testing::PatternBody(e2e::kPayloadSize));
  const auto requests = Peer("e2e-requests");
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      "GET " + std::string(e2e::kPayloadPath) + " " + top::kClientV4),
            requests.end())
      << testing::PrintToString(requests);

  // Afterwards no process of the run is left, and nothing the client sent
  // left the namespaces.
  EXPECT_TRUE(PollUntil([&] { return ProgramsRunningFrom(work_).empty(); }))
      << testing::PrintToString(ProgramsRunningFrom(work_));
  ExpectNothingLeftTheTopology();
}

}  // namespace
