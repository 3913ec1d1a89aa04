/*
 * Turns an application's reported extents into root pixels and then points. extents_unit measures
 * the scale between a window's extents and its frame on the display server; extents_placement uses
 * it once per window, with the window's own extents, to fix the unit and origin. extents_in_points
 * then applies that one placement to each element of the window.
 */
#include "platform/atspi/placement.hpp"

#include <cmath>

namespace mc::platform::atspi {

double extents_unit(double extents_width, double extents_height, const Rect& root_frame) {
  // The negated comparisons also catch NaN, so any size that is not positive falls back to 1.
  if (!(extents_width > 0) || !(extents_height > 0) || !(root_frame.width > 0) || !(root_frame.height > 0)) return 1.0;
  double across = std::round(root_frame.width / extents_width);
  double down = std::round(root_frame.height / extents_height);
  // Example: a frame of 1920×1080 against extents of 1000×500 gives 1.92 and 2.16, both rounding
  // to 2, so the unit is 2; a frame of 2000×1200 against 1000×1200 gives 2 and 1, which disagree,
  // so the unit is 1.
  if (across != down || across < 1 || across > 8) return 1.0;
  return across;
}

ExtentsPlacement extents_placement(const std::vector<std::int32_t>& window_extents, const Rect& root_frame,
                                   const std::optional<Rect>& client_area) {
  ExtentsPlacement p;
  if (window_extents.size() != 4) return p;
  p.unit = extents_unit(window_extents[2], window_extents[3], root_frame);
  // Without a known client area, or with a nonzero reported corner, the origin stays 0, 0 and only
  // the unit applies.
  if (!client_area || window_extents[0] != 0 || window_extents[1] != 0) return p;
  // The size tells a window that reports its own area from one that reports its
  // frame: within one unit, as the toolkit rounds its logical size.
  const bool own_area = std::abs(window_extents[2] * p.unit - client_area->width) <= p.unit &&
                        std::abs(window_extents[3] * p.unit - client_area->height) <= p.unit;
  if (own_area) {
    p.origin_x = client_area->x;
    p.origin_y = client_area->y;
  }
  return p;
}

Rect extents_in_points(const std::vector<std::int32_t>& e, const ExtentsPlacement& p, const CoordinateFrame& f) {
  if (e.size() != 4) return {};
  // Example: extents (10, 20, 100, 50) with unit 2, origin (300, 0), frame origin (0, 0) and scale
  // 2 give (160, 20, 100, 50).
  return Rect{(e[0] * p.unit + p.origin_x - f.origin_x) / f.scale, (e[1] * p.unit + p.origin_y - f.origin_y) / f.scale,
              e[2] * p.unit / f.scale, e[3] * p.unit / f.scale};
}

}  // namespace mc::platform::atspi
