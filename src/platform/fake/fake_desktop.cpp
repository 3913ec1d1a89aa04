/*
 * Implements the test desktop. Each facility class holds a shared pointer to one FakeDesktop and,
 * under its single mutex, answers from the public configuration fields and writes what it observes
 * into the underscored fields, which the observation getters copy out. FakeElement has its own
 * mutex and attribute map, apart from the desktop's. Devices count events per kind to decide
 * scripted failures, record each accepted event with their creation number, and apply side effects
 * such as pointer moves and held keys only after acceptance. A FakeDesktop must come from
 * create(), since desktop() calls shared_from_this.
 */
#include "platform/fake/fake_desktop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace mc::platform::fake {

AxValue FakeElement::copy_attribute(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Every lookup counts, hits and misses alike.
  ++reads_;
  auto it = attributes_.find(name);
  // An absent attribute answers AxNone rather than failing.
  if (it == attributes_.end()) return AxNone{};
  return it->second;
}

// Replaces any earlier value under the same name; returns the element so calls chain.
FakeElement& FakeElement::set(std::string name, AxValue value) {
  std::lock_guard lock(mutex_);
  attributes_[std::move(name)] = std::move(value);
  return *this;
}

FakeElement& FakeElement::add(std::shared_ptr<FakeElement> child) {
  std::lock_guard lock(mutex_);
  auto& slot = attributes_[std::string(AX_CHILDREN)];
  // Any value under AX_CHILDREN other than an element list is replaced by an empty list before the
  // append, so an earlier set of that name is lost.
  if (!std::holds_alternative<std::vector<AxElementRef>>(slot)) slot = std::vector<AxElementRef>{};
  std::get<std::vector<AxElementRef>>(slot).push_back(std::move(child));
  return *this;
}

std::size_t FakeElement::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// The frame is split in two attributes: Rect{10, 20, 300, 40} gives position (10, 20) and size 300
// by 40. The element has no children until add is called.
std::shared_ptr<FakeElement> make_element(std::string role, std::string title,
                                          std::string description, std::string value,
                                          Rect frame) {
  auto e = std::make_shared<FakeElement>();
  e->set(std::string(AX_ROLE), std::move(role));
  e->set(std::string(AX_TITLE), std::move(title));
  e->set(std::string(AX_DESCRIPTION), std::move(description));
  e->set(std::string(AX_VALUE), std::move(value));
  e->set(std::string(AX_POSITION), AxPoint{frame.x, frame.y});
  e->set(std::string(AX_SIZE), AxSize{frame.width, frame.height});
  return e;
}

namespace {

class FakeDisplays final : public Displays {
 public:
  explicit FakeDisplays(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}

  Result<std::vector<DisplayId>> active_displays(std::size_t max) override {
    std::lock_guard lock(d_->mutex);
    // A configured error wins over the display list; the message is fixed and the code is the
    // field's.
    if (d_->display_list_error) return fail("display list", *d_->display_list_error);
    std::vector<DisplayId> ids;
    for (const auto& disp : d_->displays) {
      // Keeps vector order and stops at max: three displays with max 2 give the first two ids.
      if (ids.size() >= max) break;
      ids.push_back(disp.id);
    }
    return ids;
  }
  bool is_main(DisplayId id) override {
    std::lock_guard lock(d_->mutex);
    const FakeDisplay* disp = find(id);
    return disp && disp->main;
  }
  // Precedence: the explicit main_display_id, then the first display marked main, then the first
  // display, then 0 when there are none.
  DisplayId main_display_id() override {
    std::lock_guard lock(d_->mutex);
    if (d_->main_display_id) return *d_->main_display_id;
    for (const auto& disp : d_->displays)
      if (disp.main) return disp.id;
    return d_->displays.empty() ? 0 : d_->displays.front().id;
  }
  Rect bounds(DisplayId id) override {
    std::lock_guard lock(d_->mutex);
    const FakeDisplay* disp = find(id);
    return disp ? disp->bounds : Rect{};
  }
  std::uint64_t mode_pixel_width(DisplayId id) override {
    std::lock_guard lock(d_->mutex);
    const FakeDisplay* disp = find(id);
    return disp ? disp->pixel_width : 0;
  }
  Result<RawImage> capture(DisplayId id) override {
    std::lock_guard lock(d_->mutex);
    const FakeDisplay* disp = find(id);
    // An unknown id fails with a fixed text; a known display without an image fails with its own
    // capture_failure.
    if (!disp) return fail("Failed to copy data");
    if (!disp->image) return fail(disp->capture_failure);
    return *disp->image;
  }

 private:
  // Linear search; with duplicate ids the first match answers.
  const FakeDisplay* find(DisplayId id) const {
    for (const auto& disp : d_->displays)
      if (disp.id == id) return &disp;
    return nullptr;
  }
  std::shared_ptr<FakeDesktop> d_;
};

class FakeWindows final : public Windows {
 public:
  explicit FakeWindows(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  std::optional<std::vector<WindowInfo>> window_list() override {
    std::lock_guard lock(d_->mutex);
    // The counter advances on every call, script or not, so window_list_calls reports all reads.
    int call = d_->window_list_calls_++;
    if (d_->window_script.empty()) return d_->windows;
    // Clamped to the last entry: with two scripted lists, calls 0, 1, 2 read entries 0, 1, 1.
    std::size_t i = std::min<std::size_t>(call, d_->window_script.size() - 1);
    return d_->window_script[i];
  }
  std::optional<std::int64_t> frontmost_pid() override {
    std::lock_guard lock(d_->mutex);
    return d_->frontmost_pid;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeInputState final : public InputStatePoller {
 public:
  explicit FakeInputState(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  bool is_trusted(bool) override {
    std::lock_guard lock(d_->mutex);
    return d_->input_trusted;
  }
  std::optional<PointF> pointer() override {
    std::lock_guard lock(d_->mutex);
    if (d_->pointer_script.empty()) return d_->pointer;
    // Unlike window_list_calls_, pointer_reads_ advances only while a script is set; three reads
    // of a two-entry script give entries 0, 1, 1.
    std::size_t i = std::min(d_->pointer_reads_++, d_->pointer_script.size() - 1);
    return d_->pointer_script[i];
  }
  bool any_key_down() override {
    std::lock_guard lock(d_->mutex);
    return d_->key_down;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

// KeyDown and KeyClick share one detail. The return after the switch covers a value outside the
// enum.
const char* detail_of(EventKind kind) {
  switch (kind) {
    case EventKind::Move: return "failed creating event to move the mouse";
    case EventKind::Click: return "failed creating event to enter mouse button";
    case EventKind::Scroll: return "failed creating event to scroll";
    case EventKind::KeyDown:
    case EventKind::KeyClick: return "failed creating event to press the key";
    case EventKind::KeyUp: return "failed creating event to release the key";
    case EventKind::Type: return "failed creating event to enter the text";
  }
  return "";
}

class FakeDevice final : public InputDevice {
 public:
  FakeDevice(std::shared_ptr<FakeDesktop> d, int number) : d_(std::move(d)), number_(number) {}
  // Destruction lowers the live count under the lock, so devices_alive tracks devices not yet
  // destroyed.
  ~FakeDevice() override {
    std::lock_guard lock(d_->mutex);
    --d_->devices_alive_;
  }
  Status move_pointer(ScreenPoint to) override {
    InputEvent e{.kind = EventKind::Move, .point = to};
    // The effect runs inside post under the lock and only for an accepted event, so a failed move
    // leaves pointer as it was.
    return post(e, [&] { d_->pointer = PointF{double(to.x), double(to.y)}; });
  }
  Status click(MouseButton button) override {
    return post(InputEvent{.kind = EventKind::Click, .button = button}, [] {});
  }
  Status key_down(const InputKey& key) override {
    // The delay is slept before post and outside the lock, so a slow press does not stall the
    // other facilities.
    take_time(&FakeDesktop::key_delay_ms);
    return post(InputEvent{.kind = EventKind::KeyDown, .key = key}, [&] { d_->held_.push_back(key); });
  }
  Status key_up(const InputKey& key) override {
    return post(InputEvent{.kind = EventKind::KeyUp, .key = key}, [&] {
      // Removes only the first matching held key; releasing a key that is not held is still
      // recorded and succeeds.
      auto it = std::find(d_->held_.begin(), d_->held_.end(), key);
      if (it != d_->held_.end()) d_->held_.erase(it);
    });
  }
  Status key_click(const InputKey& key) override {
    take_time(&FakeDesktop::key_delay_ms);
    return post(InputEvent{.kind = EventKind::KeyClick, .key = key}, [] {});
  }
  bool can_press(const InputKey& key) override {
    std::lock_guard lock(d_->mutex);
    return std::find(d_->unpressable.begin(), d_->unpressable.end(), key) == d_->unpressable.end();
  }
  Status type_text(std::string_view text) override {
    take_time(&FakeDesktop::type_delay_ms);
    return post(InputEvent{.kind = EventKind::Type, .text = std::string(text)}, [] {});
  }
  Status scroll_lines(std::int32_t lines) override {
    return post(InputEvent{.kind = EventKind::Scroll, .lines = lines}, [] {});
  }
  bool other_key_down() override {
    std::lock_guard lock(d_->mutex);
    return d_->key_down;  // the person's keys; the devices' own are in held_
  }

 private:
  // Sleeps the delay that the field sets, on the calling thread.
  void take_time(std::uint64_t FakeDesktop::*delay_ms) {
    std::uint64_t delay = 0;
    {
      std::lock_guard lock(d_->mutex);
      // The member pointer picks which delay field to read; the value is copied under the lock and
      // slept without it.
      delay = (*d_).*delay_ms;
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }

  template <typename F>
  Status post(InputEvent e, F&& effect) {
    std::lock_guard lock(d_->mutex);
    // The count rises before the failure check, so failed events count too. With Click and nth 2:
    // click 1 is recorded, click 2 fails, click 3 is recorded.
    int n = ++d_->event_counts_[e.kind];
    if (d_->failing_event && *d_->failing_event == e.kind &&
        (d_->failing_event_nth == 0 || d_->failing_event_nth == n))
      return fail(detail_of(e.kind));
    bool press = e.kind == EventKind::KeyDown || e.kind == EventKind::KeyClick;
    // Only presses are checked against unpressable; a key_up of such a key goes through.
    if (press && std::find(d_->unpressable.begin(), d_->unpressable.end(), e.key) != d_->unpressable.end())
      return fail(detail_of(e.kind));
    // A failed event is neither recorded nor applied, so events() shows accepted events only.
    e.device = number_;
    d_->events_.push_back(std::move(e));
    effect();
    return done();
  }
  std::shared_ptr<FakeDesktop> d_;
  int number_;
};

class FakeInput final : public InputSynthesis {
 public:
  explicit FakeInput(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  Result<std::unique_ptr<InputDevice>> create_device() override {
    std::lock_guard lock(d_->mutex);
    if (d_->device_fails) return fail("no event source");
    // Numbers start at 1 and are never reused; a failing creation changes neither count.
    int number = ++d_->devices_created_;
    ++d_->devices_alive_;
    return std::unique_ptr<InputDevice>(std::make_unique<FakeDevice>(d_, number));
  }
  DoubleClick double_click() override {
    std::lock_guard lock(d_->mutex);
    return d_->double_click;
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeSystemWide final : public AxElement {
 public:
  explicit FakeSystemWide(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  AxValue copy_attribute(std::string_view name) override {
    std::lock_guard lock(d_->mutex);
    // focused_app is read at each call, so a later focus_window is seen through an already
    // obtained system-wide element.
    if (name == AX_FOCUSED_APPLICATION && d_->focused_app) return AxElementRef(d_->focused_app);
    return AxNone{};
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeAccessibility final : public Accessibility {
 public:
  explicit FakeAccessibility(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  bool is_trusted() override {
    std::lock_guard lock(d_->mutex);
    return d_->ax_trusted;
  }
  // A new object each call, all reading the same FakeDesktop.
  AxElementRef system_wide() override { return std::make_shared<FakeSystemWide>(d_); }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<FakeDesktop> d) : d_(std::move(d)) {}
  void sleep_ms(std::uint64_t ms) override {
    bool real;
    {
      std::lock_guard lock(d_->mutex);
      // Every sleep is recorded, zero ones included, whether or not it is also slept.
      d_->sleeps_.push_back(ms);
      real = d_->real_sleep;
    }
    if (real && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  std::shared_ptr<FakeDesktop> d_;
};

}  // namespace

std::vector<std::uint64_t> FakeDesktop::sleeps() const {
  std::lock_guard lock(mutex);
  return sleeps_;
}

std::shared_ptr<FakeDesktop> FakeDesktop::create() {
  // Plain new because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<FakeDesktop>(new FakeDesktop());
}

std::vector<InputEvent> FakeDesktop::events() const {
  std::lock_guard lock(mutex);
  return events_;
}
int FakeDesktop::devices_created() const {
  std::lock_guard lock(mutex);
  return devices_created_;
}
int FakeDesktop::devices_alive() const {
  std::lock_guard lock(mutex);
  return devices_alive_;
}
std::vector<InputKey> FakeDesktop::keys_held() const {
  std::lock_guard lock(mutex);
  return held_;
}
int FakeDesktop::window_list_calls() const {
  std::lock_guard lock(mutex);
  return window_list_calls_;
}

std::shared_ptr<Desktop> FakeDesktop::desktop() {
  // Each facility keeps a shared pointer to this desktop, so it stays alive while an installed
  // aggregate uses it.
  auto self = shared_from_this();
  auto d = std::make_shared<Desktop>();
  d->displays = std::make_shared<FakeDisplays>(self);
  d->windows = std::make_shared<FakeWindows>(self);
  d->input_state = std::make_shared<FakeInputState>(self);
  d->input = std::make_shared<FakeInput>(self);
  d->accessibility = std::make_shared<FakeAccessibility>(self);
  d->sleeper = std::make_shared<FakeSleeper>(self);
  return d;
}

// Sharing state and layer are always set to the fixed values 1 and 0; the other entries come from
// the arguments.
WindowInfo FakeDesktop::window(std::int64_t number, std::string name, std::string owner,
                               Rect bounds, std::int64_t pid, bool onscreen) {
  WindowInfo w;
  w[std::string(WINDOW_NUMBER)] = number;
  w[std::string(WINDOW_NAME)] = std::move(name);
  w[std::string(WINDOW_OWNER_NAME)] = std::move(owner);
  w[std::string(WINDOW_OWNER_PID)] = pid;
  w[std::string(WINDOW_BOUNDS)] = bounds;
  w[std::string(WINDOW_IS_ONSCREEN)] = onscreen;
  w[std::string(WINDOW_SHARING_STATE)] = std::int64_t{1};
  w[std::string(WINDOW_LAYER)] = std::int64_t{0};
  return w;
}

std::shared_ptr<FakeElement> FakeDesktop::focus_window(std::shared_ptr<FakeElement> window) {
  // Each call makes a new application that replaces the previous one. A null window gives an
  // application without AX_FOCUSED_WINDOW; the window is returned unchanged.
  auto app = std::make_shared<FakeElement>();
  app->set(std::string(AX_ROLE), std::string("application"));
  if (window) app->set(std::string(AX_FOCUSED_WINDOW), AxElementRef(window));
  // The application is built before the lock, so other threads see it only complete.
  std::lock_guard lock(mutex);
  focused_app = app;
  return window;
}

}  // namespace mc::platform::fake
