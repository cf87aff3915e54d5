/*
 * Turns logical positions and sizes into pixels by the ratio of the DPI to 96; at 120 DPI, 10
 * becomes 12.5 and is cut to 12.
 */
#include "ui/host/geometry.h"

#include <algorithm>

namespace norvale::ui {
namespace {

// The cast avoids integer division, which would make 120 / 96 equal to 1.
double Scale(int dpi) { return static_cast<double>(dpi) / kBaseDpi; }
int Scaled(int v, double scale) { return static_cast<int>(v * scale); }

}  // namespace

WindowPlacement PlaceWindow(Point origin, Size size, int dpi, std::optional<Rect> work_area) {
  const double scale = Scale(dpi);
  WindowPlacement p{.origin = {Scaled(origin.x, scale), Scaled(origin.y, scale)},
                    .size = {Scaled(size.width, scale), Scaled(size.height, scale)}};
  if (work_area) {
    // Measured from the scaled origin: with a right edge of 1024 and an origin of 10, at most 1014
    // remain.
    p.size.width = std::min(p.size.width, work_area->right - p.origin.x);
    p.size.height = std::min(p.size.height, work_area->bottom - p.origin.y);
  }
  return p;
}

Size MinimumTrackSize(int dpi) {
  const double scale = Scale(dpi);
  return {Scaled(kMinimumWindowSize.width, scale), Scaled(kMinimumWindowSize.height, scale)};
}

WindowPlacement SuggestedPlacement(const Rect& r) {
  return {.origin = {r.left, r.top}, .size = {r.right - r.left, r.bottom - r.top}};
}

}  // namespace norvale::ui
