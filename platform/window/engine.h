// What the UI host asks of the screens' engine: a view controller for a
// project folder, owning the engine and its view; the engine's messenger, its
// plug-in registrars, font reloads and the next-frame callback; a forced
// redraw and the top-level window-procedure hook. The engine itself is outside
// this system: the program runs a stand-in, tests a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/method_channel.h"
#include "platform/window/window_system.h"

namespace norvale::platform::window {

struct EngineProject {
  std::string assets_folder;
  std::vector<std::string> entrypoint_arguments;
  bool operator==(const EngineProject&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual codec::BinaryMessenger& Messenger() = 0;
  // Asks for the registrar of plug-in `name` and registers the plug-in with it.
  virtual void RegisterPlugin(const std::string& name) = 0;
  virtual void ReloadSystemFonts() = 0;
  // `callback` runs once, on the main thread, after the next frame is drawn.
  virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
};

class ViewController {
 public:
  // Destroying the controller stops the engine.
  virtual ~ViewController() = default;
  // Null when the engine did not start.
  virtual Engine* engine() = 0;
  // The view's window; 0 when there is none.
  virtual WindowHandle view() = 0;
  virtual void ForceRedraw() = 0;
  // The engine's answer when it handled the message.
  virtual std::optional<std::intptr_t> HandleTopLevelWindowProc(WindowHandle window, std::uint32_t message,
                                                                std::uintptr_t wparam, std::intptr_t lparam) = 0;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual std::unique_ptr<ViewController> CreateViewController(int width, int height,
                                                               const EngineProject& project) = 0;
};

}  // namespace norvale::platform::window
