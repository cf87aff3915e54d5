/*
 * Runs the real window over a fake window system, engine and session source that write to one
 * shared log. Comparing that log as a whole checks the order of steps across all of them and also
 * catches extra or missing calls. `Open` creates the window; the tests then feed it messages,
 * either straight through `Send` or by way of the queue with `GetMessage` and `DispatchMessage`.
 * Derived fixtures change the monitors or make the engine fail.
 */
#include "ui/host/flutter_window.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/ui/fake_engine.h"
#include "testing/ui/fake_session_source.h"
#include "testing/ui/fake_window_system.h"

namespace norvale::ui {
namespace {

namespace pw = platform::window;
using platform::codec::EncodableValue;
using norvale::testing::CallLog;
using norvale::testing::FakeEngineHost;
using norvale::testing::FakeMonitor;
using norvale::testing::FakeScreens;
using norvale::testing::FakeSessionSource;
using norvale::testing::FakeWindowSystem;

std::string Hex(pw::WindowHandle w) { return fmt::format("{:#x}", w); }

// Members are built in declaration order: the log comes first because the fakes write to it, and
// the window last because it uses them.
class FlutterWindowTest : public ::testing::Test {
 protected:
  explicit FlutterWindowTest(std::vector<FakeMonitor> monitors = {FakeMonitor{}}, FakeEngineHost::Options engine = {})
      : windows_(log_, std::move(monitors)), engines_(log_, windows_, screens_, engine), sessions_(log_) {}
  // The window goes first so that the count of live windows and the class registration can be
  // checked after it. Both are static in Win32Window, so anything left over would leak into later
  // tests.
  ~FlutterWindowTest() override {
    window_.reset();
    EXPECT_EQ(Win32Window::LiveWindowCount(), 0);
    EXPECT_FALSE(Win32Window::ClassRegistered());
    EXPECT_TRUE(screens_.Violations().empty()) << screens_.Violations()[0];
  }

  // On failure `window_` is kept, which lets a test look at a window that was only partly set up.
  bool Open() {
    window_ = std::make_unique<FlutterWindow>(
        windows_, FlutterWindowServices{.engines = engines_, .sessions = sessions_,
                                        .service_call = [](const std::string& t) { return "re:" + t; }},
        pw::EngineProject{.assets_folder = "data", .entrypoint_arguments = {"--x"}});
    const bool ok = window_->OpenWindow("Norvale", kWindowOrigin, kWindowSize);
    if (ok) window_->SetQuitWhenClosed(true);
    return ok;
  }

  bool Logged(const std::string& entry) const {
    const auto e = log_.Entries();
    return std::find(e.begin(), e.end(), entry) != e.end();
  }

  CallLog log_;
  FakeScreens screens_;
  FakeWindowSystem windows_;
  FakeEngineHost engines_;
  FakeSessionSource sessions_;
  std::unique_ptr<FlutterWindow> window_;
};

TEST_F(FlutterWindowTest, CreatesEngineChannelsAndContentInOrder) {
  ASSERT_TRUE(Open());
  const std::string w = Hex(window_->NativeHandle());
  const std::string v = Hex(engines_.view());
  // The sizes are unscaled on the default monitor, and the view fills the client area from 0,0.
  // Session registration comes before the query, and the frame callback before the forced redraw.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{
                                "RegisterClass Norvale.MainWindow.v1",
                                "CreateWindow Norvale.MainWindow.v1 \"Norvale\" 10 10 1100x720",
                                "SetDarkTitleBar " + w,
                                "CreateViewController 1100x720 data",
                                "RegisterPlugin ConnectivityPlusWindowsPlugin",
                                "RegisterPlugin FirebaseCorePluginCApi",
                                "SetMessageHandler norvale/windows_service",
                                "WTSRegisterSessionNotification " + w,
                                "WTSQuerySessionInformation",
                                "SetMessageHandler norvale/windows_session",
                                "SetParent " + v + " " + w,
                                "MoveWindow " + v + " 0 0 1100x720 repaint",
                                "SetFocus " + v,
                                "SetNextFrameCallback",
                                "ForceRedraw",
                            }));
  EXPECT_EQ(engines_.last_project().entrypoint_arguments, (std::vector<std::string>{"--x"}));
  // Hidden until the engine draws.
  EXPECT_FALSE(windows_.Visible(window_->NativeHandle()));
  // Drawing runs the callback set in `HandleCreate`, which reveals the window.
  engines_.DrawFrame();
  EXPECT_TRUE(windows_.Visible(window_->NativeHandle()));
  EXPECT_TRUE(Logged("ShowWindow " + w + " normal"));
}

TEST_F(FlutterWindowTest, NeverShownWithoutAFrame) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(windows_.PumpPending());
  EXPECT_FALSE(windows_.Visible(window_->NativeHandle()));
  // `rfind` from position 0 matches only at the start of an entry, so a show command of any kind
  // for any window would fail here.
  for (const auto& e : log_.Entries()) EXPECT_EQ(e.rfind("ShowWindow", 0), std::string::npos) << e;
}

// The close is posted and dispatched as the message loop would do it, so the whole chain from
// kWmClose to the quit message runs.
TEST_F(FlutterWindowTest, ClosingTearsDownInOrderAndQuits) {
  ASSERT_TRUE(Open());
  const std::string w = Hex(window_->NativeHandle());
  // Drops the entries from opening, so the comparison below starts at the close.
  log_.Clear();
  ASSERT_TRUE(windows_.PostMessage(window_->NativeHandle(), pw::kWmClose, 0, 0));
  pw::Message m;
  ASSERT_TRUE(windows_.GetMessage(m));
  windows_.DispatchMessage(m);
  EXPECT_FALSE(windows_.GetMessage(m));  // the quit message
  // The hook sees kWmClose as 0x10 and kWmDestroy as 0x2. The session is unregistered before the
  // second, since an engine that handled the message would end `HandleMessage` there. Both
  // handlers are removed while the engine still runs.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{
                                "engine hook 0x10",
                                "DestroyWindow " + w,
                                "WTSUnRegisterSessionNotification " + w,
                                "engine hook 0x2",
                                "RemoveMessageHandler norvale/windows_service",
                                "RemoveMessageHandler norvale/windows_session",
                                "engine stopped",
                                "PostQuitMessage 0",
                            }));
  EXPECT_TRUE(Win32Window::ClassRegistered());  // the window object still lives
  log_.Clear();
  // The channels and the engine went with the native window, so the destructor has only the window
  // class left to give up.
  window_.reset();
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"UnregisterClass Norvale.MainWindow.v1"}));
}

TEST_F(FlutterWindowTest, DeliversServiceRepliesAndSessionChanges) {
  sessions_.answer = pw::SessionInfo{.level = 1, .session_flags = 0};  // locked at start
  ASSERT_TRUE(Open());
  // The first answer comes from the session query made while opening, before any session message
  // has arrived.
  EXPECT_EQ(screens_.AnswerOf(screens_.Call(kSessionChannel, "isAway", EncodableValue()))->value, EncodableValue(true));
  const int call = screens_.Call(kServiceChannel, "request", "{}");
  pw::Message m;
  ASSERT_TRUE(windows_.GetMessage(m));  // the worker's post
  EXPECT_EQ(m.message, kServiceResponseMessage);
  // Dispatching takes the reply through `HandleMessage` to the bridge, the way the running program
  // does it.
  windows_.DispatchMessage(m);
  EXPECT_EQ(screens_.AnswerOf(call)->value, EncodableValue("re:{}"));

  windows_.Send(window_->NativeHandle(), pw::kWmWtsSessionChange, 8);  // unlock
  const auto away = screens_.Invocations(kSessionChannel);
  // One invocation in all: the state at the start was given only when asked for, while the unlock
  // was pushed to the screens.
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].arguments, EncodableValue(false));

  // Focus is worked out when asked, by comparing the foreground window with this one, so the
  // answer changes without a message to the channel.
  EXPECT_EQ(screens_.AnswerOf(screens_.Call(kSessionChannel, "isFocused", EncodableValue()))->value,
            EncodableValue(false));
  windows_.SetForeground(window_->NativeHandle());
  EXPECT_EQ(screens_.AnswerOf(screens_.Call(kSessionChannel, "isFocused", EncodableValue()))->value,
            EncodableValue(true));
  windows_.Send(window_->NativeHandle(), pw::kWmFontChange);
  // Reached only because the engine left the message unhandled; a handled one returns before the
  // fonts are reloaded.
  EXPECT_TRUE(Logged("ReloadSystemFonts"));
}

TEST_F(FlutterWindowTest, SizeLimitsAndDpiChanges) {
  ASSERT_TRUE(Open());
  pw::MinMaxInfo info;
  // The message carries a pointer to `info`, and the window writes its limits there.
  windows_.Send(window_->NativeHandle(), pw::kWmGetMinMaxInfo, 0, reinterpret_cast<std::intptr_t>(&info));
  EXPECT_EQ(info.min_track_width, 480);
  EXPECT_EQ(info.min_track_height, 600);
  // The rectangle is given by its edges: 1670 - 20 = 1650 wide and 1110 - 30 = 1080 high. The
  // position and size are taken as suggested, with no further scaling.
  pw::WindowRect suggested{20, 30, 1670, 1110};
  windows_.Send(window_->NativeHandle(), pw::kWmDpiChanged, 0, reinterpret_cast<std::intptr_t>(&suggested));
  EXPECT_TRUE(Logged("SetWindowPos " + Hex(window_->NativeHandle()) + " 20 30 1650x1080"));
}

// Two monitors side by side: a small one whose work area ends at 700, above its bottom edge of
// 768, and one at 168 DPI that begins at x = 1024 and reports no work area.
class FlutterWindowMonitorTest : public FlutterWindowTest {
 protected:
  FlutterWindowMonitorTest()
      : FlutterWindowTest({FakeMonitor{.bounds = {0, 0, 1024, 768}, .work_area = pw::WindowRect{0, 0, 1024, 700}},
                           FakeMonitor{.bounds = {1024, 0, 4864, 2160}, .work_area = std::nullopt, .dpi = 168}}) {}
};

TEST_F(FlutterWindowMonitorTest, ClampsToTheWorkAreaAndScalesTheMinimum) {
  ASSERT_TRUE(Open());
  // The window opens at 10,10 on the first monitor, so 1100x720 is cut to 1024 - 10 = 1014 by 700
  // - 10 = 690.
  EXPECT_TRUE(Logged("CreateWindow Norvale.MainWindow.v1 \"Norvale\" 10 10 1014x690"));
  // Moved to the 168 DPI monitor, the minimum grows.
  windows_.SetWindowPos(window_->NativeHandle(), {1100, 0, 2800, 1200});
  pw::MinMaxInfo info;
  windows_.Send(window_->NativeHandle(), pw::kWmGetMinMaxInfo, 0, reinterpret_cast<std::intptr_t>(&info));
  // 168 / 96 is 1.75, so 480 becomes 840 and 600 becomes 1050. The limit follows the monitor the
  // window is on now, not the one it opened on.
  EXPECT_EQ(info.min_track_width, 840);
  EXPECT_EQ(info.min_track_height, 1050);
}

// The engine starts but has no view, so `HandleCreate` gives up before it makes the bridge.
class FlutterWindowNoViewTest : public FlutterWindowTest {
 protected:
  FlutterWindowNoViewTest() : FlutterWindowTest({FakeMonitor{}}, {.starts = true, .has_view = false}) {}
};

TEST_F(FlutterWindowNoViewTest, FailsAndIgnoresServiceMessagesWithoutABridge) {
  EXPECT_FALSE(Open());
  // The native window outlives the failed setup and can still receive messages.
  ASSERT_NE(window_->NativeHandle(), 0u);
  log_.Clear();
  EXPECT_EQ(windows_.Send(window_->NativeHandle(), kServiceResponseMessage), 0);
  // With no bridge to take it, the reply message, 0x8075, goes on to the engine's hook and then to
  // the base window, which returns 0.
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"engine hook 0x8075"}));
}

class FlutterWindowNoEngineTest : public FlutterWindowTest {
 protected:
  FlutterWindowNoEngineTest() : FlutterWindowTest({FakeMonitor{}}, {.starts = false}) {}
};

TEST_F(FlutterWindowNoEngineTest, FailsWhenTheEngineDoesNotStart) { EXPECT_FALSE(Open()); }

// The failure comes before any engine work, so no view controller may be asked for.
TEST_F(FlutterWindowTest, FailsWhenTheWindowCannotBeCreated) {
  windows_.FailCreate(true);
  EXPECT_FALSE(Open());
  EXPECT_FALSE(Logged("CreateViewController 1100x720 data"));
}

// Uses the base window directly, with no engine. The class is shared, so closing the first window
// must leave it registered for the second.
TEST_F(FlutterWindowTest, ClassGoesWithTheLastWindowObject) {
  auto a = std::make_unique<Win32Window>(windows_);
  auto b = std::make_unique<Win32Window>(windows_);
  ASSERT_TRUE(a->OpenWindow("a", kWindowOrigin, kWindowSize));
  ASSERT_TRUE(b->OpenWindow("b", kWindowOrigin, kWindowSize));
  a.reset();
  EXPECT_TRUE(Win32Window::ClassRegistered());
  EXPECT_FALSE(Logged("UnregisterClass Norvale.MainWindow.v1"));
  b.reset();
  EXPECT_FALSE(Win32Window::ClassRegistered());
  EXPECT_TRUE(Logged("UnregisterClass Norvale.MainWindow.v1"));
}

}  // namespace
}  // namespace norvale::ui
