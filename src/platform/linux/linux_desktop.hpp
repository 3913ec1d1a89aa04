// The desktop of a Linux X11 session, as start-up installs it with set_desktop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace mc::platform {

struct LinuxDesktop {
  std::shared_ptr<Desktop> desktop;
  // One line per facility that could not be reached ("display: ...").
  std::vector<std::string> problems;
};

// Connects to the X server of $DISPLAY (displays, windows, input) and to the
// accessibility bus. The desktop is never null: a facility that cannot be reached (no
// display, no XTEST extension, no accessibility bus) is left unavailable, so its
// actions report their failure texts.
LinuxDesktop connect_linux_desktop();

}  // namespace mc::platform
