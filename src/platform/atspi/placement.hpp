// Where an application's extents lie on the screen: the rules that place a window's
// elements in root pixels and in points.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/displays.hpp"

namespace mc::platform::atspi {

// How many root-window pixels one unit of an application's extents is, from its
// window's extents and that window's frame on the display server. GTK reports
// logical units (root pixels divided by its scale), browsers report root pixels, so
// the factor is measured per window: the whole ratio of the two sizes when width and
// height agree on it, else 1.
double extents_unit(double extents_width, double extents_height, const Rect& root_frame);

// Where one window's extents lie in root pixels: root = extents * unit + origin. The
// unit is extents_unit's, from the window's frame. The origin is the corner of the
// window's own area when the window reports its extents at (0, 0) with that area's
// size while the area lies elsewhere: GTK 4 knows no position on an X screen and
// reports every box relative to its window. Otherwise it is 0, 0 (a toolkit that
// reports its frame, decorations included, at (0, 0) is where it says).
struct ExtentsPlacement {
  double unit = 1.0;
  double origin_x = 0;
  double origin_y = 0;
};
ExtentsPlacement extents_placement(const std::vector<std::int32_t>& window_extents, const Rect& root_frame,
                                   const std::optional<Rect>& client_area);

// Extents (x, y, width, height) of an element of a window so placed, in points.
Rect extents_in_points(const std::vector<std::int32_t>& extents, const ExtentsPlacement& place,
                       const CoordinateFrame& f);

}  // namespace mc::platform::atspi
