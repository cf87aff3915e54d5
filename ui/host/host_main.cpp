/*
 * Takes one of two paths, depending on whether the instance mutex was already held: raise the
 * existing window and leave, or open a window and run its message loop until the quit message.
 */
#include "ui/host/host_main.h"

#include "ui/host/flutter_window.h"

namespace norvale::ui {

namespace pw = platform::window;

namespace {

// A second instance: bring the first's window forward, if it shows up.
int ActivateFirstInstance(HostEnvironment& env) {
  // The first instance takes the mutex before it opens its window, so the window may not exist
  // yet. Twenty tries with 100 ms pauses allow it about 2 seconds, and giving up still returns 0.
  for (int i = 0; i < kActivationTries; ++i) {
    if (const pw::WindowHandle window = env.windows.FindWindow(kWindowClass)) {
      if (env.windows.IsIconic(window)) env.windows.ShowWindow(window, pw::ShowCommand::kRestore);
      env.windows.SetForegroundWindow(window);
      return 0;
    }
    env.sleep(kActivationPause);
  }
  return 0;
}

}  // namespace

int RunHost(HostEnvironment& env) {
  InstanceMutex instance = CreateInstanceMutex(env.instance);
  if (instance.second()) return ActivateFirstInstance(env);
  // The first instance holds it until the process ends.
  static InstanceMutex held;
  held = std::move(instance);

  pw::EngineProject project{.assets_folder = env.program_dir + "/data", .entrypoint_arguments = env.arguments};
  auto window = std::make_unique<FlutterWindow>(
      env.windows,
      FlutterWindowServices{.engines = env.engines, .sessions = env.sessions, .service_call = env.service_call},
      std::move(project));
  if (!window->OpenWindow("Norvale", kWindowOrigin, kWindowSize)) {
    window.reset();
    return 1;
  }
  // Closing the window now ends the loop below.
  window->SetQuitWhenClosed(true);
  pw::Message message;
  while (env.windows.GetMessage(message)) env.windows.DispatchMessage(message);
  window.reset();
  return 0;
}

}  // namespace norvale::ui
