/*
 * Builds the engine and its channels when the native window is created, routes window messages to
 * them, and takes them down when it is destroyed. Both channels use the engine's messenger, so
 * they are made after the view controller and dropped before it. Messages can arrive while any of
 * these is absent, so `HandleMessage` tests each pointer before use.
 */
#include "ui/host/flutter_window.h"

namespace norvale::ui {

namespace pw = platform::window;

void RegisterWindowPlugins(pw::Engine& engine) {
  engine.RegisterPlugin("ConnectivityPlusWindowsPlugin");
  engine.RegisterPlugin("FirebaseCorePluginCApi");
}

FlutterWindow::FlutterWindow(pw::WindowSystem& system, FlutterWindowServices services, pw::EngineProject project)
    : Win32Window(system),
      services_(std::move(services)),
      project_(std::make_unique<pw::EngineProject>(std::move(project))) {}

// Spelled out because members are destroyed in reverse order of declaration, which would take
// `viewController_` first.
FlutterWindow::~FlutterWindow() {
  // The session channel goes before the engine whose messenger it uses.
  bridge_.reset();
  sessionChannel_.reset();
  viewController_.reset();
  project_.reset();
}

bool FlutterWindow::HandleCreate() {
  if (!Win32Window::HandleCreate()) return false;
  const pw::WindowRect frame = ClientArea();
  viewController_.reset();
  viewController_ = services_.engines.CreateViewController(frame.width(), frame.height(), *project_);
  if (!viewController_ || viewController_->engine() == nullptr || viewController_->view() == 0) return false;
  pw::Engine& engine = *viewController_->engine();
  RegisterWindowPlugins(engine);
  bridge_.reset();
  bridge_ = std::make_unique<WindowsServiceBridge>(
      engine.Messenger(), NativeHandle(),
      WindowsServiceBridge::Options{.poster = &system_, .call = services_.service_call});
  // Registered before the query, so a change just after the query still arrives as a message.
  services_.sessions.Register(NativeHandle());
  const SessionFlags initial = InitialSessionFlags(services_.sessions.Query());
  sessionChannel_ = std::make_unique<SessionChannel>(engine.Messenger(), initial, [this] {
    return NativeHandle() != 0 && system_.ForegroundWindow() == NativeHandle();
  });
  SetContent(viewController_->view());
  // Set before the redraw is forced, so that frame cannot pass without revealing the window.
  engine.SetNextFrameCallback([this] { Reveal(); });
  viewController_->ForceRedraw();
  return true;
}

void FlutterWindow::HandleDestroy() {
  bridge_.reset();
  sessionChannel_.reset();
  viewController_.reset();
}

std::intptr_t FlutterWindow::HandleMessage(pw::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                           std::intptr_t lparam) {
  if (message == kServiceResponseMessage && bridge_) {
    bridge_->DeliverResponses();
    return 0;
  }
  if (message == pw::kWmWtsSessionChange && sessionChannel_) {
    // No return here: the engine is offered the session change too.
    sessionChannel_->HandleSessionChange(static_cast<std::uint32_t>(wparam));
  }
  // Must come before the engine's turn, as a message the engine handles returns early.
  if (message == pw::kWmDestroy) services_.sessions.Unregister(window);
  if (viewController_) {
    if (auto handled = viewController_->HandleTopLevelWindowProc(window, message, wparam, lparam)) return *handled;
  }
  if (message == pw::kWmFontChange && viewController_ && viewController_->engine() != nullptr) {
    viewController_->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace norvale::ui
