// Targets, key names and the six input actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/input.hpp"
#include "platform/result.hpp"

namespace mc::actions {

using platform::InputKey;
using platform::ScreenPoint;

inline constexpr std::uint64_t CLICK_SETTLE_MS = 60;
inline constexpr std::uint64_t TYPE_SETTLE_MS = 120;
inline constexpr double SCROLL_STEP = 40;
inline constexpr std::int32_t SCROLL_DEFAULT_LINES = 10;
inline constexpr std::int32_t TITLE_BAR_OFFSET = 12;

// The main display's pixels per point; 1.0 when there is no main display.
double display_scale();

// The pointer position a target names: {"ref": "eN"} (the centre of element N of
// the last snapshot) or {"point": [x, y]} in main-display pixels.
platform::Result<ScreenPoint> resolve_target(const Json& target);

// A key name ("enter", "f5", ...) or one character.
platform::Result<InputKey> parse_key(std::string_view name);
platform::Result<std::vector<InputKey>> parse_keys(const std::vector<std::string>& names);
// The parts of a chord text split at every "+", each trimmed.
std::vector<std::string> split_chord(std::string_view chord);

// One action's input driver: a device plus the keys it holds down. Destroying it
// releases every key still held, in the order they were pressed.
class InputDriver {
 public:
  static platform::Result<std::unique_ptr<InputDriver>> create();
  ~InputDriver();
  InputDriver(const InputDriver&) = delete;
  InputDriver& operator=(const InputDriver&) = delete;

  platform::Status move(ScreenPoint to);
  platform::Status click(platform::MouseButton button);
  platform::Status press(const InputKey& key);    // down, held until release
  platform::Status release(const InputKey& key);  // up
  platform::Status tap(const InputKey& key);      // down then up
  platform::Status type(std::string_view text);
  platform::Status scroll(std::int32_t lines);    // positive: up

 private:
  explicit InputDriver(std::unique_ptr<platform::InputDevice> device);
  std::unique_ptr<platform::InputDevice> device_;
  std::vector<InputKey> held_;
};

// The handlers, each given the action object; {"ok": true} or an error text.
platform::Result<Json> click_action(const Json& action);
platform::Result<Json> press_action(const Json& action);
platform::Result<Json> type_action(const Json& action);
platform::Result<Json> scroll_action(const Json& action);
platform::Result<Json> focus_action(const Json& action);
platform::Result<Json> keys_action(const Json& action);

}  // namespace mc::actions
