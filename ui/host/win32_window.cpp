/*
 * Runs one top-level window through the window system given to the constructor. OpenWindow
 * registers the shared class if needed, then places and creates the window; during that creation
 * WindowProcedure ties the handle to its object, and later messages reach HandleMessage through
 * that tie. TearDown serves reopening, the destructor and the destroy message alike, and drops the
 * class once no window object is left.
 */
#include "ui/host/win32_window.h"

namespace norvale::ui {

namespace pw = platform::window;

namespace {

// Shared by every window object of the process; main thread only.
int g_live_window_count = 0;
bool g_class_registered = false;

}  // namespace

Win32Window::Win32Window(pw::WindowSystem& system) : system_(system) { ++g_live_window_count; }

Win32Window::~Win32Window() {
  // Counted down first, so that TearDown sees 0 for the last object and unregisters the class.
  --g_live_window_count;
  // A virtual call from a destructor stays in this class, so a derived HandleDestroy does not run
  // from here.
  TearDown();
}

int Win32Window::LiveWindowCount() { return g_live_window_count; }
bool Win32Window::ClassRegistered() { return g_class_registered; }

bool Win32Window::OpenWindow(const std::string& title, Point origin, Size size) {
  // Reopening replaces the old window. HandleDestroy therefore runs even when no window was open,
  // and an override must cope with that.
  TearDown();
  if (!g_class_registered) {
    (void)system_.RegisterClass(kWindowClass, &Win32Window::WindowProcedure);
    g_class_registered = true;
  }
  // The unscaled origin picks the monitor, whose dpi then scales that same origin and the size.
  const pw::MonitorHandle monitor = system_.MonitorFromPoint(origin.x, origin.y);
  std::optional<Rect> work;
  if (auto area = system_.WorkArea(monitor)) work = Rect{area->left, area->top, area->right, area->bottom};
  const WindowPlacement p = PlaceWindow(origin, size, system_.DpiForMonitor(monitor), work);
  const pw::WindowHandle window =
      system_.CreateWindow(kWindowClass, title, p.origin.x, p.origin.y, p.size.width, p.size.height, this);
  if (window == 0) return false;
  system_.SetDarkTitleBar(window);
  return HandleCreate();
}

bool Win32Window::Reveal() { return system_.ShowWindow(windowHandle_, pw::ShowCommand::kShowNormal); }

void Win32Window::SetContent(pw::WindowHandle child) {
  contentWindow_ = child;
  system_.SetParent(child, windowHandle_);
  system_.MoveWindow(child, ClientArea(), true);
  system_.SetFocus(contentWindow_);
}

pw::WindowRect Win32Window::ClientArea() { return system_.ClientRect(windowHandle_); }

void Win32Window::TearDown() {
  HandleDestroy();
  if (windowHandle_ != 0) {
    system_.DestroyWindow(windowHandle_);
    windowHandle_ = 0;
  }
  if (g_live_window_count == 0) {
    system_.UnregisterClass(kWindowClass);
    g_class_registered = false;
  }
}

std::intptr_t Win32Window::WindowProcedure(pw::WindowSystem& system, pw::WindowHandle window, std::uint32_t message,
                                           std::uintptr_t wparam, std::intptr_t lparam) {
  if (message == pw::kWmNcCreate) {
    // lparam carries the `this` that OpenWindow gave to CreateWindow. Storing the handle now lets
    // messages that arrive before CreateWindow returns already use it.
    auto* self = reinterpret_cast<Win32Window*>(lparam);
    system.SetUserData(window, self);
    // Non-client DPI scaling needs no request here: the window system scales.
    self->windowHandle_ = window;
    return system.DefWindowProc(window, message, wparam, lparam);
  }
  if (auto* self = static_cast<Win32Window*>(system.UserData(window))) {
    return self->HandleMessage(window, message, wparam, lparam);
  }
  return system.DefWindowProc(window, message, wparam, lparam);
}

std::intptr_t Win32Window::HandleMessage(pw::WindowHandle, std::uint32_t message, std::uintptr_t wparam,
                                         std::intptr_t lparam) {
  switch (message) {
    case pw::kWmDestroy:
      // The window is already being destroyed; clearing the handle keeps TearDown from destroying
      // it again.
      windowHandle_ = 0;
      TearDown();
      if (quitWhenClosed_) system_.PostQuitMessage(0);
      return 0;
    case pw::kWmSize:
      if (contentWindow_ != 0) system_.MoveWindow(contentWindow_, ClientArea(), true);
      return 0;
    case pw::kWmActivate:
      if (contentWindow_ != 0) system_.SetFocus(contentWindow_);
      return 0;
    case pw::kWmGetMinMaxInfo: {
      // Asks the monitor the window is on now, so the minimum follows it to a screen with another
      // dpi.
      const Size min = MinimumTrackSize(system_.DpiForMonitor(system_.MonitorFromWindow(windowHandle_)));
      auto* info = reinterpret_cast<pw::MinMaxInfo*>(lparam);
      info->min_track_width = min.width;
      info->min_track_height = min.height;
      return 0;
    }
    case pw::kWmDpiChanged: {
      // The suggested rectangle is already in the new scale, so it is applied as given, without
      // PlaceWindow.
      const auto* r = reinterpret_cast<const pw::WindowRect*>(lparam);
      system_.SetWindowPos(windowHandle_, *r);
      return 0;
    }
    case pw::kWmDwmColorizationColorChanged:
      system_.SetDarkTitleBar(windowHandle_);
      return 0;
    default: return system_.DefWindowProc(windowHandle_, message, wparam, lparam);
  }
}

}  // namespace norvale::ui
