// "--report-uninstall" of a test build of norvale-service whose analytics
// endpoint is the loopback measurement service: with the analytics state
// "started", the program delivers app_uninstall before it exits; with the
// service down it logs the failure and still exits successfully.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/measurement/measurement_server.h"
#include "testing/service/process.h"

namespace {

namespace fs = std::filesystem;

using norvale::testing::service::Ran;
using norvale::testing::service::RunCommand;

class ReportUninstallProcessTest : public ::testing::Test {
 protected:
  ReportUninstallProcessTest() {
    char tmpl[] = "/tmp/norvale-uninstall-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~ReportUninstallProcessTest() override { fs::remove_all(root_); }

  // The service's data directory with an analytics state, and the lab file
  // naming the measurement service.
  void Prepare(std::string_view state, const norvale::testing::MeasurementServer& server) {
    // The service's data is its own alone, or the program refuses it.
    const fs::path data = fs::path(root_) / "ProgramData" / "Norvale";
    const fs::path analytics = data / "analytics";
    fs::create_directories(analytics);
    std::ofstream(analytics / "state.json") << state;
    for (const fs::path& dir : {data, analytics}) fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(analytics / "state.json", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path lab = fs::path(root_) / "lab";
    fs::create_directories(lab);
    std::ofstream(lab / "ca.pem") << server.ca_pem();
    std::ofstream(lab / "analytics.json") << R"({"appId":")" << kAppID << R"(","endpoint":")" << server.Origin()
                                          << R"(","caFile":")" << (lab / "ca.pem").string() << R"("})";
  }

  Ran Run(const std::string& verb) {
    const std::string cmd = "env -i PATH=/usr/bin:/bin NORVALE_TEST=1 NORVALE_PLATFORM_ROOT='" + root_ + "' '" +
                            NORVALE_ANALYTICS_LAB_SERVICE + "' " + verb + " 2>&1";
    return RunCommand(cmd);
  }

  static constexpr const char* kAppID = "1:2:ios:3";
  std::string root_;
};

int Count(const norvale::testing::MeasurementServer& server, std::string_view name) {
  int n = 0;
  for (const auto& u : server.Uploads()) {
    for (const auto& b : u.batch.bundle()) {
      for (const auto& e : b.event()) n += e.name() == name;
    }
  }
  return n;
}

TEST_F(ReportUninstallProcessTest, DeliversTheRemovalOrLogsWhyNot) {
  struct Case {
    const char* name;
    bool service_up;
    int delivered;
    bool logged;
  };
  const Case cases[] = {
      {.name = "measurement service up", .service_up = true, .delivered = 1, .logged = false},
      {.name = "measurement service down", .service_up = false, .delivered = 0, .logged = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = norvale::testing::MeasurementServer::Start();
    server->ServeConfig(kAppID);
    Prepare(R"({"install":"0123456789abcdef0123456789abcdef","started":true})", *server);
    if (!c.service_up) server->Stop();
    const Ran r = Run("--report-uninstall");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(*server, "app_uninstall"), c.delivered) << r.out;
    EXPECT_EQ(r.out.find("report uninstall: ") != std::string::npos, c.logged) << r.out;
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
}

}  // namespace
