// The input driver, the double-click memory and the inline pacing.
#include "actions/input.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/desktop.hpp"

namespace mc::actions {

using platform::MouseButton;

namespace {

Failure input_error(const Failure& f) {
  return fail("simulating input failed: (" + f.message + ")");
}

Status checked(Status s) {
  if (!s) return input_error(s.error());
  return s;
}

}  // namespace

InputDriver::InputDriver(std::unique_ptr<platform::InputDevice> device) : device_(std::move(device)) {}

Result<std::unique_ptr<InputDriver>> InputDriver::create() {
  auto device = platform::desktop()->input->create_device();
  if (!device || !*device) return fail("no connection could be established: (failed creating event source)");
  return std::unique_ptr<InputDriver>(new InputDriver(std::move(*device)));
}

InputDriver::~InputDriver() { release_all(); }

void InputDriver::release_all() {
  // Keys still held go up in the order they went down; failures change nothing now.
  for (const InputKey& key : held_) (void)device_->key_up(key);
  held_.clear();
}

Status InputDriver::move(ScreenPoint to) { return checked(device_->move_pointer(to)); }
Status InputDriver::click(MouseButton button) { return checked(device_->click(button)); }
Status InputDriver::press(const InputKey& key) {
  Status s = checked(device_->key_down(key));
  if (s) held_.push_back(key);
  return s;
}
Status InputDriver::release(const InputKey& key) {
  Status s = checked(device_->key_up(key));
  if (s) {
    // Keys mostly go up in the reverse order of their presses: the last is found first.
    auto it = std::find(held_.rbegin(), held_.rend(), key);
    if (it != held_.rend()) held_.erase(std::next(it).base());
  }
  return s;
}
bool InputDriver::holds_keys() const { return !held_.empty(); }
bool InputDriver::other_key_down() { return device_->other_key_down(); }
Status InputDriver::can_press(const InputKey& key) {
  if (device_->can_press(key)) return done();
  return input_error(fail("failed creating event to press the key"));
}
Status InputDriver::tap(const InputKey& key) { return checked(device_->key_click(key)); }
Status InputDriver::type(std::string_view text) { return checked(device_->type_text(text)); }
Status InputDriver::scroll(std::int32_t lines) { return checked(device_->scroll_lines(lines)); }

namespace {

struct LastClick {
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> at;
  ScreenPoint point;
  MouseButton button = MouseButton::Left;
};

LastClick& last_click() {
  static LastClick* last = new LastClick;
  return *last;
}

// Longer than any double-click time a desktop sets: older clicks need no look at the
// settings.
constexpr auto DOUBLE_CLICK_HORIZON = std::chrono::seconds(5);

}  // namespace

std::uint64_t double_click_wait(ScreenPoint at, MouseButton button) {
  std::chrono::steady_clock::time_point then;
  {
    LastClick& last = last_click();
    std::lock_guard lock(last.m);
    if (!last.at || last.button != button) return 0;
    then = *last.at;
    if (std::chrono::steady_clock::now() - then > DOUBLE_CLICK_HORIZON) return 0;
    double dx = double(at.x) - last.point.x, dy = double(at.y) - last.point.y;
    platform::DoubleClick dc = platform::desktop()->input->double_click();
    if (std::abs(dx) > dc.distance || std::abs(dy) > dc.distance) return 0;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then);
    auto wanted = static_cast<std::int64_t>(dc.interval_ms + DOUBLE_CLICK_MARGIN_MS);
    if (elapsed.count() >= wanted) return 0;
    return static_cast<std::uint64_t>(wanted - elapsed.count());
  }
}

void note_click(ScreenPoint at, MouseButton button) {
  LastClick& last = last_click();
  std::lock_guard lock(last.m);
  last.at = std::chrono::steady_clock::now();
  last.point = at;
  last.button = button;
}

void forget_clicks() {
  LastClick& last = last_click();
  std::lock_guard lock(last.m);
  last.at.reset();
}

namespace asio = boost::asio;

asio::awaitable<Status> InlinePacing::check() { co_return done(); }

asio::awaitable<Status> InlinePacing::act(std::function<void()> burst) {
  burst();
  co_return done();
}

asio::awaitable<Status> InlinePacing::observe(std::function<void()> burst) { return act(std::move(burst)); }

asio::awaitable<void> InlinePacing::run(std::function<void()> job) {
  job();
  co_return;
}

asio::awaitable<void> InlinePacing::pause(std::uint64_t ms) {
  platform::desktop()->sleeper->sleep_ms(ms);
  co_return;
}

}  // namespace mc::actions
