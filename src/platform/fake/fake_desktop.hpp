// An in-memory desktop for tests: displays of any size and scale, windows with any
// dictionary, an accessibility tree, a scripted input state and a recorded stream
// of synthetic input events. Configure the public fields, then install desktop().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace mc::platform::fake {

struct FakeDisplay {
  DisplayId id = 1;
  Rect bounds{0, 0, 1440, 900};  // points
  std::uint64_t pixel_width = 1440;  // 0: no mode
  bool main = false;
  // The picture capture gives; nullopt makes capture fail with capture_failure.
  std::optional<RawImage> image;
  std::string capture_failure = "Failed to copy data";
};

// An accessibility element with fixed attributes. Children are kept under
// AXChildren as a list of elements.
class FakeElement : public AxElement, public std::enable_shared_from_this<FakeElement> {
 public:
  AxValue copy_attribute(std::string_view name) override;

  FakeElement& set(std::string name, AxValue value);
  // Appends a child (a null child stands for one the list cannot give).
  FakeElement& add(std::shared_ptr<FakeElement> child);
  std::size_t reads() const;  // attribute reads so far

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AxValue, std::less<>> attributes_;
  std::size_t reads_ = 0;
};

// A node of the usual shape: role, title, description, value, frame in points.
std::shared_ptr<FakeElement> make_element(std::string role, std::string title = "",
                                          std::string description = "",
                                          std::string value = "", Rect frame = {});

enum class EventKind { Move, Click, KeyDown, KeyUp, KeyClick, Type, Scroll };

struct InputEvent {
  EventKind kind = EventKind::Move;
  ScreenPoint point;              // Move
  MouseButton button = MouseButton::Left;  // Click
  InputKey key = NamedKey::Return;  // KeyDown, KeyUp, KeyClick
  std::string text;               // Type
  std::int32_t lines = 0;         // Scroll
  int device = 0;                 // which device posted it (1, 2, ... in creation order)
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

class FakeDesktop : public std::enable_shared_from_this<FakeDesktop> {
 public:
  static std::shared_ptr<FakeDesktop> create();

  // --- configuration (set before the calls under test) ---
  std::vector<FakeDisplay> displays;
  std::optional<long> display_list_error;  // active_displays fails with this code
  std::optional<DisplayId> main_display_id;  // default: first display marked main, else first

  std::optional<std::vector<WindowInfo>> windows = std::vector<WindowInfo>{};
  // Successive window_list calls return these lists in turn (the last one repeats);
  // when empty, `windows` is returned.
  std::vector<std::optional<std::vector<WindowInfo>>> window_script;
  std::optional<std::int64_t> frontmost_pid;

  bool input_trusted = true;
  std::optional<PointF> pointer{PointF{0, 0}};
  // Successive pointer() reads return these in turn (the last repeats); when empty,
  // `pointer`, which pointer moves update.
  std::vector<PointF> pointer_script;
  bool key_down = false;

  bool device_fails = false;  // create_device fails
  // The next event of this kind (and every later one) fails with the kind's detail.
  std::optional<EventKind> failing_event;
  // Fail only at the n-th event of failing_event's kind (1-based); 0: every one.
  int failing_event_nth = 0;
  // Keys the device cannot press: their presses fail, and can_press says so.
  std::vector<InputKey> unpressable;
  // How long each type_text call takes (on its calling thread), like a real server
  // and client taking in the keys.
  std::uint64_t type_delay_ms = 0;
  // The same for each key press (a key down or a key click).
  std::uint64_t key_delay_ms = 0;
  // What double_click reports.
  DoubleClick double_click{};

  bool ax_trusted = true;
  std::shared_ptr<FakeElement> focused_app;  // with AXFocusedWindow set, or not

  // Sleeps are recorded, not slept, unless real_sleep is set.
  bool real_sleep = false;

  // --- observation ---
  std::vector<std::uint64_t> sleeps() const;
  std::vector<InputEvent> events() const;
  int devices_created() const;
  int devices_alive() const;
  std::vector<InputKey> keys_held() const;  // keys down and not yet up, in order
  int window_list_calls() const;

  // The aggregate to install with set_desktop.
  std::shared_ptr<Desktop> desktop();

  // Helpers for tests.
  static WindowInfo window(std::int64_t number, std::string name, std::string owner,
                           Rect bounds, std::int64_t pid = 100, bool onscreen = true);
  // Sets the focused window of a new focused application and returns the window.
  std::shared_ptr<FakeElement> focus_window(std::shared_ptr<FakeElement> window);

  // internal, used by the facilities
  mutable std::mutex mutex;
  std::vector<InputEvent> events_;
  int devices_created_ = 0;
  int devices_alive_ = 0;
  std::vector<InputKey> held_;
  std::size_t pointer_reads_ = 0;
  int window_list_calls_ = 0;
  std::map<EventKind, int> event_counts_;
  std::vector<std::uint64_t> sleeps_;

 private:
  FakeDesktop() = default;
};

}  // namespace mc::platform::fake
