// The supervisor as a real process on a fresh platform root: started on demand,
// starting and stopping a real service program, restarting it after it is
// killed, refusing an unprivileged caller what its access list refuses, and
// leaving once no service is registered.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/scm/access.h"
#include "platform/scm/client.h"
#include "platform/scm/paths.h"

namespace norvale::platform::scm {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 20 ms for at most `limit`: the way to wait for another process.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Probes the supervisor's lock file by trying to take the same lock without waiting: a refusal
// means a live process holds it. A missing lock file reads as not running. If the probe does get
// the lock, closing the descriptor gives it back, so asking leaves nothing locked.
bool SupervisorRunning(const std::string& root) {
  int fd = ::open(ManagerLock(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/norvale-scm-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // an unprivileged caller must reach the socket
  }
  ~SupervisorTest() override {
    // Leave nothing behind: the service deleted, the supervisor gone.
    if (auto m = ServiceManager::Connect(root_, kManagerAllAccess); m.ok()) {
      // A test may have installed nothing, so a failed open just skips the cleanup.
      if (auto s = m->OpenService("TestService", kServiceAllAccess); s.ok()) {
        (void)s->Control(kControlStop);
        // A stop control only asks; the wait lets the service process end before its registration
        // is deleted.
        PollUntil([&] { return s->QueryStatus().ok() && s->QueryStatus()->state == kStateStopped; });
        (void)s->Delete();
      }
    }
    // The supervisor leaves once no service is registered, so the deletion above is what lets this
    // wait succeed. It comes before the folder is removed because the supervisor works on files
    // under that root.
    EXPECT_TRUE(PollUntil([&] { return !SupervisorRunning(root_); }));
    std::filesystem::remove_all(root_);
  }

  // Registers the test service through a manager connection of its own and returns a handle with
  // full rights. The setters return an error that converts to true on failure, so EXPECT_FALSE
  // means the call worked.
  ServiceHandle Install(FailureActions actions = {}) {
    auto manager = ServiceManager::Connect(root_, kManagerAllAccess);
    EXPECT_TRUE(manager.ok()) << manager.error().text();
    ServiceConfig config{.start_type = kStartAuto, .binary_path = "\"" NORVALE_SCM_TEST_SERVICE "\"",
                         .dependencies = {"BFE"}, .display_name = "Test"};
    auto service = manager->CreateService("TestService", config, kServiceAllAccess);
    EXPECT_TRUE(service.ok()) << service.error().text();
    EXPECT_FALSE(service->SetFailureActions(actions));
    EXPECT_FALSE(service->SetFailureActionsFlag(true));
    return *service;
  }

  // A failed query yields 0 instead of ending the test, so the polling loops simply try again.
  std::uint32_t State(const ServiceHandle& s) {
    auto st = s.QueryStatus();
    return st.ok() ? st->state : 0;
  }

  std::string root_;
};

TEST_F(SupervisorTest, StartsStopsAndRestartsAKilledService) {
  EXPECT_FALSE(SupervisorRunning(root_));
  // The connection made inside Install is what starts the supervisor, hence the opposite
  // expectations before and after this line.
  ServiceHandle service = Install({.reset_period_s = 86400, .actions = {{kActionRestart, 0}}});
  EXPECT_TRUE(SupervisorRunning(root_));
  ASSERT_FALSE(service.Start());
  ASSERT_TRUE(PollUntil([&] { return State(service) == kStateRunning; }));
  const std::int64_t first = service.QueryStatus()->process_id;
  ASSERT_GT(first, 0);

  ::kill(static_cast<pid_t>(first), SIGKILL);
  // Being in the running state is not enough: until the supervisor notices the kill, the status
  // can still describe the dead process. A different process id proves the restart.
  ASSERT_TRUE(PollUntil([&] {
    auto st = service.QueryStatus();
    return st.ok() && st->state == kStateRunning && st->process_id != first;
  }));

  ASSERT_FALSE(service.Control(kControlStop).error());
  ASSERT_TRUE(PollUntil([&] { return State(service) == kStateStopped; }));
  const ServiceStatus stopped = *service.QueryStatus();
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.process_id, 0);
}

TEST_F(SupervisorTest, AnUnprivilegedCallerMayStartAndQueryOnly) {
  ServiceHandle service = Install();
  auto sd = *service.QuerySecurity();
  // The start right is merged into the existing list, so the other entries stay. The child's Start
  // below depends on this grant.
  sd.dacl = MergeGrant(*sd.dacl, kSidInteractive, kServiceStart);
  ASSERT_FALSE(service.SetDacl(sd));

  // Privileges are dropped in a child so that the test process keeps the root rights its cleanup
  // needs. Each failing step there has its own exit code, 10 to 18, which the parent's comparison
  // then shows.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id has changed, the process may no longer change its
    // group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto m = ServiceManager::Connect(root_, kManagerConnect);
    if (!m.ok()) _exit(11);
    if (ServiceManager::Connect(root_, kManagerAllAccess).error().PlatformCode() != kErrorAccessDenied) _exit(12);
    auto s = m->OpenService("TestService", kServiceStart | kServiceQueryStatus);
    if (!s.ok()) _exit(13);
    if (s->Start()) _exit(14);
    if (!s->QueryStatus().ok()) _exit(15);
    if (s->Control(kControlStop).error().PlatformCode() != kErrorAccessDenied) _exit(16);
    if (s->Delete().PlatformCode() != kErrorAccessDenied) _exit(17);
    if (s->ChangeConfig({.start_type = kStartDisabled}).PlatformCode() != kErrorAccessDenied) _exit(18);
    // _exit skips destructors, so the child does not run the fixture's cleanup on the parent's
    // service and folder.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's handle confirms that the child's start really took effect.
  EXPECT_TRUE(PollUntil([&] { return State(service) == kStateRunning; }));
}

// With no supervisor running yet, an unprivileged connection must fail as unavailable and must not
// bring one up.
TEST_F(SupervisorTest, NoManagerForAnUnprivilegedCaller) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto m = ServiceManager::Connect(root_, kManagerConnect);
    _exit(m.error().PlatformCode() == kErrorRpcServerUnavailable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(SupervisorRunning(root_));
}

}  // namespace
}  // namespace norvale::platform::scm
