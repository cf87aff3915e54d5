// The program's entry as a routine over its surroundings: one instance per
// login session (a second one activates the first's window and leaves), the
// engine project for the folder "data" beside the program, the main window,
// the message loop and the exit code (0, or 1 when the window could not be
// opened). Attaching a console and initialising COM have nothing to do here.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/window/engine.h"
#include "platform/window/session_source.h"
#include "platform/window/window_system.h"
#include "ui/bridge/windows_service_bridge.h"
#include "ui/host/instance_mutex.h"

namespace norvale::ui {

inline constexpr int kActivationTries = 20;
inline constexpr std::chrono::milliseconds kActivationPause{100};

struct HostEnvironment {
  platform::window::WindowSystem& windows;
  platform::window::EngineHost& engines;
  platform::window::SessionSource& sessions;
  InstanceScope instance;
  // The folder that holds the program.
  std::string program_dir;
  // The command line after the program path, as UTF-8.
  std::vector<std::string> arguments;
  ServiceCall service_call;
  std::function<void(std::chrono::milliseconds)> sleep;
};

int RunHost(HostEnvironment& env);

}  // namespace norvale::ui
