// Input state (pointer, keys held) and synthetic input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "platform/displays.hpp"

namespace mc::platform {

// The pointer and the keyboard read together.
struct InputState {
  std::optional<PointF> pointer;  // as pointer() gives it
  bool key_down = false;          // as any_key_down() gives it
};

class InputStatePoller {
 public:
  virtual ~InputStatePoller() = default;

  // Whether the program may read and synthesise input. `prompt` asks the system to
  // show its permission prompt when not (X11 has none: the answer is whether the
  // display opens and has the XTEST extension).
  virtual bool is_trusted(bool prompt) = 0;

  // The pointer position in points; nullopt when it cannot be read.
  virtual std::optional<PointF> pointer() = 0;

  // Whether any key of the keyboard is held down now, modifier keys included (mouse
  // buttons are not keys).
  virtual bool any_key_down() = 0;

  // Both at one moment; a backend that can ask the two questions at once saves a wait
  // for the server.
  virtual InputState state() { return {pointer(), any_key_down()}; }
};

// The named keys. Each maps to a key of the keyboard (X11: the keysym in the comment).
enum class NamedKey {
  Return,     // Return
  Tab,        // Tab
  Escape,     // Escape
  Backspace,  // BackSpace
  Delete,     // Delete (forward)
  Space,      // space
  Up,         // Up
  Down,       // Down
  Left,       // Left
  Right,      // Right
  Home,       // Home
  End,        // End
  PageUp,     // Prior
  PageDown,   // Next
  Control,    // Control_L
  Shift,      // Shift_L
  Option,     // Alt_L
  Command,    // Super_L
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// A key to press: a named key, or one character (a Unicode scalar value), pressed as
// the key that produces it in the current keyboard layout.
using InputKey = std::variant<NamedKey, char32_t>;

enum class MouseButton { Left, Right };

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// One action's connection for posting events. Destroying it frees what it holds;
// keys still held are the caller's business (it releases them before).
// A failing call returns Failure whose message is the detail, one of:
// "failed creating event to move the mouse", "failed creating event to enter mouse
// button", "failed creating event to scroll", "failed creating event to press the
// key", "failed creating event to release the key", "failed creating event to enter
// the text".
class InputDevice {
 public:
  virtual ~InputDevice() = default;

  // Moves the pointer to an absolute position in points.
  virtual Status move_pointer(ScreenPoint to) = 0;
  // Presses and releases the button at the pointer's position, as one single click.
  virtual Status click(MouseButton button) = 0;
  virtual Status key_down(const InputKey& key) = 0;
  virtual Status key_up(const InputKey& key) = 0;
  // Down then up.
  virtual Status key_click(const InputKey& key) = 0;
  // Whether a press of `key` can be made at all (no key produces a control character,
  // for one); a chord asks for each of its keys before it presses the first.
  virtual bool can_press(const InputKey& key) = 0;
  // Types the UTF-8 text as it stands (every character arrives, also those no key of
  // the layout produces), whatever the keyboard's state: locked modifiers (Caps Lock,
  // NumLock) and a locked layout group do not change what arrives. Line feed and
  // carriage return are Return (the caller joins "\r\n" into one), tab is Tab; the
  // other control characters are left out. Key presses and clicks of keys ignore the
  // keyboard's state in the same way.
  virtual Status type_text(std::string_view text) = 0;
  // One vertical wheel event of `lines` lines: positive scrolls up (away from the
  // user), negative down; 0 posts an event that moves nothing.
  virtual Status scroll_lines(std::int32_t lines) = 0;
  // Whether a key of the keyboard is down that this device does not hold down itself
  // (modifier keys included); false when the keyboard cannot be read.
  virtual bool other_key_down() = 0;
};

// The longest double-click time taken from the desktop's settings, which any program
// of the session may set: clicks wait for it.
inline constexpr std::uint64_t DOUBLE_CLICK_MAX_MS = 2000;

// When two clicks of one button count as a double-click on this desktop.
struct DoubleClick {
  std::uint64_t interval_ms = 400;  // the second click must come within this time (at most DOUBLE_CLICK_MAX_MS)
  double distance = 5;              // and lie within this many points of the first
  friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
};

class InputSynthesis {
 public:
  virtual ~InputSynthesis() = default;

  // A new device; Failure when no event source can be made (no display, no XTEST).
  virtual Result<std::unique_ptr<InputDevice>> create_device() = 0;

  // The desktop's double-click settings now (X11: XSETTINGS Net/DoubleClickTime and
  // Net/DoubleClickDistance; the defaults when no settings manager runs).
  virtual DoubleClick double_click() { return {}; }

  // While the returned hold lives, every question about the displays (and every
  // conversion between points and the server's pixels) is answered from one reading
  // of the display list, taken at the first question: one input action's worth.
  // Backends that read nothing from a server may return nullptr.
  virtual std::shared_ptr<void> hold_displays() { return nullptr; }
};

}  // namespace mc::platform
