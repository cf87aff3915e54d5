// The program end to end, under a private Xvfb, against the real service on a
// fresh platform root: run as an ordinary user (uid 65534), its standard-input
// requests reach the service and the replies come back; after the service is
// stopped the next request starts it again; an empty request is refused by the
// bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/scm/client.h"
#include "platform/scm/codes.h"
#include "testing/runner/prerequisite.h"
#include "testing/runner/staged_program.h"
#include "testing/service/process.h"
#include "testing/service/service_pipe.h"
#include "testing/ui/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
namespace scm = norvale::platform::scm;
using norvale::testing::ChildProgram;
using norvale::testing::service::Locked;
using norvale::testing::service::PipeCall;
using norvale::testing::StagedProgram;
using norvale::testing::WaitUntil;
using norvale::testing::XvfbServer;

constexpr uid_t kNobody = 65534;

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE_ROOT("installs a service: needs root");
    NORVALE_REQUIRE(norvale::testing::XvfbInstalled(), "Xvfb is not installed");
    char tmpl[] = "/tmp/norvale-ui-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    root_ = dir_ + "/root";
    const fs::path service_dir = fs::path(root_) / "Program Files" / "Norvale" / "service";
    fs::create_directories(service_dir);
    ::chmod(root_.c_str(), 0755);
    program_ = (service_dir / "norvale-service").string();
    fs::copy_file(NORVALE_SERVICE_PROGRAM, program_);
    fs::copy_file(NORVALE_SCM_PROGRAM, (service_dir / "norvale-scm").string());
    run_ = dir_ + "/run";
    fs::create_directory(run_);
    ASSERT_EQ(::chown(run_.c_str(), kNobody, kNobody), 0);
    ::chmod(run_.c_str(), 0700);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    Verb("--uninstall");
    EXPECT_TRUE(WaitUntil([&] { return !Locked(root_ + "/scm/manager.lock"); }));
    fs::remove_all(dir_);
  }

  int Verb(const std::string& verb) {
    return Shell("env -i PATH=/usr/bin:/bin NORVALE_PLATFORM_ROOT='" + root_ + "' '" + program_ + "' " + verb +
                 " >/dev/null 2>&1");
  }
  scm::ServiceStatus Status() {
    auto m = scm::ServiceManager::Connect(root_, scm::kManagerConnect);
    if (!m.ok()) return {};
    auto s = m->OpenService("NorvaleService", scm::kServiceQueryStatus);
    if (!s.ok()) return {};
    return s->QueryStatus().value_or(scm::ServiceStatus{});
  }
  bool StartOrStop(bool start) {
    auto m = scm::ServiceManager::Connect(root_, scm::kManagerConnect);
    if (!m.ok()) return false;
    auto s = m->OpenService("NorvaleService", scm::kServiceStart | scm::kServiceStop | scm::kServiceQueryStatus);
    if (!s.ok()) return false;
    if (start) return s->Start().ok();
    return s->Control(scm::kControlStop).ok();
  }

  std::string dir_;
  std::string root_;
  std::string run_;
  std::string program_;
};

TEST_F(UiServiceTest, RequestsFromTheScreensReachTheService) {
  ASSERT_EQ(Verb("--install"), 0);
  ASSERT_TRUE(StartOrStop(true));
  ASSERT_TRUE(WaitUntil([&] { return Status().state == scm::kStateRunning; }));
  // The service reports running before its pipe is up. A first request that
  // finds no pipe would spend the program's one start per 15 s, and the start
  // after the stop below would then not be tried.
  ASSERT_TRUE(WaitUntil([&] { return !PipeCall(root_, "status").empty(); }));

  // The program and the folder the build puts beside it, where uid 65534 can
  // reach them wherever the build tree is.
  const StagedProgram program(NORVALE_UI_PROGRAM, {(fs::path(NORVALE_UI_PROGRAM).parent_path() / "data").string()});
  ASSERT_TRUE(program.ok()) << program.error();
  XvfbServer x(1024, 768);
  ASSERT_TRUE(x.ok());
  ChildProgram ui(program.path(),
                  {"DISPLAY=" + x.name(), "XDG_RUNTIME_DIR=" + run_, "NORVALE_PLATFORM_ROOT=" + root_,
                   "PATH=/usr/bin:/bin"},
                  kNobody);
  const auto window = x.ShownWindow("Norvale.MainWindow.v1");
  ASSERT_NE(window, 0u);

  ASSERT_TRUE(ui.WriteLine(R"({"version":1,"id":"e2e-1","method":"status","params":{}})"));
  const auto first = ui.ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("{", 0), 0u) << *first;
  EXPECT_NE(first->find("\"id\":\"e2e-1\""), std::string::npos) << *first;
  EXPECT_NE(first->find("\"result\":"), std::string::npos) << *first;

  // Stopped: the next request starts it again and is answered.
  ASSERT_TRUE(StartOrStop(false));
  ASSERT_TRUE(WaitUntil([&] { return Status().state == scm::kStateStopped; }));
  ASSERT_TRUE(ui.WriteLine(R"({"version":1,"id":"e2e-2","method":"status","params":{}})"));
  const auto second = ui.ReadLine();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("\"id\":\"e2e-2\""), std::string::npos) << *second;
  EXPECT_EQ(Status().state, scm::kStateRunning);

  ASSERT_TRUE(ui.WriteLine(""));
  EXPECT_EQ(ui.ReadLine(), "error invalid_request: Invalid service request");

  x.SendClose(window);
  EXPECT_EQ(ui.Wait(), 0);
}

}  // namespace
