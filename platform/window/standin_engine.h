// A stand-in for the screens' engine, for running the host where the real
// engine does not exist. It starts only when its assets folder exists. Its view
// is an X child window that a forced redraw fills with one colour, after which
// the next-frame callback runs once on the loop's thread. Its "screens" turn
// each standard-input line into a "request" call on "norvale/windows_service"
// and print each answer as one line (the reply, "error <code>: <message>" or
// "not implemented"), and each "away" invocation as "away true"/"away false".
// It records the host's engine calls, in order.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/engine.h"
#include "platform/window/x11_window_system.h"

namespace norvale::platform::window {

// The view's colour (0xRRGGBB on a TrueColor screen).
inline constexpr unsigned long kStandinViewPixel = 0x2E7D5B;
// A request line longer than this is cut here; the bridge refuses it.
inline constexpr std::size_t kStandinMaxLine = 1'048'576;

class StandinEngineHost final : public EngineHost {
 public:
  // Lines are read from `input_fd` and answers written to `output`.
  StandinEngineHost(X11WindowSystem& windows, int input_fd = 0, std::FILE* output = stdout);
  ~StandinEngineHost() override;

  std::unique_ptr<ViewController> CreateViewController(int width, int height, const EngineProject& project) override;

  // The engine calls made so far.
  std::vector<std::string> Calls() const;

  struct Shared;

 private:
  X11WindowSystem& windows_;
  int input_fd_;
  std::FILE* output_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

}  // namespace norvale::platform::window
