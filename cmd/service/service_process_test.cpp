// norvale-service as real processes on a fresh platform root with no service
// manager running: install, start, health check, a raw "status" on the pipe,
// a kill -9 answered by the manager's restart (the new run reports the killed
// run), uninstall, and nothing left running; a second install that puts back
// what was edited by hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/scm/client.h"
#include "platform/wfp/app_identity.h"
#include "testing/service/process.h"
#include "testing/service/service_pipe.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using norvale::testing::service::Locked;
using norvale::testing::service::PollUntil;

// A verb's output and its raw wait status.
struct Ran {
  int status = -1;
  std::string out;
};

class ServiceProcessTest : public ::testing::Test {
 protected:
  ServiceProcessTest() {
    char tmpl[] = "/tmp/norvale-svc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    const fs::path dir = fs::path(root_) / "Program Files" / "Norvale" / "service";
    fs::create_directories(dir);
    program_ = (dir / "norvale-service").string();
    fs::copy_file(NORVALE_SERVICE_PROGRAM, program_);
    fs::copy_file(NORVALE_SCM_PROGRAM, (dir / "norvale-scm").string());
  }
  ~ServiceProcessTest() override {
    Run("--uninstall");
    EXPECT_TRUE(PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); }));
    // The service joined its own program group at entry.
    (void)norvale::platform::wfp::RemoveProgramGroups(root_);
    fs::remove_all(root_);
  }

  Ran Run(const std::string& verb, bool with_root = true) {
    const std::string root_var = with_root ? "NORVALE_PLATFORM_ROOT='" + root_ + "' " : "";
    const std::string cmd = "env -i PATH=/usr/bin:/bin " + root_var + "'" + program_ + "' " + verb + " 2>&1";
    Ran r;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) r.out += buf;
    r.status = p ? ::pclose(p) : -1;
    return r;
  }

  std::int64_t ServicePid() { return norvale::testing::service::ProcessId(root_); }

  std::string Log() {
    std::ifstream in(root_ + "/ProgramData/Norvale/service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string RawStatus() { return norvale::testing::service::PipeCall(root_, "status"); }

  std::string root_;
  std::string program_;
};

TEST_F(ServiceProcessTest, InstallRunKillRestartUninstall) {
  ASSERT_EQ(Run("--install").status, 0);
  ASSERT_EQ(Run("--ensure-running").status, 0);
  ASSERT_TRUE(PollUntil([&] { return Run("--health-check").status == 0; })) << Run("--health-check").out;
  const std::string status = RawStatus();
  EXPECT_NE(status.find("\"result\":{\"autoConnect\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"state\":\"disconnected\""), std::string::npos) << status;

  const std::int64_t first = ServicePid();
  ASSERT_GT(first, 0);
  // Where programs can be grouped here, the service runs in its own group.
  if (norvale::platform::wfp::ProgramGroups::Open(root_).ok()) {
    std::ifstream in("/proc/" + std::to_string(first) + "/cgroup");
    std::stringstream groups;
    groups << in.rdbuf();
    EXPECT_NE(groups.str().find("/norvale-"), std::string::npos) << groups.str();
  }
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The manager restarts it after its first recovery delay (5 s).
  ASSERT_TRUE(PollUntil([&] {
    const std::int64_t pid = ServicePid();
    return pid != 0 && pid != first;
  }));
  ASSERT_TRUE(PollUntil([&] { return Run("--health-check").status == 0; }));
  const std::string log = Log();
  const auto killed = log.find("startup: the previous run ended without a clean stop (killed)");
  ASSERT_NE(killed, std::string::npos) << log;
  EXPECT_LT(log.find("startup: status pipe started"), killed);  // the first run came first
  EXPECT_NE(log.find("startup: status pipe started", killed), std::string::npos);

  const std::int64_t second = ServicePid();
  ASSERT_EQ(Run("--uninstall").status, 0);
  EXPECT_TRUE(PollUntil([&] { return ::kill(static_cast<pid_t>(second), 0) != 0; }));
  EXPECT_NE(Run("--health-check").status, 0);
  EXPECT_TRUE(PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); }));
}

TEST_F(ServiceProcessTest, InstallTwicePutsBackHandEditsAndReplacesANullAccessList) {
  namespace scm = norvale::platform::scm;
  ASSERT_EQ(Run("--install").status, 0);
  auto manager = scm::ServiceManager::Connect(root_, scm::kManagerAllAccess);
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  auto service = manager->OpenService("NorvaleService", scm::kServiceAllAccess);
  ASSERT_TRUE(service.ok()) << service.error().text();
  const auto config = service->QueryConfig();
  const auto security = service->QuerySecurity();
  const auto actions = service->QueryFailureActions();
  ASSERT_TRUE(config.ok() && security.ok() && actions.ok());
  EXPECT_EQ(config->display_name, "Norvale VPN Service");
  EXPECT_EQ(config->description, "Maintains the device VPN connection independently of the desktop interface.");

  ASSERT_FALSE(service->ChangeConfig({.display_name = "My VPN", .description = "edited by hand"}));
  ASSERT_EQ(service->QueryConfig()->display_name, "My VPN");
  ASSERT_EQ(Run("--install").status, 0);
  // The same configuration as after one install: names put back, the
  // interactive users' start right merged once, the same recovery actions.
  EXPECT_EQ(*service->QueryConfig(), *config);
  EXPECT_EQ(*service->QuerySecurity(), *security);
  EXPECT_EQ(*service->QueryFailureActions(), *actions);

  // A null list would let every user reconfigure the service: the intended
  // list takes its place.
  ASSERT_FALSE(service->SetDacl({.dacl_present = true, .dacl = std::nullopt}));
  ASSERT_EQ(Run("--install").status, 0);
  const auto mended = service->QuerySecurity();
  ASSERT_TRUE(mended.ok());
  const std::vector<scm::Ace> intended = {
      {.sid = scm::kSidSystem, .mask = scm::kServiceAllAccess},
      {.sid = scm::kSidAdministrators, .mask = scm::kServiceAllAccess},
      {.sid = scm::kSidInteractive, .mask = scm::kServiceQueryAccess | scm::kServiceStart},
  };
  EXPECT_EQ(mended->dacl, std::optional<std::vector<scm::Ace>>(intended));
}

TEST_F(ServiceProcessTest, VerbsWithoutAService) {
  const Ran info = Run("--build-info");
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, "{\"analytics\":\"off\",\"attribution\":\"none\",\"debug\":false,\"version\":\"1.0.9.0\"}\n");
  for (const char* verb : {"--Install", "install", "--bogus"}) {
    const Ran r = Run(verb);
    EXPECT_NE(r.status, 0) << verb;
    EXPECT_EQ(r.out, "unknown service command\n") << verb;
  }
  const Ran bare = Run("");
  EXPECT_NE(bare.status, 0);
  EXPECT_EQ(bare.out, "start through Windows Service Control Manager or use --console\n");
  EXPECT_EQ(Run("--attribution-handoff").out, "usage: --attribution-handoff <installer> <token file>\n");
  EXPECT_EQ(Run("--ensure-running").status, 0);  // not installed: nothing to start
}

// Without a platform root the verbs that report an uninstall or remove the
// attribution keys log why and still end with status 0; the others fail.
TEST_F(ServiceProcessTest, VerbsWithoutAPlatformRoot) {
  const std::string why = "platform root: NORVALE_PLATFORM_ROOT is not set";
  const struct {
    const char* verb;
    int status;
    std::string out;
  } cases[] = {
      {.verb = "--report-uninstall", .status = 0, .out = "report uninstall: " + why},
      {.verb = "--remove-attribution-keys", .status = 0, .out = "remove attribution keys: " + why + "\n"},
      {.verb = "--health-check", .status = 1, .out = why + "\n"},
      {.verb = "--console", .status = 1, .out = why + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    const Ran r = Run(c.verb, /*with_root=*/false);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << r.out;
    // A log line carries a time prefix; the verbs' own lines do not.
    EXPECT_TRUE(r.out.ends_with(c.out + (c.out.ends_with("\n") ? "" : "\n"))) << r.out;
  }
}

}  // namespace
