// The top-level window's base: the window class "Norvale.MainWindow.v1" (made
// on first use, dropped with the last window object), DPI-scaled placement
// clamped to the work area, the minimum size, the dark title bar, a content
// child that fills the client area, and quitting the loop when the window is
// destroyed. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/window/window_system.h"
#include "ui/host/geometry.h"

namespace norvale::ui {

inline constexpr const char* kWindowClass = "Norvale.MainWindow.v1";

class Win32Window {
 public:
  explicit Win32Window(platform::window::WindowSystem& system);
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window, hidden, then runs HandleCreate.
  bool OpenWindow(const std::string& title, Point origin, Size size);
  // Shows the window; true when it was visible before.
  bool Reveal();
  void SetContent(platform::window::WindowHandle child);
  platform::window::WindowHandle NativeHandle() const { return windowHandle_; }
  void SetQuitWhenClosed(bool quit) { quitWhenClosed_ = quit; }
  platform::window::WindowRect ClientArea();
  // Destroys the window and, with no window object left, the class.
  void TearDown();

  static std::intptr_t WindowProcedure(platform::window::WindowSystem& system, platform::window::WindowHandle window,
                                       std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
  static int LiveWindowCount();
  static bool ClassRegistered();

 protected:
  virtual std::intptr_t HandleMessage(platform::window::WindowHandle window, std::uint32_t message,
                                      std::uintptr_t wparam, std::intptr_t lparam);
  virtual bool HandleCreate() { return true; }
  virtual void HandleDestroy() {}

  platform::window::WindowSystem& system_;

 private:
  bool quitWhenClosed_ = false;
  platform::window::WindowHandle windowHandle_ = 0;
  platform::window::WindowHandle contentWindow_ = 0;
};

}  // namespace norvale::ui
