/*
 * Keeps window classes, windows, monitors and a message queue in memory and logs the host's calls
 * as text. Messages reach a class's procedure through Send: directly when a window is created or
 * destroyed, or from the queue through GetMessage with DispatchMessage, or through PumpPending.
 * The queue and the set of postable windows have a mutex, so posting works from other threads; the
 * window and class maps have none and belong to one thread. Procedures are called with that mutex
 * free, since they may post.
 */
#include "testing/ui/fake_window_system.h"

#include <fmt/format.h>

namespace norvale::testing {

namespace pw = platform::window;

FakeWindowSystem::FakeWindowSystem(CallLog& log, std::vector<FakeMonitor> monitors)
    : log_(log), monitors_(std::move(monitors)) {}

bool FakeWindowSystem::RegisterClass(const std::string& name, pw::WindowProcedure procedure) {
  log_.Add("RegisterClass " + name);
  // emplace does not replace, so registering a name twice returns false and keeps the first
  // procedure.
  return classes_.emplace(name, procedure).second;
}

bool FakeWindowSystem::UnregisterClass(const std::string& name) {
  log_.Add("UnregisterClass " + name);
  return classes_.erase(name) == 1;
}

pw::WindowHandle FakeWindowSystem::CreateWindow(const std::string& class_name, const std::string& title, int x, int y,
                                                int width, int height, void* param) {
  log_.Add(fmt::format("CreateWindow {} \"{}\" {} {} {}x{}", class_name, title, x, y, width, height));
  // A failed creation is still in the log, but no handle is used up and no message is sent.
  if (fail_create_ || !classes_.contains(class_name)) return 0;
  const pw::WindowHandle id = ++next_;
  // The rectangle holds edges, not sizes: x 10 with width 1100 gives a right edge of 1110.
  windows_[id] = Window{.class_name = class_name, .rect = {x, y, x + width, y + height}};
  {
    std::lock_guard lock(queue_mu_);
    // Set before the first message, so the procedure can already post to its own window while
    // handling it.
    postable_[id] = true;
  }
  // The lparam is param itself, with no CREATESTRUCT around it, so the procedure must cast it
  // straight back.
  Send(id, pw::kWmNcCreate, 0, reinterpret_cast<std::intptr_t>(param));
  return id;
}

bool FakeWindowSystem::DestroyWindow(pw::WindowHandle window) {
  log_.Add(fmt::format("DestroyWindow {:#x}", window));
  if (!windows_.contains(window)) return false;
  // Sent while the window is still in the map, because Send finds the procedure there and the
  // procedure may still want its user data. Messages left in the queue for this window later reach
  // no procedure, as Send then returns 0.
  Send(window, pw::kWmDestroy);
  windows_.erase(window);
  std::lock_guard lock(queue_mu_);
  postable_.erase(window);
  if (foreground_ == window) foreground_ = 0;
  return true;
}

void FakeWindowSystem::SetUserData(pw::WindowHandle window, void* data) {
  if (auto it = windows_.find(window); it != windows_.end()) it->second.user_data = data;
}

void* FakeWindowSystem::UserData(pw::WindowHandle window) {
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second.user_data;
}

// As in Windows, an unhandled close message destroys the window; other messages do nothing and
// give 0.
std::intptr_t FakeWindowSystem::DefWindowProc(pw::WindowHandle window, std::uint32_t message, std::uintptr_t,
                                              std::intptr_t) {
  if (message == pw::kWmClose) DestroyWindow(window);
  return 0;
}

bool FakeWindowSystem::ShowWindow(pw::WindowHandle window, pw::ShowCommand command) {
  // Indexed by the enum's value, so the names must stay in the order of ShowCommand and a new
  // command needs a name here.
  const char* names[] = {"hide", "normal", "restore"};
  log_.Add(fmt::format("ShowWindow {:#x} {}", window, names[static_cast<int>(command)]));
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  const bool before = it->second.visible;
  it->second.visible = command != pw::ShowCommand::kHide;
  // kRestore alone clears the iconic state; kNormal makes the window visible but leaves it iconic.
  if (command == pw::ShowCommand::kRestore) it->second.iconic = false;
  // As in Windows, the result is whether the window was visible before, not whether the call
  // worked.
  return before;
}

// Logged without being stored: the window map knows no parents.
void FakeWindowSystem::SetParent(pw::WindowHandle child, pw::WindowHandle parent) {
  log_.Add(fmt::format("SetParent {:#x} {:#x}", child, parent));
}

void FakeWindowSystem::MoveWindow(pw::WindowHandle window, const pw::WindowRect& r, bool repaint) {
  log_.Add(fmt::format("MoveWindow {:#x} {} {} {}x{}{}", window, r.left, r.top, r.width(), r.height(),
                       repaint ? " repaint" : ""));
  if (auto it = windows_.find(window); it != windows_.end()) it->second.rect = r;
}

void FakeWindowSystem::SetWindowPos(pw::WindowHandle window, const pw::WindowRect& r) {
  log_.Add(fmt::format("SetWindowPos {:#x} {} {} {}x{}", window, r.left, r.top, r.width(), r.height()));
  if (auto it = windows_.find(window); it != windows_.end()) it->second.rect = r;
}

void FakeWindowSystem::SetFocus(pw::WindowHandle window) { log_.Add(fmt::format("SetFocus {:#x}", window)); }

// The fake windows have no frame, so the client area is the full size moved to the origin: 10,10
// to 1110,730 gives 0,0 to 1100,720.
pw::WindowRect FakeWindowSystem::ClientRect(pw::WindowHandle window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return {};
  return {0, 0, it->second.rect.width(), it->second.rect.height()};
}

void FakeWindowSystem::SetDarkTitleBar(pw::WindowHandle window) {
  log_.Add(fmt::format("SetDarkTitleBar {:#x}", window));
}

// Handles are the index plus 1, since 0 means no monitor. Right and bottom edges are outside: with
// monitors spanning 0 to 1920 and 1920 to 3840, x 1920 is on the second and gives 2.
pw::MonitorHandle FakeWindowSystem::MonitorFromPoint(int x, int y) {
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    const auto& b = monitors_[i].bounds;
    if (x >= b.left && x < b.right && y >= b.top && y < b.bottom) return i + 1;
  }
  return monitors_.empty() ? 0 : 1;  // the nearest: here the first
}

// The window's top-left corner decides, not the largest overlap as in Windows. An unknown window
// counts as being at the origin.
pw::MonitorHandle FakeWindowSystem::MonitorFromWindow(pw::WindowHandle window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return MonitorFromPoint(0, 0);
  return MonitorFromPoint(it->second.rect.left, it->second.rect.top);
}

int FakeWindowSystem::DpiForMonitor(pw::MonitorHandle m) {
  // The range check keeps handle 0 from indexing below the vector; an unknown monitor gets 96, the
  // Windows DPI for 100 percent scaling.
  return m >= 1 && m <= monitors_.size() ? monitors_[m - 1].dpi : 96;
}

std::optional<pw::WindowRect> FakeWindowSystem::WorkArea(pw::MonitorHandle m) {
  if (m < 1 || m > monitors_.size()) return std::nullopt;
  return monitors_[m - 1].work_area;
}

pw::WindowHandle FakeWindowSystem::ForegroundWindow() { return foreground_; }

// Foreign windows are found too, visible or not; 0 when none has the class.
pw::WindowHandle FakeWindowSystem::FindWindow(const std::string& class_name) {
  log_.Add("FindWindow " + class_name);
  for (const auto& [id, w] : windows_) {
    if (w.class_name == class_name) return id;
  }
  return 0;
}

bool FakeWindowSystem::IsIconic(pw::WindowHandle window) {
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.iconic;
}

// Leaves an iconic window iconic; restoring it takes a ShowWindow call.
bool FakeWindowSystem::SetForegroundWindow(pw::WindowHandle window) {
  log_.Add(fmt::format("SetForegroundWindow {:#x}", window));
  if (!windows_.contains(window)) return false;
  foreground_ = window;
  return true;
}

// Not logged, as it is the test's own setup. The window is not made postable, so PostMessage to it
// fails, and the foreign mark keeps Send from calling a procedure even if the host registered the
// same class name.
pw::WindowHandle FakeWindowSystem::AddForeignWindow(const std::string& class_name, bool iconic) {
  const pw::WindowHandle id = ++next_;
  windows_[id] = Window{.class_name = class_name, .rect = {10, 10, 1110, 730}, .visible = !iconic, .iconic = iconic,
                        .foreign = true};
  return id;
}

// The quit message joins the end of the queue, so messages posted earlier are handled first. It
// carries the exit code in wparam.
void FakeWindowSystem::PostQuitMessage(int code) {
  log_.Add(fmt::format("PostQuitMessage {}", code));
  std::lock_guard lock(queue_mu_);
  queue_.push_back({.window = 0, .message = pw::kWmQuit, .wparam = static_cast<std::uintptr_t>(code)});
  queue_changed_.notify_all();
}

// Blocks until a message is there; the predicate covers one queued before the wait as well as a
// spurious wake-up. On quit it returns false but still fills out, so the caller can read the exit
// code.
bool FakeWindowSystem::GetMessage(pw::Message& out) {
  std::unique_lock lock(queue_mu_);
  queue_changed_.wait(lock, [&] { return !queue_.empty(); });
  out = queue_.front();
  queue_.pop_front();
  return out.message != pw::kWmQuit;
}

std::intptr_t FakeWindowSystem::DispatchMessage(const pw::Message& m) { return Send(m.window, m.message, m.wparam, m.lparam); }

// May run on any thread because it touches nothing but the queue and postable_. That is why
// postable_ repeats part of the window map, which has no lock.
bool FakeWindowSystem::PostMessage(pw::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                   std::intptr_t lparam) {
  std::lock_guard lock(queue_mu_);
  if (!postable_.contains(window)) return false;
  queue_.push_back({.window = window, .message = message, .wparam = wparam, .lparam = lparam});
  queue_changed_.notify_all();
  return true;
}

// Takes its number from the same counter as other windows but is neither logged nor made postable,
// so PostMessage to it returns false.
pw::WindowHandle FakeWindowSystem::NewChildWindow() {
  const pw::WindowHandle id = ++next_;
  windows_[id] = Window{};
  return id;
}

bool FakeWindowSystem::Visible(pw::WindowHandle window) const {
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.visible;
}

bool FakeWindowSystem::Exists(pw::WindowHandle window) const { return windows_.contains(window); }

std::intptr_t FakeWindowSystem::Send(pw::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  auto cls = classes_.find(it->second.class_name);
  if (cls == classes_.end() || it->second.foreign) return 0;
  // The procedure may destroy the window and so invalidate the iterator; nothing may use it after
  // this call.
  return cls->second(*this, window, message, wparam, lparam);
}

// Handles what is queued without waiting, including messages posted by the procedures it calls, so
// one that always posts again keeps it running. False means quit was reached; later messages stay
// queued.
bool FakeWindowSystem::PumpPending() {
  for (;;) {
    pw::Message m;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return true;
      m = queue_.front();
      queue_.pop_front();
    }
    if (m.message == pw::kWmQuit) return false;
    DispatchMessage(m);
  }
}

}  // namespace norvale::testing
