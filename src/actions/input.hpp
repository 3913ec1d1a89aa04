// Targets, key names and the six input actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actions/pacing.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/input_device.hpp"

namespace mc::actions {

using platform::InputKey;
using platform::ScreenPoint;

inline constexpr std::uint64_t CLICK_SETTLE_MS = 60;
inline constexpr std::uint64_t TYPE_SETTLE_MS = 120;
inline constexpr double SCROLL_STEP = 40;
inline constexpr std::int32_t SCROLL_DEFAULT_LINES = 10;
inline constexpr std::int32_t TITLE_BAR_OFFSET = 12;
// The bursts of a long action, between which it checks that it may go on: small, so
// that nothing much is typed after the person stopped it.
inline constexpr std::size_t TYPE_BATCH_CHARS = 24;
inline constexpr std::int32_t SCROLL_BATCH_LINES = 20;
// More wheel lines than any view scrolls at once; a request for millions would hold
// the server for minutes.
inline constexpr std::int32_t SCROLL_MAX_LINES = 1000;
// More keys than a keyboard holds down at once: a chord with more parts is refused
// before anything is pressed.
inline constexpr std::size_t CHORD_MAX_KEYS = 16;
inline constexpr const char* CHORD_TOO_LONG_TEXT = "Too many keys in one chord (at most 16)";
// Added to what is left of the double-click time, so that the server's timestamps,
// not only ours, see the two clicks apart.
inline constexpr std::uint64_t DOUBLE_CLICK_MARGIN_MS = 30;
inline constexpr const char* ACTIVE_TEXT =
    "The person is using the computer right now. Try again in a moment.";

// The main display's pixels per point; 1.0 when there is no main display.
double display_scale();

// The pointer position a target names: {"ref": "eN"} (the centre of element N of
// the last snapshot) or {"point": [x, y]} in main-display pixels.
Result<ScreenPoint> resolve_target(const Json& target);

// A key name ("enter", "f5", ...) or one character.
Result<InputKey> parse_key(std::string_view name);
Result<std::vector<InputKey>> parse_keys(const std::vector<std::string>& names);
// The parts of a chord text split at every "+", each trimmed.
std::vector<std::string> split_chord(std::string_view chord);

// The text as the keyboard types it: "\r\n" becomes one line break (one Return),
// cut into pieces of at most `chars` characters, never inside a character.
std::vector<std::string> type_batches(std::string_view text, std::size_t chars);

// How long a click of `button` at `at` must wait so that it is not taken for the
// second half of a double-click with the previous click of the program; 0 when the
// previous click was of another button, far from here, or long enough ago.
std::uint64_t double_click_wait(platform::ScreenPoint at, platform::MouseButton button);
// Records a click of the program, for the next double_click_wait.
void note_click(platform::ScreenPoint at, platform::MouseButton button);
// Forgets the previous click (tests).
void forget_clicks();

// One action's input driver: a device plus the keys it holds down. Destroying it
// releases every key still held, in the order they were pressed.
class InputDriver {
 public:
  static Result<std::unique_ptr<InputDriver>> create();
  ~InputDriver();
  InputDriver(const InputDriver&) = delete;
  InputDriver& operator=(const InputDriver&) = delete;

  Status move(ScreenPoint to);
  Status click(platform::MouseButton button);
  Status press(const InputKey& key);    // down, held until release
  Status release(const InputKey& key);  // up
  Status tap(const InputKey& key);      // down then up
  // Fails as the key's press would when the device cannot press it at all.
  Status can_press(const InputKey& key);
  Status type(std::string_view text);
  Status scroll(std::int32_t lines);    // positive: up
  // Lets go of every key still held, in the order they went down.
  void release_all();
  bool holds_keys() const;
  // Whether a key that this driver does not hold is down (the person's).
  bool other_key_down();

 private:
  explicit InputDriver(std::unique_ptr<platform::InputDevice> device);
  std::unique_ptr<platform::InputDevice> device_;
  std::vector<InputKey> held_;
};

// The handlers, each given the action object; {"ok": true} or an error text. The
// coroutines run their blocking steps and pauses through `pacing`, which may end
// them between bursts; the plain forms run inline on the calling thread.
boost::asio::awaitable<Result<Json>> click_steps(const Json& action, Pacing& pacing);
boost::asio::awaitable<Result<Json>> press_steps(const Json& action, Pacing& pacing);
boost::asio::awaitable<Result<Json>> type_steps(const Json& action, Pacing& pacing);
boost::asio::awaitable<Result<Json>> scroll_steps(const Json& action, Pacing& pacing);
boost::asio::awaitable<Result<Json>> focus_steps(const Json& action, Pacing& pacing);
boost::asio::awaitable<Result<Json>> keys_steps(const Json& action, Pacing& pacing);

Result<Json> click_action(const Json& action);
Result<Json> press_action(const Json& action);
Result<Json> type_action(const Json& action);
Result<Json> scroll_action(const Json& action);
Result<Json> focus_action(const Json& action);
Result<Json> keys_action(const Json& action);

}  // namespace mc::actions
