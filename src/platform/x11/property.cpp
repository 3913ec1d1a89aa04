#include "platform/x11/property.hpp"

namespace mc::platform::x11 {

std::optional<Property> read_property(Connection::Session& s, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(s.dpy(), w, prop, 0, 1L << 22, False, type, &actual, &format, &count,
                              &after, &data);
  if (rc != Success || actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  if (data) {
    if (format == 8) {
      p.bytes.assign(data, data + count);
    } else if (format == 16) {
      auto* v = reinterpret_cast<unsigned short*>(data);
      p.longs.assign(v, v + count);
    } else if (format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
      p.longs.assign(v, v + count);
    }
    XFree(data);
  }
  return p;
}

}  // namespace mc::platform::x11
