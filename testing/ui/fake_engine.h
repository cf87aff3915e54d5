// The screens' engine for host tests: view controllers that record the host's
// calls in the shared call log, an engine whose messenger is the fake screens,
// a view window made in the fake window system, and frames drawn when the test
// says so. The controller's destruction stops the engine.
#pragma once

#include <functional>
#include <memory>

#include "platform/window/engine.h"
#include "testing/ui/fake_screens.h"
#include "testing/ui/fake_window_system.h"

namespace norvale::testing {

class FakeEngineHost final : public platform::window::EngineHost {
 public:
  struct Options {
    bool starts = true;    // the engine starts
    bool has_view = true;  // and has a view
  };
  FakeEngineHost(CallLog& log, FakeWindowSystem& windows, FakeScreens& screens, Options options);
  FakeEngineHost(CallLog& log, FakeWindowSystem& windows, FakeScreens& screens)
      : FakeEngineHost(log, windows, screens, Options{}) {}

  std::unique_ptr<platform::window::ViewController> CreateViewController(
      int width, int height, const platform::window::EngineProject& project) override;

  // The engine draws a frame: the next-frame callback, if set, runs once.
  void DrawFrame();
  platform::window::WindowHandle view() const { return view_; }
  platform::window::EngineProject last_project() const { return project_; }

  struct Shared;

 private:
  CallLog& log_;
  FakeWindowSystem& windows_;
  FakeScreens& screens_;
  Options options_;
  platform::window::WindowHandle view_ = 0;
  platform::window::EngineProject project_;
  std::shared_ptr<std::function<void()>> next_frame_ = std::make_shared<std::function<void()>>();
};

}  // namespace norvale::testing
