// The desktop of a Linux X11 session, as start-up installs it with set_desktop.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace mc::platform {

// Connects to the X server of $DISPLAY (displays, windows, input) and to the
// accessibility bus. Never null: a facility that cannot be reached (no display, no
// XTEST extension, no accessibility bus) is left unavailable, so its actions report
// their failure texts; `problems`, when given, receives one line per such facility.
std::shared_ptr<Desktop> connect_linux_desktop(std::string* problems = nullptr);

}  // namespace mc::platform
