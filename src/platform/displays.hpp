// Displays and display capture.
//
// Coordinates are points: global desktop coordinates with the origin at the top-left
// corner of the main display, y growing downwards. On X11 one point is one X pixel
// divided by the desktop's scale (1.0 unless the desktop declares one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.hpp"

namespace mc::platform {

using DisplayId = std::uint32_t;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// How pixels of the display server's root window turn into points:
// points = (root - origin) / scale, where origin is the main display's top-left corner.
struct CoordinateFrame {
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1.0;
  double to_points_x(double root_x) const { return (root_x - origin_x) / scale; }
  double to_points_y(double root_y) const { return (root_y - origin_y) / scale; }
  double to_root_x(double px) const { return px * scale + origin_x; }
  double to_root_y(double py) const { return py * scale + origin_y; }
};

struct PointF {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

// Byte order of one 4-byte pixel as a capture delivers it.
enum class PixelLayout {
  Bgra,  // blue, green, red, alpha
  Bgrx,  // blue, green, red, unused byte (the picture is opaque)
  Rgba,  // red, green, blue, alpha
  Rgbx,  // red, green, blue, unused byte (the picture is opaque)
};

// A display's picture as the backend delivers it: `height` rows of `stride` bytes,
// of which the first width * 4 bytes of each row are pixels. The bytes may be
// fewer than height * stride when the backend got less than it asked for; the
// caller checks. No bytes means the capture produced no pixels at all.
//
// The bytes are either the image's own (`data`) or lent by the backend (`lent`, for
// example the shared-memory segment the server wrote into), valid while `lent` or a
// copy of it lives and written by nobody meanwhile; `data` is then empty.
struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  PixelLayout layout = PixelLayout::Bgrx;
  std::vector<std::uint8_t> data{};
  std::shared_ptr<const std::uint8_t> lent{};
  std::size_t lent_size = 0;

  const std::uint8_t* bytes() const { return lent ? lent.get() : data.data(); }
  std::size_t size() const { return lent ? lent_size : data.size(); }
};

class Displays {
 public:
  virtual ~Displays() = default;

  // The active displays in the system's order, at most `max` of them (the caller asks
  // for 16). An empty list when there is no display. Failure when the list cannot be
  // read at all; Failure::code is the error number the caller reports (1000 when the
  // backend has none better, e.g. no connection to the display server).
  virtual Result<std::vector<DisplayId>> active_displays(std::size_t max) = 0;

  // Whether the display is the main one (X11: the XRandR primary output). Several or
  // none may answer true; the caller picks.
  virtual bool is_main(DisplayId display) = 0;

  // The id the system names as main when asked directly, even with no active
  // display (X11: the primary output, else the first CRTC in use, else 0).
  virtual DisplayId main_display_id() = 0;

  // Bounds in points; all zero for an unknown display.
  virtual Rect bounds(DisplayId display) = 0;

  // Pixel width of the display's current mode; 0 when it has no mode or is unknown.
  virtual std::uint64_t mode_pixel_width(DisplayId display) = 0;

  // A picture of everything shown on the display, at its native pixel size (points
  // times scale). Failure with a short text (for example "Failed to copy data").
  virtual Result<RawImage> capture(DisplayId display) = 0;
};

}  // namespace mc::platform
