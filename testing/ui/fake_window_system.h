// An in-process window system for host tests: scripted monitors (DPI and work
// area), windows as ids, sent messages straight to the class procedure, a
// posted-message queue that any thread may fill, and one call log that the
// fake engine shares, so a test reads the host's calls in their order.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window_system.h"

namespace norvale::testing {

// One ordered log of the calls the host makes.
class CallLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

struct FakeMonitor {
  platform::window::WindowRect bounds{0, 0, 1920, 1080};
  std::optional<platform::window::WindowRect> work_area = platform::window::WindowRect{0, 0, 1920, 1040};
  int dpi = 96;
};

class FakeWindowSystem final : public platform::window::WindowSystem {
 public:
  FakeWindowSystem(CallLog& log, std::vector<FakeMonitor> monitors = {FakeMonitor{}});

  bool RegisterClass(const std::string& name, platform::window::WindowProcedure procedure) override;
  bool UnregisterClass(const std::string& name) override;
  platform::window::WindowHandle CreateWindow(const std::string& class_name, const std::string& title, int x, int y,
                                              int width, int height, void* param) override;
  bool DestroyWindow(platform::window::WindowHandle window) override;
  void SetUserData(platform::window::WindowHandle window, void* data) override;
  void* UserData(platform::window::WindowHandle window) override;
  std::intptr_t DefWindowProc(platform::window::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) override;
  bool ShowWindow(platform::window::WindowHandle window, platform::window::ShowCommand command) override;
  void SetParent(platform::window::WindowHandle child, platform::window::WindowHandle parent) override;
  void MoveWindow(platform::window::WindowHandle window, const platform::window::WindowRect& rect, bool repaint) override;
  void SetWindowPos(platform::window::WindowHandle window, const platform::window::WindowRect& rect) override;
  void SetFocus(platform::window::WindowHandle window) override;
  platform::window::WindowRect ClientRect(platform::window::WindowHandle window) override;
  void SetDarkTitleBar(platform::window::WindowHandle window) override;
  platform::window::MonitorHandle MonitorFromPoint(int x, int y) override;
  platform::window::MonitorHandle MonitorFromWindow(platform::window::WindowHandle window) override;
  int DpiForMonitor(platform::window::MonitorHandle monitor) override;
  std::optional<platform::window::WindowRect> WorkArea(platform::window::MonitorHandle monitor) override;
  platform::window::WindowHandle ForegroundWindow() override;
  platform::window::WindowHandle FindWindow(const std::string& class_name) override;
  bool IsIconic(platform::window::WindowHandle window) override;
  bool SetForegroundWindow(platform::window::WindowHandle window) override;
  void PostQuitMessage(int code) override;
  bool GetMessage(platform::window::Message& out) override;
  std::intptr_t DispatchMessage(const platform::window::Message& message) override;
  bool PostMessage(platform::window::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                   std::intptr_t lparam) override;

  // Test controls.
  void FailCreate(bool fail) { fail_create_ = fail; }
  void SetForeground(platform::window::WindowHandle window) { foreground_ = window; }
  // A window of another process (the first instance's), found by class.
  platform::window::WindowHandle AddForeignWindow(const std::string& class_name, bool iconic);
  // A window of no class, as the engine's view.
  platform::window::WindowHandle NewChildWindow();
  bool Visible(platform::window::WindowHandle window) const;
  bool Exists(platform::window::WindowHandle window) const;
  // Sends `message` to the window's procedure now.
  std::intptr_t Send(platform::window::WindowHandle window, std::uint32_t message, std::uintptr_t wparam = 0,
                     std::intptr_t lparam = 0);
  // Dispatches posted messages until the queue is empty or quit was taken;
  // false once quit was taken.
  bool PumpPending();

 private:
  struct Window {
    std::string class_name;
    platform::window::WindowRect rect;
    bool visible = false;
    bool iconic = false;
    bool foreign = false;
    void* user_data = nullptr;
  };
  CallLog& log_;
  std::vector<FakeMonitor> monitors_;
  std::map<std::string, platform::window::WindowProcedure> classes_;
  std::map<platform::window::WindowHandle, Window> windows_;
  platform::window::WindowHandle next_ = 0x100;
  platform::window::WindowHandle foreground_ = 0;
  bool fail_create_ = false;

  mutable std::mutex queue_mu_;  // guards the queue and which windows exist for posting
  std::condition_variable queue_changed_;
  std::deque<platform::window::Message> queue_;
  std::map<platform::window::WindowHandle, bool> postable_;
};

}  // namespace norvale::testing
