// norvale: the UI host. One instance per login session (a second one brings
// the first's window forward and leaves); the main window on $DISPLAY, shown
// on the engine's first frame; the screens' requests carried to the service
// under $NORVALE_PLATFORM_ROOT. Exits 0 once the window is closed, 1 when it
// could not be opened.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/window/logind_session_source.h"
#include "platform/window/standin_engine.h"
#include "platform/window/x11_window_system.h"
#include "ui/bridge/scm_service_control.h"
#include "ui/bridge/service_pipe_client.h"
#include "ui/host/host_main.h"
#include "ui/host/text.h"

namespace {

// The folder that holds this program.
std::string ProgramDir(const char* argv0) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(argv0);
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvale;
  namespace pw = platform::window;

  pw::X11WindowSystem windows;
  pw::StandinEngineHost engines(windows);
  pw::LogindSessionSource sessions(windows);

  ui::ServicePipeSettings settings;
  const char* root = std::getenv("NORVALE_PLATFORM_ROOT");
  settings.root = root != nullptr ? root : "";
  settings.services = std::make_shared<ui::ScmServiceControl>(settings.root);

  ui::HostEnvironment env{
      .windows = windows,
      .engines = engines,
      .sessions = sessions,
      .instance = ui::InstanceScope::FromEnvironment(),
      .program_dir = ProgramDir(argc > 0 ? argv[0] : "norvale"),
      .arguments = ui::CommandLineArguments(argc, argv),
      .service_call = [settings](const std::string& text) { return ui::CallServicePipe(text, settings); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return ui::RunHost(env);
}
