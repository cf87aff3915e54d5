// The main window: hosts the engine's view, gives the screens the service
// bridge and the session channel, shows itself on the engine's next frame and
// offers every window message to the engine.
#pragma once

#include <memory>

#include "platform/window/engine.h"
#include "platform/window/session_source.h"
#include "ui/bridge/windows_service_bridge.h"
#include "ui/host/session_channel.h"
#include "ui/host/win32_window.h"

namespace norvale::ui {

struct FlutterWindowServices {
  platform::window::EngineHost& engines;
  platform::window::SessionSource& sessions;
  // The bridge's pipe exchange.
  ServiceCall service_call;
};

class FlutterWindow final : public Win32Window {
 public:
  FlutterWindow(platform::window::WindowSystem& system, FlutterWindowServices services,
                platform::window::EngineProject project);
  ~FlutterWindow() override;

 protected:
  std::intptr_t HandleMessage(platform::window::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) override;
  bool HandleCreate() override;
  void HandleDestroy() override;

 private:
  FlutterWindowServices services_;
  std::unique_ptr<platform::window::EngineProject> project_;
  std::unique_ptr<WindowsServiceBridge> bridge_;
  std::unique_ptr<SessionChannel> sessionChannel_;
  std::unique_ptr<platform::window::ViewController> viewController_;
};

// Registers the engine plug-ins the screens expect, in order.
void RegisterWindowPlugins(platform::window::Engine& engine);

}  // namespace norvale::ui
