// X headers first: they declare with Xlib's Status macro, which ours removes.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#undef Status

#include <cstdlib>
#include <memory>

#include "platform/x11/x11_desktop.hpp"

namespace mc::platform::x11 {

bool X11Backend::is_trusted(bool) {
  Connection::Session s(*conn_);
  return s.alive() && conn_->has_xtest();
}

std::optional<PointF> X11Backend::pointer() {
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(s.dpy(), s.root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  CoordinateFrame f = frame_of(monitors(s), scale(s));
  return PointF{f.to_points_x(rx), f.to_points_y(ry)};
}

bool X11Backend::any_key_down() {
  Connection::Session s(*conn_);
  if (!s.alive()) return false;
  char keys[32] = {};
  XQueryKeymap(s.dpy(), keys);
  if (s.sync_errors() != 0) return false;
  for (char k : keys)
    if (k) return true;
  return false;
}

InputState X11Backend::state() {
  Connection::Session s(*conn_);
  if (!s.alive()) return {};
  // The keys are asked first and the pointer right behind them, so both are answered
  // in one wait, which two Xlib calls (each waiting for its own answer) cannot do. The
  // pointer goes through Xlib so that it knows every request before it was answered.
  xcb_connection_t* c = XGetXCBConnection(s.dpy());
  xcb_query_keymap_cookie_t keys_asked = xcb_query_keymap(c);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  bool on_screen = XQueryPointer(s.dpy(), s.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> k(
      xcb_query_keymap_reply(c, keys_asked, nullptr), &std::free);
  InputState out;
  if (on_screen) {
    CoordinateFrame f = frame_of(monitors(s), scale(s));
    out.pointer = PointF{f.to_points_x(rx), f.to_points_y(ry)};
  }
  if (k)
    for (std::uint8_t byte : k->keys)
      if (byte) out.key_down = true;
  return out;
}

}  // namespace mc::platform::x11
