// The desktop the program observes and drives: one aggregate of the facilities,
// installed once at start-up and read by every action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/accessibility.hpp"
#include "platform/displays.hpp"
#include "platform/input_device.hpp"
#include "platform/windows.hpp"

namespace mc::platform {

// Pauses of the calling thread (the actions' fixed waits).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for `ms` milliseconds; 0 returns at once.
  virtual void sleep_ms(std::uint64_t ms) = 0;
  // True for the real sleeper, whose pauses a caller on the asynchronous runtime may
  // take on a timer instead; stand-ins (tests) are asked as they are.
  virtual bool is_wall_clock() const { return false; }
};

// Every facility may be called from several threads at once.
struct Desktop {
  std::shared_ptr<Displays> displays;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<InputStatePoller> input_state;
  std::shared_ptr<InputSynthesis> input;
  std::shared_ptr<Accessibility> accessibility;
  // Left null by backends: set_desktop puts the real thread sleep there.
  std::shared_ptr<Sleeper> sleeper;
  // Gives back what connecting changed in the user's session (the session's
  // accessibility switch); may be empty. Run by leave_desktop.
  std::function<void()> restore_session;
};

// A desktop that could not be reached: no display list (code 1000), no window
// list, no frontmost application, not trusted, no input device, no accessibility.
// `reason` goes into the failures' messages where a caller shows them.
Desktop unavailable_desktop(const std::string& reason);

// Installs the process-wide desktop. Members left null are filled with those of
// unavailable_desktop. Passing nullptr installs an unavailable desktop.
void set_desktop(std::shared_ptr<Desktop> desktop);

// The installed desktop; never null and no member is null. Before any set_desktop
// call: an unavailable desktop. Callers keep the pointer for the length of one
// operation so a concurrent set_desktop cannot pull it away.
std::shared_ptr<const Desktop> desktop();

// At the program's end: the installed desktop gives back what it changed in the
// session. Later calls do nothing more.
void leave_desktop();

}  // namespace mc::platform
