// The window system the UI host is written against: window classes with a
// procedure, top-level and child windows named by ids, messages sent straight
// to a procedure or posted to the thread's queue, monitors with their DPI and
// work area, and the calls a second instance makes on the first's window. The
// X11 implementation serves the program; an in-process fake serves tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/window/message_poster.h"

namespace norvale::platform::window {

using MonitorHandle = std::uint64_t;

// Message numbers, as Windows numbers them.
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmActivate = 0x0006;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmFontChange = 0x001D;
inline constexpr std::uint32_t kWmGetMinMaxInfo = 0x0024;
inline constexpr std::uint32_t kWmNcCreate = 0x0081;
inline constexpr std::uint32_t kWmWtsSessionChange = 0x02B1;
inline constexpr std::uint32_t kWmDpiChanged = 0x02E0;
inline constexpr std::uint32_t kWmDwmColorizationColorChanged = 0x0320;
inline constexpr std::uint32_t kWmApp = 0x8000;

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const WindowRect&) const = default;
};

// WM_GETMINMAXINFO's lparam points at one.
struct MinMaxInfo {
  int min_track_width = 0;
  int min_track_height = 0;
};

struct Message {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

class WindowSystem;
using WindowProcedure = std::intptr_t (*)(WindowSystem& system, WindowHandle window, std::uint32_t message,
                                          std::uintptr_t wparam, std::intptr_t lparam);

enum class ShowCommand { kHide, kShowNormal, kRestore };

class WindowSystem : public MessagePoster {
 public:
  ~WindowSystem() override = default;

  virtual bool RegisterClass(const std::string& name, WindowProcedure procedure) = 0;
  virtual bool UnregisterClass(const std::string& name) = 0;
  // Creates a hidden top-level window; WM_NCCREATE (lparam = `param`) reaches
  // the procedure before this returns. 0 on failure.
  virtual WindowHandle CreateWindow(const std::string& class_name, const std::string& title, int x, int y, int width,
                                    int height, void* param) = 0;
  // WM_DESTROY reaches the procedure before this returns.
  virtual bool DestroyWindow(WindowHandle window) = 0;
  virtual void SetUserData(WindowHandle window, void* data) = 0;
  virtual void* UserData(WindowHandle window) = 0;
  virtual std::intptr_t DefWindowProc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                      std::intptr_t lparam) = 0;

  // True when the window was visible before.
  virtual bool ShowWindow(WindowHandle window, ShowCommand command) = 0;
  virtual void SetParent(WindowHandle child, WindowHandle parent) = 0;
  virtual void MoveWindow(WindowHandle window, const WindowRect& rect, bool repaint) = 0;
  virtual void SetWindowPos(WindowHandle window, const WindowRect& rect) = 0;
  virtual void SetFocus(WindowHandle window) = 0;
  virtual WindowRect ClientRect(WindowHandle window) = 0;
  virtual void SetDarkTitleBar(WindowHandle window) = 0;

  virtual MonitorHandle MonitorFromPoint(int x, int y) = 0;
  virtual MonitorHandle MonitorFromWindow(WindowHandle window) = 0;
  virtual int DpiForMonitor(MonitorHandle monitor) = 0;
  // The work area, or nothing when the monitor's information is unavailable.
  virtual std::optional<WindowRect> WorkArea(MonitorHandle monitor) = 0;

  virtual WindowHandle ForegroundWindow() = 0;

  // What a second instance does with the first's window: find it by class
  // (any title, any process of this session), see whether it is minimised,
  // restore it and bring it to the foreground.
  virtual WindowHandle FindWindow(const std::string& class_name) = 0;
  virtual bool IsIconic(WindowHandle window) = 0;
  virtual bool SetForegroundWindow(WindowHandle window) = 0;

  // The thread's message loop.
  virtual void PostQuitMessage(int code) = 0;
  // False once the quit message is taken.
  virtual bool GetMessage(Message& out) = 0;
  virtual std::intptr_t DispatchMessage(const Message& message) = 0;
};

}  // namespace norvale::platform::window
