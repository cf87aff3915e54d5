// The bridge against the real service on a fresh platform root: installed by
// root and stopped, a bridge running as an ordinary user (uid 65534) starts it
// through the manager on its first request and gets the service's answer; a
// later request starts nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/scm/client.h"
#include "testing/runner/prerequisite.h"
#include "testing/runner/prerequisite.h"
#include "testing/service/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace scm = norvale::platform::scm;

using norvale::testing::service::Locked;
using norvale::testing::service::PollUntil;

// The test works from outside, running copies of the service program and the bridge probe as shell
// commands and keeping their exit status and output. Installation comes first, since the probe's
// requests need a registered service to start. Between commands the fixture asks the service
// manager directly for state and process id, which shows whether a request started anything.
struct Ran {
  int status = -1;
  std::string out;
};

// The status is the raw value from pclose, not an exit code: a program that exits with 3 gives
// 768. Zero still means success, and -1 means the shell could not be opened.
Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = p ? ::pclose(p) : -1;
  return r;
}

class BridgeServiceTest : public ::testing::Test {
 protected:
  // mkdtemp makes the directory for its owner only; the chmod to 0755 lets the probe reach it
  // after it has dropped to uid 65534.
  BridgeServiceTest() {
    char tmpl[] = "/tmp/norvale-uie2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    const fs::path dir = fs::path(root_) / "Program Files" / "Norvale" / "service";
    fs::create_directories(dir);
    program_ = (dir / "norvale-service").string();
    fs::copy_file(NORVALE_SERVICE_PROGRAM, program_);
    fs::copy_file(NORVALE_SCM_PROGRAM, (dir / "norvale-scm").string());
  }
  // Uninstalling here also covers a test that stopped at a failed assertion. The tree is removed
  // only after waiting for the manager's lock to be released.
  ~BridgeServiceTest() override {
    Verb("--uninstall");
    EXPECT_TRUE(PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); }));
    fs::remove_all(root_);
  }

  Ran Verb(const std::string& verb) {
    return Shell("env -i PATH=/usr/bin:/bin NORVALE_PLATFORM_ROOT='" + root_ + "' '" + program_ + "' " + verb + " 2>&1");
  }
  // The bridge as uid 65534, one request per line.
  Ran Bridge(const std::string& lines) {
    // The shell's printf turns each backslash-n into a line end, so the text must hold no single
    // quote or percent sign. The pipeline's status is that of the probe, its last command.
    return Shell("printf '" + lines + "' | env -i PATH=/usr/bin:/bin '" NORVALE_BRIDGE_PROBE "' --uid 65534 '" + root_ +
                 "' 2>&1");
  }

  // A failure at any step yields a default status rather than an error.
  scm::ServiceStatus Status() {
    auto m = scm::ServiceManager::Connect(root_, scm::kManagerConnect);
    if (!m.ok()) return {};
    auto s = m->OpenService("NorvaleService", scm::kServiceQueryStatus);
    if (!s.ok()) return {};
    return s->QueryStatus().value_or(scm::ServiceStatus{});
  }

  std::string root_;
  std::string program_;
};

TEST_F(BridgeServiceTest, AnOrdinaryUserStartsTheServiceOnDemand) {
  NORVALE_REQUIRE_ROOT("installs a service: needs root");
  ASSERT_EQ(Verb("--install").status, 0);
  EXPECT_EQ(Status().state, scm::kStateStopped);

  const Ran first = Bridge("{\"version\":1,\"id\":\"e2e-1\",\"method\":\"status\",\"params\":{}}\\n");
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.rfind("{", 0), 0u) << first.out;
  EXPECT_NE(first.out.find("\"id\":\"e2e-1\""), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\"result\":"), std::string::npos) << first.out;
  // Standard error is merged into the output, so a single newline also rules out stray
  // diagnostics.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);
  const scm::ServiceStatus started = Status();
  ASSERT_EQ(started.state, scm::kStateRunning);

  // The extra line end sends an empty second request, whose error must follow the first answer.
  const Ran second = Bridge("{\"version\":1,\"id\":\"e2e-2\",\"method\":\"status\",\"params\":{}}\\n\\n");
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("\"id\":\"e2e-2\""), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("\nerror invalid_request: Invalid service request\n"), std::string::npos) << second.out;
  EXPECT_EQ(Status().process_id, started.process_id);  // the same run: nothing was started

  ASSERT_EQ(Verb("--uninstall").status, 0);
  // Signal 0 delivers nothing and only checks that the process exists, so a nonzero result means
  // it is gone.
  EXPECT_TRUE(PollUntil([&] { return ::kill(static_cast<pid_t>(started.process_id), 0) != 0; }));
  EXPECT_TRUE(PollUntil([&] { return !Locked(root_ + "/scm/manager.lock"); }));
}

}  // namespace
