// The program under a private Xvfb: placement from the root's work area and
// Xft.dpi, the window's class, title and hints, one instance per session, a
// second and a third instance bringing the first forward, closing, exit codes,
// and the view drawn inside the window only. Skipped without Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/runner/prerequisite.h"
#include "testing/ui/service_pipe_fixture.h"
#include "testing/ui/xvfb_server.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvale::testing::ChildProgram;
using norvale::testing::WaitUntil;
using norvale::testing::XvfbServer;

constexpr const char* kClass = "Norvale.MainWindow.v1";
constexpr unsigned long kViewPixel = 0x2E7D5B;

class X11HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE(norvale::testing::XvfbInstalled(), "Xvfb is not installed");
    char tmpl[] = "/tmp/norvale-x11-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/run");
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
    fs::create_directory(dir_ + "/root");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::vector<std::string> Env(const XvfbServer& x) const {
    return {"DISPLAY=" + x.name(), "XDG_RUNTIME_DIR=" + dir_ + "/run", "NORVALE_PLATFORM_ROOT=" + dir_ + "/root",
            "PATH=/usr/bin:/bin"};
  }
  std::string LockPath(const XvfbServer& x) const {
    return dir_ + "/run/Norvale.UI.v1.display-_" + x.name().substr(1) + ".lock";
  }
  bool LockFree(const XvfbServer& x) const {
    const int fd = ::open(LockPath(x).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::string dir_;
};

struct PlacementCase {
  const char* name;
  int screen_width, screen_height;
  long work_width, work_height;  // 0: no _NET_WORKAREA
  std::string resources;
  int x, y, width, height, min_width, min_height;
};

TEST_F(X11HostTest, PlacesTheWindowByWorkAreaAndDpiAndDrawsInsideItOnly) {
  const PlacementCase cases[] = {
      {"work area 1024x700", 1280, 1024, 1024, 700, "", 10, 10, 1014, 690, 480, 600},
      {"Xft.dpi 144 on 1920x1200", 1920, 1200, 0, 0, "Xft.dpi:\t144\n", 15, 15, 1650, 1080, 720, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XvfbServer x(c.screen_width, c.screen_height);
    ASSERT_TRUE(x.ok());
    Display* d = x.display();
    if (c.work_width != 0) x.SetWorkArea(c.work_width, c.work_height);
    if (!c.resources.empty()) x.SetResources(c.resources);
    ChildProgram program(NORVALE_UI_PROGRAM, Env(x));
    const Window w = x.ShownWindow(kClass);
    ASSERT_NE(w, 0u);
    XWindowAttributes a{};
    ASSERT_NE(XGetWindowAttributes(d, w, &a), 0);
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.y, c.y);
    EXPECT_EQ(a.width, c.width);
    EXPECT_EQ(a.height, c.height);
    char* title = nullptr;
    ASSERT_NE(XFetchName(d, w, &title), 0);
    EXPECT_STREQ(title, "Norvale");
    XFree(title);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(d, w, &hints, &supplied), 0);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, c.min_width);
    EXPECT_EQ(hints.min_height, c.min_height);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* variant = nullptr;
    XGetWindowProperty(d, w, XInternAtom(d, "_GTK_THEME_VARIANT", False), 0, 16, False, AnyPropertyType, &type,
                       &format, &count, &after, &variant);
    ASSERT_NE(variant, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(variant), count), "dark");
    XFree(variant);

    // The view fills the client area with its colour; the screen beside it
    // keeps the root's.
    EXPECT_TRUE(WaitUntil([&] {
      XImage* inside = XGetImage(d, x.root(), c.x + c.width / 2, c.y + c.height / 2, 1, 1, AllPlanes, ZPixmap);
      const bool drawn = inside != nullptr && XGetPixel(inside, 0, 0) == kViewPixel;
      if (inside != nullptr) XDestroyImage(inside);
      return drawn;
    }));
    for (const auto& [px, py] : {std::pair{c.x + c.width + 2, c.y + 5}, std::pair{c.x + 5, c.y + c.height + 2},
                                 std::pair{c.x - 2, c.y - 2}}) {
      XImage* outside = XGetImage(d, x.root(), px, py, 1, 1, AllPlanes, ZPixmap);
      ASSERT_NE(outside, nullptr);
      EXPECT_NE(XGetPixel(outside, 0, 0), kViewPixel) << px << "," << py;
      XDestroyImage(outside);
    }
    if (c.work_width != 0 && std::system("command -v xwd >/dev/null && command -v xwdtopnm >/dev/null") == 0) {
      const std::string png = (fs::current_path() / "ui_x11_test_screenshot.png").string();
      const std::string command =
          "xwd -root -silent -display " + x.name() + " | xwdtopnm 2>/dev/null | pnmtopng > '" + png + "' 2>/dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0);
      EXPECT_GT(fs::file_size(png), 0u);
    }

    x.SendClose(w);
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_TRUE(LockFree(x));
  }
}

TEST_F(X11HostTest, LaterInstancesBringTheFirstForwardAndLeave) {
  XvfbServer x(1280, 1024);
  ASSERT_TRUE(x.ok());
  ChildProgram first(NORVALE_UI_PROGRAM, Env(x));
  const Window w = x.ShownWindow(kClass);
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(LockFree(x));

  // Another window takes the focus; a second instance gives it back.
  x.Focus(x.MapOwnWindow());
  ASSERT_FALSE(x.FocusWithin(w));
  {
    ChildProgram second(NORVALE_UI_PROGRAM, Env(x));
    EXPECT_EQ(second.Wait(), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return x.FocusWithin(w); }));
  EXPECT_EQ(x.WindowsOfClass(kClass).size(), 1u);

  x.Iconify(w);
  {
    ChildProgram third(NORVALE_UI_PROGRAM, Env(x));
    EXPECT_EQ(third.Wait(), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return x.Viewable(w); }));
  EXPECT_EQ(x.WindowsOfClass(kClass).size(), 1u);

  // Resized from outside: the view follows the client area.
  XResizeWindow(x.display(), w, 800, 650);
  XSync(x.display(), False);
  EXPECT_TRUE(WaitUntil([&] {
    const auto children = x.Children(w);
    XWindowAttributes a{};
    return children.size() == 1 && XGetWindowAttributes(x.display(), children[0], &a) != 0 && a.width == 800 &&
           a.height == 650;
  }));

  x.SendClose(w);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_TRUE(LockFree(x));
}

TEST_F(X11HostTest, ExitCodesWithoutAWindow) {
  XvfbServer x(1024, 768);
  ASSERT_TRUE(x.ok());
  {
    // No display: the window cannot be created.
    ChildProgram no_display(NORVALE_UI_PROGRAM, {"DISPLAY=:65000", "XDG_RUNTIME_DIR=" + dir_ + "/run"});
    EXPECT_EQ(no_display.Wait(), 1);
  }
  {
    // The lock is held but no window ever shows: the activation gives up.
    const int fd = ::open(LockPath(x).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ChildProgram second(NORVALE_UI_PROGRAM, Env(x));
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_TRUE(x.WindowsOfClass(kClass).empty());
    ::close(fd);
  }
  {
    // A copy of the program without the folder "data" beside it.
    const std::string copy = dir_ + "/bare/norvale";
    fs::create_directory(dir_ + "/bare");
    fs::copy_file(NORVALE_UI_PROGRAM, copy);
    ChildProgram bare(copy, Env(x));
    EXPECT_EQ(bare.Wait(), 1);
    EXPECT_TRUE(x.WindowsOfClass(kClass).empty());
    EXPECT_TRUE(LockFree(x));
  }
}

TEST_F(X11HostTest, TwoDisplaysSideBySide) {
  XvfbServer a(1024, 768);
  XvfbServer b(1024, 768);
  ASSERT_TRUE(a.ok() && b.ok());
  ChildProgram on_a(NORVALE_UI_PROGRAM, Env(a));
  ChildProgram on_b(NORVALE_UI_PROGRAM, Env(b));
  const Window wa = a.ShownWindow(kClass);
  const Window wb = b.ShownWindow(kClass);
  ASSERT_NE(wa, 0u);
  ASSERT_NE(wb, 0u);
  a.SendClose(wa);
  b.SendClose(wb);
  EXPECT_EQ(on_a.Wait(), 0);
  EXPECT_EQ(on_b.Wait(), 0);
}

// The request's worker still waits for the pipe when the window closes: the
// program ends at once and cleanly (the sanitizers' exit checks included).
TEST_F(X11HostTest, ClosingWithAStalledRequestExitsCleanly) {
  XvfbServer x(1024, 768);
  ASSERT_TRUE(x.ok());
  norvale::testing::ServicePipeFixture pipe(dir_ + "/root", {.backlog = 0, .accept = false});
  ASSERT_TRUE(pipe.Listen().ok());
  // Fill the backlog: the next connect waits.
  const std::string path = dir_ + "/root/pipe/Norvale.Service.v1";
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool queued = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    fillers.push_back(fd);
    if (!queued) break;
  }
  ChildProgram program(NORVALE_UI_PROGRAM, Env(x));
  const Window w = x.ShownWindow(kClass);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(program.WriteLine("status"));
  std::this_thread::sleep_for(200ms);  // lets the worker reach the pipe; nothing is timed
  x.SendClose(w);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(program.ReadLine(), std::nullopt);  // the request was still waiting
  for (int fd : fillers) ::close(fd);
}

}  // namespace
