/*
 * Runs the whole program routine over fakes, with the lock in a temporary folder and a sleep that
 * only records its durations. A test becomes the first instance by taking the mutex itself, which
 * sends `RunHost` down the second-instance path. Otherwise `RunHost` opens a window and blocks in
 * its loop until a close is posted from another thread.
 */
#include "ui/host/host_main.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/ui/fake_engine.h"
#include "testing/ui/fake_session_source.h"
#include "testing/ui/fake_window_system.h"
#include "ui/host/win32_window.h"

namespace norvale::ui {
namespace {

namespace pw = platform::window;
using namespace std::chrono_literals;
using norvale::testing::CallLog;
using norvale::testing::FakeEngineHost;
using norvale::testing::FakeScreens;
using norvale::testing::FakeSessionSource;
using norvale::testing::FakeWindowSystem;

class HostMainTest : public ::testing::Test {
 protected:
  explicit HostMainTest(FakeEngineHost::Options engine = {})
      : windows_(log_), engines_(log_, windows_, screens_, engine), sessions_(log_) {
    // `mkdtemp` writes the chosen name over the X characters, so the template has to be a writable
    // array. A fresh folder for each test keeps the lock that `RunHost` holds until the process
    // ends from making later tests look like second instances.
    char tmpl[] = "/tmp/norvale-uihost-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~HostMainTest() override { std::filesystem::remove_all(dir_); }

  HostEnvironment Env() {
    return HostEnvironment{
        .windows = windows_,
        .engines = engines_,
        .sessions = sessions_,
        .instance = {.runtime_dir = dir_, .session_id = "7", .uid = ::getuid()},
        .program_dir = "/opt/norvale",
        .arguments = {"--a"},
        .service_call = [](const std::string&) { return std::string(); },
        .sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); },
    };
  }
  int Count(const std::string& entry) const {
    const auto e = log_.Entries();
    return static_cast<int>(std::count(e.begin(), e.end(), entry));
  }

  CallLog log_;
  FakeScreens screens_;
  FakeWindowSystem windows_;
  FakeEngineHost engines_;
  FakeSessionSource sessions_;
  std::string dir_;
  std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(HostMainTest, SecondInstanceRestoresAndRaisesTheFirstWindow) {
  HostEnvironment env = Env();
  // Stays alive through the test, so `RunHost` finds the mutex taken.
  InstanceMutex first = CreateInstanceMutex(env.instance);
  ASSERT_FALSE(first.second());
  const pw::WindowHandle other = windows_.AddForeignWindow(kWindowClass, /*iconic=*/true);
  EXPECT_EQ(RunHost(env), 0);
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{
                                "FindWindow Norvale.MainWindow.v1",
                                fmt::format("ShowWindow {:#x} restore", other),
                                fmt::format("SetForegroundWindow {:#x}", other),
                            }));
  EXPECT_EQ(windows_.ForegroundWindow(), other);
  // The window is there on the first try, so no pause is needed.
  EXPECT_TRUE(slept_.empty());
}

TEST_F(HostMainTest, SecondInstanceGivesUpAfterTwentyTries) {
  HostEnvironment env = Env();
  InstanceMutex first = CreateInstanceMutex(env.instance);
  EXPECT_EQ(RunHost(env), 0);
  EXPECT_EQ(Count("FindWindow Norvale.MainWindow.v1"), 20);
  // There is a pause after each failed try, the last included, which makes 20 and not 19.
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>(20, 100ms));
  // The second instance never starts to build a window of its own.
  EXPECT_EQ(Count("RegisterClass Norvale.MainWindow.v1"), 0);
}

TEST_F(HostMainTest, FirstInstanceRunsUntilTheWindowCloses) {
  HostEnvironment env = Env();
  // The user closes the window from another thread's point of view: a post.
  std::thread closer([&] {
    // `RunHost` keeps the test thread busy in its loop, so the close has to come from here. The
    // post fails until a window with this handle exists, hence the retries.
    for (pw::WindowHandle w = 0x101; !windows_.PostMessage(w, pw::kWmClose, 0, 0);) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(RunHost(env), 0);
  closer.join();
  EXPECT_EQ(engines_.last_project().assets_folder, "/opt/norvale/data");
  EXPECT_EQ(engines_.last_project().entrypoint_arguments, (std::vector<std::string>{"--a"}));
  EXPECT_EQ(Count("PostQuitMessage 0"), 1);
  // The class goes with the window object, so this last entry shows that the window was destroyed
  // before `RunHost` returned.
  EXPECT_EQ(log_.Entries().back(), "UnregisterClass Norvale.MainWindow.v1");
  EXPECT_EQ(Win32Window::LiveWindowCount(), 0);
  // The lock is held: a second run is a second instance.
  log_.Clear();
  // `RunHost` keeps the mutex in a static, so it outlives the first call even within one process.
  EXPECT_EQ(RunHost(env), 0);
  EXPECT_EQ(Count("FindWindow Norvale.MainWindow.v1"), 20);
}

class HostMainNoEngineTest : public HostMainTest {
 protected:
  HostMainNoEngineTest() : HostMainTest({.starts = false}) {}
};

// The instance check passes here; the 1 comes from the engine that does not start. No window or
// class may be left behind.
TEST_F(HostMainNoEngineTest, ExitsOneWhenTheWindowCannotOpen) {
  HostEnvironment env = Env();
  EXPECT_EQ(RunHost(env), 1);
  EXPECT_EQ(Win32Window::LiveWindowCount(), 0);
  EXPECT_FALSE(Win32Window::ClassRegistered());
}

}  // namespace
}  // namespace norvale::ui
