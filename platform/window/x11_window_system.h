// The window system over X11 (Xlib) for the program: top-level windows are
// real X windows (created unmapped, WM_CLASS the window class, a dark theme
// variant, WM_NORMAL_HINTS from WM_GETMINMAXINFO, WM_DELETE_WINDOW arriving
// as WM_CLOSE); handles are X window ids. Sent messages call the class
// procedure at once; posted ones go through a PostedQueue. GetMessage drains
// what Xlib already holds, then waits in poll on the X connection and the
// queue's eventfd. The work area is the root's _NET_WORKAREA (else the
// screen), the DPI Xft.dpi (else 96). A second instance finds the first's
// window among the display's top-level client windows by class.
//
// Xlib is used from the thread that made the object only; PostMessage and
// PostTask are the calls other threads may make.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/window/posted_queue.h"
#include "platform/window/window_system.h"

using Display = struct _XDisplay;

namespace norvale::platform::window {

class X11WindowSystem final : public WindowSystem {
 public:
  // Opens `display_name` ("" for $DISPLAY). Without a display the object
  // still works as a window system in which no window can be created or found.
  explicit X11WindowSystem(const std::string& display_name = "");
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  bool connected() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  bool RegisterClass(const std::string& name, WindowProcedure procedure) override;
  bool UnregisterClass(const std::string& name) override;
  WindowHandle CreateWindow(const std::string& class_name, const std::string& title, int x, int y, int width,
                            int height, void* param) override;
  bool DestroyWindow(WindowHandle window) override;
  void SetUserData(WindowHandle window, void* data) override;
  void* UserData(WindowHandle window) override;
  std::intptr_t DefWindowProc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) override;
  bool ShowWindow(WindowHandle window, ShowCommand command) override;
  void SetParent(WindowHandle child, WindowHandle parent) override;
  void MoveWindow(WindowHandle window, const WindowRect& rect, bool repaint) override;
  void SetWindowPos(WindowHandle window, const WindowRect& rect) override;
  void SetFocus(WindowHandle window) override;
  WindowRect ClientRect(WindowHandle window) override;
  void SetDarkTitleBar(WindowHandle window) override;
  MonitorHandle MonitorFromPoint(int x, int y) override;
  MonitorHandle MonitorFromWindow(WindowHandle window) override;
  int DpiForMonitor(MonitorHandle monitor) override;
  std::optional<WindowRect> WorkArea(MonitorHandle monitor) override;
  WindowHandle ForegroundWindow() override;
  WindowHandle FindWindow(const std::string& class_name) override;
  bool IsIconic(WindowHandle window) override;
  bool SetForegroundWindow(WindowHandle window) override;
  void PostQuitMessage(int code) override;
  bool GetMessage(Message& out) override;
  std::intptr_t DispatchMessage(const Message& message) override;
  bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  // Runs `task` on the loop's thread, inside GetMessage. Any thread.
  void PostTask(PostedQueue::Task task);

  // A child window of `parent` (or of the root) filled with `pixel`, for the
  // engine's view. 0 without a display.
  WindowHandle CreateChildWindow(WindowHandle parent, int width, int height, unsigned long pixel);
  // Fills `window` with `pixel`, now and whenever it is exposed.
  void FillWindow(WindowHandle window, unsigned long pixel);

 private:
  struct Window {
    std::string class_name;
    void* user_data = nullptr;
    int width = 0;
    int height = 0;
  };
  std::intptr_t Send(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
  // Turns an X event into a window message; false when it makes none.
  bool Translate(const void* event, Message& out);
  bool Viewable(WindowHandle window);
  std::string ClassOf(WindowHandle window);
  bool HasWmState(WindowHandle window);
  unsigned long Intern(const char* name);

  Display* display_ = nullptr;
  std::map<std::string, WindowProcedure> classes_;
  std::map<WindowHandle, Window> windows_;
  PostedQueue queue_;
};

}  // namespace norvale::platform::window
