// X headers first: they declare with Xlib's Status macro, which ours removes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/x11/x11_desktop.hpp"

namespace mc::platform::x11 {
namespace {

std::optional<Monitor> find_monitor(const std::vector<Monitor>& ms, DisplayId id) {
  for (const Monitor& m : ms)
    if (m.id == id) return m;
  return std::nullopt;
}

// The picture's pixels as one of the byte layouts the caller knows, read in place
// from the image's memory, which `keep` holds; other server formats are converted to
// blue-green-red-unused.
RawImage to_raw(XImage* img, std::shared_ptr<const void> keep) {
  RawImage raw;
  raw.width = static_cast<std::uint32_t>(img->width);
  raw.height = static_cast<std::uint32_t>(img->height);
  const bool lsb = img->byte_order == LSBFirst;
  if (img->bits_per_pixel == 32 && lsb && img->green_mask == 0xff00 &&
      ((img->red_mask == 0xff0000 && img->blue_mask == 0xff) ||
       (img->red_mask == 0xff && img->blue_mask == 0xff0000))) {
    raw.layout = img->red_mask == 0xff0000 ? PixelLayout::Bgrx : PixelLayout::Rgbx;
    raw.stride = static_cast<std::size_t>(img->bytes_per_line);
    raw.lent = std::shared_ptr<const std::uint8_t>(std::move(keep),
                                                   reinterpret_cast<const std::uint8_t*>(img->data));
    raw.lent_size = raw.stride * raw.height;
    return raw;
  }
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  raw.layout = PixelLayout::Bgrx;
  raw.stride = static_cast<std::size_t>(raw.width) * 4;
  raw.data.resize(raw.stride * raw.height);
  for (int y = 0; y < img->height; ++y) {
    std::uint8_t* row = raw.data.data() + raw.stride * static_cast<std::size_t>(y);
    for (int x = 0; x < img->width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      row[x * 4 + 0] = channel(px, img->blue_mask);
      row[x * 4 + 1] = channel(px, img->green_mask);
      row[x * 4 + 2] = channel(px, img->red_mask);
      row[x * 4 + 3] = 255;
    }
  }
  return raw;
}

}  // namespace

Result<std::vector<DisplayId>> X11Backend::active_displays(std::size_t max) {
  Connection::Session s(*conn_);
  if (!s.alive()) return fail("no connection to the X server", 1000);
  std::vector<DisplayId> ids;
  for (const Monitor& m : monitors(s)) {
    if (ids.size() >= max) break;
    ids.push_back(m.id);
  }
  return ids;
}

bool X11Backend::is_main(DisplayId display) {
  Connection::Session s(*conn_);
  auto m = find_monitor(monitors(s), display);
  return m && m->primary;
}

DisplayId X11Backend::main_display_id() {
  Connection::Session s(*conn_);
  auto m = pick_main(monitors(s));
  return m ? m->id : 0;
}

Rect X11Backend::bounds(DisplayId display) {
  Connection::Session s(*conn_);
  auto ms = monitors(s);
  auto m = find_monitor(ms, display);
  if (!m) return {};
  CoordinateFrame f = frame_of(ms, scale(s));
  return Rect{f.to_points_x(m->x), f.to_points_y(m->y), m->width / f.scale, m->height / f.scale};
}

std::uint64_t X11Backend::mode_pixel_width(DisplayId display) {
  Connection::Session s(*conn_);
  auto m = find_monitor(monitors(s), display);
  return m ? m->width : 0;
}

Result<RawImage> X11Backend::capture(DisplayId display) {
  Connection::Session s(*conn_);
  if (!s.alive()) return fail("no connection to the X server");
  auto m = find_monitor(s.monitors(), display);
  if (!m) return fail("Failed to copy data");
  Display* dpy = s.dpy();
  int screen = DefaultScreen(dpy);
  // Only the part of the monitor that lies on the root window can be read.
  int x0 = std::max(m->x, 0), y0 = std::max(m->y, 0);
  int x1 = std::min<int>(m->x + static_cast<int>(m->width), DisplayWidth(dpy, screen));
  int y1 = std::min<int>(m->y + static_cast<int>(m->height), DisplayHeight(dpy, screen));
  if (x1 <= x0 || y1 <= y0) return fail("Failed to copy data");
  unsigned w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);

  if (conn_->has_shm()) {
    // The segment is sized for the image Xlib lays out for these dimensions. The
    // picture is read from it in place: the segment stays lent to this capture until
    // the caller drops the picture, so captures on other threads use other segments.
    XShmSegmentInfo probe{};
    XImage* sized = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &probe, w, h);
    if (sized) {
      std::size_t bytes = static_cast<std::size_t>(sized->bytes_per_line) * h;
      XDestroyImage(sized);
      if (auto seg = conn_->lend_shm_segment(bytes)) {
        XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, seg->shmaddr, seg.get(), w, h);
        if (img) {
          Bool got = XShmGetImage(dpy, s.root(), img, x0, y0, AllPlanes);
          int err = s.sync_errors();
          RawImage raw;
          if (got && err == 0) raw = to_raw(img, seg);
          XDestroyImage(img);  // the image header only; the segment goes back when unused
          if (got && err == 0) return raw;
        }
      }
    }
  }
  XImage* img = XGetImage(dpy, s.root(), x0, y0, w, h, AllPlanes, ZPixmap);
  s.sync_errors();
  if (!img || !img->data) {
    if (img) XDestroyImage(img);
    return fail("Failed to copy data");
  }
  std::shared_ptr<XImage> owned(img, [](XImage* i) { XDestroyImage(i); });
  return to_raw(img, owned);
}

}  // namespace mc::platform::x11
