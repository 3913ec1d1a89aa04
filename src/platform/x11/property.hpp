// Reading window properties, whatever their item size.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/x11/connection.hpp"

namespace mc::platform::x11 {

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> longs;  // format 32 (and 16, widened)
};

// The property, or nullopt when the window or the property does not exist.
std::optional<Property> read_property(Connection::Session& s, Window w, Atom prop, Atom type = AnyPropertyType);

}  // namespace mc::platform::x11
