// Where the main window opens and how small it may get, as pure functions of
// the monitor's DPI and work area, so the scaling and clamping rules can be
// checked without a window system.
#pragma once

#include <optional>

namespace norvale::ui {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Rect&) const = default;
};
struct WindowPlacement {
  Point origin;
  Size size;
  bool operator==(const WindowPlacement&) const = default;
};

inline constexpr int kBaseDpi = 96;
inline constexpr Point kWindowOrigin{10, 10};
inline constexpr Size kWindowSize{1100, 720};
inline constexpr Size kMinimumWindowSize{480, 600};

// The window's pixels for a logical origin and size at `dpi`, each truncated;
// with a work area, the size is cut so the window ends at its right and bottom
// edges (its left and top edges are not used).
WindowPlacement PlaceWindow(Point origin, Size size, int dpi, std::optional<Rect> work_area);

// The minimum tracking size at `dpi`: 480 × 600 logical units, truncated.
Size MinimumTrackSize(int dpi);

// The position and size a DPI change suggests.
WindowPlacement SuggestedPlacement(const Rect& suggested);

}  // namespace norvale::ui
