// Targets and the six input actions, burst by burst.
#include "actions/input.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "a11y/a11y.hpp"
#include "screen/screen.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"

namespace mc::actions {

using platform::MouseButton;
using platform::NamedKey;

namespace {

constexpr const char* TARGET_HELP =
    "Desktop targets are {ref} from a snapshot or {point:[x,y]} from a screenshot";

Json ok_value() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string text_or_empty(const Json& action, std::string_view key) {
  return get_text(action, key).value_or(std::string());
}

bool has_target_key(const Json& target) {
  return target.is_object() && (target.contains("point") || target.contains("ref"));
}

const Json& target_of(const Json& action) {
  static const Json null_value;
  const Json* t = get_any(action, "target");
  return t ? *t : null_value;
}

}  // namespace

double display_scale() {
  auto display = screen::main_display();
  if (!display) return 1.0;
  return screen::display_scale_factor(*display);
}

Result<ScreenPoint> resolve_target(const Json& target) {
  double cx = 0, cy = 0;
  if (auto ref = get_text(target, "ref")) {
    auto n = a11y::parse_ref(*ref);
    if (!n) return n.error();
    auto rect = a11y::element(*n);
    if (!rect) return fail("No element " + *ref + "; take a fresh snapshot");
    cx = rect->x + rect->width / 2;
    cy = rect->y + rect->height / 2;
  } else if (const Json* point = get_array(target, "point")) {
    if (point->empty() || !(*point)[0].is_number()) return fail("bad x");
    if (point->size() < 2 || !(*point)[1].is_number()) return fail("bad y");
    cx = (*point)[0].get<double>();
    cy = (*point)[1].get<double>();
  } else {
    return fail(TARGET_HELP);
  }
  double s = display_scale();
  return ScreenPoint{round_i32(cx / s), round_i32(cy / s)};
}

// --- actions ---

namespace {

namespace asio = boost::asio;
using Driver = std::unique_ptr<InputDriver>;

// Keeps one reading of the displays for the action's targeting and moves.
std::shared_ptr<void> hold_displays() { return platform::desktop()->input->hold_displays(); }

asio::awaitable<Result<Driver>> new_driver(Pacing& pacing) {
  Driver made;
  Status created = done();
  std::function<void()> job = [&made, &created] {
    auto r = InputDriver::create();
    if (r) {
      made.swap(*r);
    } else {
      created = r.error();
    }
  };
  co_await pacing.run(std::move(job));
  if (!created) co_return created.error();
  co_return std::move(made);
}

asio::awaitable<Result<ScreenPoint>> resolve(const Json& target, Pacing& pacing) {
  std::optional<Result<ScreenPoint>> point;
  std::function<void()> job = [&point, &target] { point.emplace(resolve_target(target)); };
  co_await pacing.run(std::move(job));
  co_return std::move(*point);
}

// One burst through the driver: the status of `step`, or the text that ended the
// action before it ran.
asio::awaitable<Status> burst(Pacing& pacing, std::function<Status()> step) {
  Status status = done();
  std::function<void()> job = [&status, &step] { status = step(); };
  Status allowed = co_await pacing.act(std::move(job));
  if (!allowed) co_return fail(allowed.error().message);
  co_return status;
}

// Waits until a click here cannot make a double-click with the previous one, then
// clicks and records it.
asio::awaitable<Status> single_click(Pacing& pacing, InputDriver& driver, ScreenPoint at, MouseButton button) {
  std::uint64_t wait = 0;
  std::function<void()> ask = [&wait, at, button] { wait = double_click_wait(at, button); };
  co_await pacing.run(std::move(ask));
  if (wait > 0) co_await pacing.pause(wait);
  std::function<Status()> step = [&driver, button] { return driver.click(button); };
  Status s = co_await burst(pacing, std::move(step));
  if (s) note_click(at, button);
  co_return s;
}

// Moves the pointer to `to`, lets it settle for `settle_ms` and clicks there once.
asio::awaitable<Status> move_and_click(Pacing& pacing, InputDriver& driver, ScreenPoint to, MouseButton button,
                                       std::uint64_t settle_ms) {
  std::function<Status()> move = [&driver, to] { return driver.move(to); };
  if (auto s = co_await burst(pacing, std::move(move)); !s) co_return s;
  if (settle_ms > 0) co_await pacing.pause(settle_ms);
  co_return co_await single_click(pacing, driver, to, button);
}

// The same at the point a target names, with a driver of its own.
asio::awaitable<Status> click_target(const Json& target, MouseButton button, std::uint64_t settle_ms,
                                     Pacing& pacing) {
  auto point = co_await resolve(target, pacing);
  if (!point) co_return point.error();
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  co_return co_await move_and_click(pacing, **driver, *point, button, settle_ms);
}

// Between the bursts of a long action: whether the person moved the pointer away
// from where it was at the first burst, or holds a key (one that the action's driver
// does not hold itself).
class PersonWatch {
 public:
  explicit PersonWatch(InputDriver& driver) : driver_(driver) {}

  bool active() {
    platform::InputState state = platform::desktop()->input_state->state();
    std::pair<std::int32_t, std::int32_t> now{0, 0};
    if (state.pointer) now = {to_i32(state.pointer->x), to_i32(state.pointer->y)};
    if (!first_) {
      first_ = now;
    } else if (*first_ != now) {
      return true;
    }
    if (!state.key_down) return false;
    return !driver_.holds_keys() || driver_.other_key_down();
  }

  // `step` as a burst that first looks at the person: when active, it sends nothing
  // and sets `person`.
  std::function<Status()> unless_active(std::function<Status()> step, bool& person) {
    return [this, step = std::move(step), &person]() -> Status {
      if (active()) {
        person = true;
        return done();
      }
      return step();
    };
  }

 private:
  InputDriver& driver_;
  std::optional<std::pair<std::int32_t, std::int32_t>> first_;
};

}  // namespace

asio::awaitable<Result<Json>> click_steps(const Json& action, Pacing& pacing) {
  auto hold = hold_displays();
  MouseButton button = get_text(action, "button") == std::optional<std::string>("right")
                           ? MouseButton::Right
                           : MouseButton::Left;
  if (auto s = co_await click_target(target_of(action), button, CLICK_SETTLE_MS, pacing); !s) co_return s.error();
  co_return ok_value();
}

asio::awaitable<Result<Json>> press_steps(const Json& action, Pacing& pacing) {
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  auto key = parse_key(text_or_empty(action, "key"));
  if (!key) co_return key.error();
  InputDriver& d = **driver;
  InputKey k = *key;
  std::function<Status()> tap = [&d, k] { return d.tap(k); };
  if (auto s = co_await burst(pacing, std::move(tap)); !s) co_return s.error();
  co_return ok_value();
}

asio::awaitable<Result<Json>> type_steps(const Json& action, Pacing& pacing) {
  const Json& target = target_of(action);
  if (has_target_key(target)) {
    auto hold = hold_displays();
    if (auto s = co_await click_target(target, MouseButton::Left, 0, pacing); !s) co_return s.error();
    co_await pacing.pause(TYPE_SETTLE_MS);
  }
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  InputDriver& d = **driver;
  PersonWatch watch(d);
  bool person = false;
  for (const std::string& piece : type_batches(text_or_empty(action, "text"), TYPE_BATCH_CHARS)) {
    std::function<Status()> type = watch.unless_active([&d, &piece] { return d.type(piece); }, person);
    Status s = co_await burst(pacing, std::move(type));
    if (!s) co_return s.error();
    if (person) co_return fail(ACTIVE_TEXT);
  }
  if (get_bool(action, "submit") == std::optional<bool>(true)) {
    std::function<Status()> submit = [&d] { return d.tap(InputKey(NamedKey::Return)); };
    if (auto s = co_await burst(pacing, std::move(submit)); !s) co_return s.error();
  }
  co_return ok_value();
}

asio::awaitable<Result<Json>> scroll_steps(const Json& action, Pacing& pacing) {
  auto hold = hold_displays();
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  InputDriver& d = **driver;
  const Json& target = target_of(action);
  if (has_target_key(target)) {
    auto point = co_await resolve(target, pacing);
    if (!point) co_return point.error();
    ScreenPoint to = *point;
    std::function<Status()> move = [&d, to] { return d.move(to); };
    if (auto s = co_await burst(pacing, std::move(move)); !s) co_return s.error();
  }
  std::int32_t lines = SCROLL_DEFAULT_LINES;
  if (auto dy = get_number(action, "dy")) lines = round_i32(*dy / SCROLL_STEP);
  // Positive lines scroll up on the device; a positive "dy" scrolls down.
  std::int64_t left = std::clamp<std::int64_t>(-std::int64_t(lines), -SCROLL_MAX_LINES, SCROLL_MAX_LINES);
  PersonWatch watch(d);
  bool person = false;
  do {
    std::int32_t now = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, -SCROLL_BATCH_LINES, SCROLL_BATCH_LINES));
    left -= now;
    std::function<Status()> wheel = watch.unless_active([&d, now] { return d.scroll(now); }, person);
    Status s = co_await burst(pacing, std::move(wheel));
    if (!s) co_return s.error();
    if (person) co_return fail(ACTIVE_TEXT);
  } while (left != 0);
  co_return ok_value();
}

asio::awaitable<Result<Json>> focus_steps(const Json& action, Pacing& pacing) {
  auto hold = hold_displays();
  std::string id = text_or_empty(action, "window");
  std::optional<Result<ScreenPoint>> where;
  std::function<void()> look = [&where, &id] {
    std::optional<std::uint32_t> window;
    for (std::uint32_t n : screen::list_window_numbers())
      if (std::to_string(n) == id) {
        window = n;
        break;
      }
    if (!window) return void(where.emplace(fail("No such window")));
    auto x = screen::window_x(*window);
    if (!x) return void(where.emplace(fail(screen::capture_error_text(x.error()))));
    auto y = screen::window_y(*window);
    if (!y) return void(where.emplace(fail(screen::capture_error_text(y.error()))));
    auto width = screen::window_width(*window);
    if (!width) return void(where.emplace(fail(screen::capture_error_text(width.error()))));
    where.emplace(ScreenPoint{clamp_i32(std::int64_t(*x) + *width / 2), clamp_i32(std::int64_t(*y) + TITLE_BAR_OFFSET)});
  };
  co_await pacing.run(std::move(look));
  if (!*where) co_return where->error();
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  if (auto s = co_await move_and_click(pacing, **driver, **where, MouseButton::Left, 0); !s) co_return s.error();
  co_return ok_value();
}

asio::awaitable<Result<Json>> keys_steps(const Json& action, Pacing& pacing) {
  std::string chord = text_or_empty(action, "keys");
  if (trim_white(chord).empty()) co_return fail("Empty chord");
  // Counted before anything is split or pressed.
  if (std::size_t(std::count(chord.begin(), chord.end(), '+')) >= CHORD_MAX_KEYS)
    co_return fail(CHORD_TOO_LONG_TEXT);
  std::vector<std::string> parts = split_chord(chord);
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  // Every part is read before the first press: an unknown last key must not leave a
  // lone modifier tap behind (Super opens the overview, Alt a menu bar).
  auto keys = parse_keys(parts);
  if (!keys) co_return keys.error();
  InputDriver& d = **driver;
  // The same for a key that the device cannot press: the text is that of its press.
  Status pressable = done();
  std::function<void()> look = [&d, &keys, &pressable] {
    for (const InputKey& key : *keys)
      if (pressable) pressable = d.can_press(key);
  };
  co_await pacing.run(std::move(look));
  if (!pressable) co_return pressable.error();
  const InputKey last = keys->back();
  keys->pop_back();
  const std::vector<InputKey>& held = *keys;
  // One burst per key: the end of the session, a switch or the person stops the chord
  // between two presses.
  PersonWatch watch(d);
  bool person = false;
  Status outcome = done();
  for (const InputKey& key : held) {
    std::function<Status()> press = watch.unless_active([&d, &key] { return d.press(key); }, person);
    outcome = co_await burst(pacing, std::move(press));
    if (outcome && person) outcome = fail(ACTIVE_TEXT);
    if (!outcome) break;
  }
  bool clicked = false;  // the last key was clicked, or its click failed
  if (outcome) {
    std::function<Status()> tap = watch.unless_active([&d, &last, &clicked] {
      clicked = true;
      return d.tap(last);
    }, person);
    outcome = co_await burst(pacing, std::move(tap));
    if (outcome && person) outcome = fail(ACTIVE_TEXT);
  }
  // After the click the keys go up in the reverse order; a chord ended before it lets
  // go of what it holds as the driver does. Failures of these releases change nothing.
  std::function<void()> release = [&d, &held, clicked] {
    if (clicked)
      for (auto it = held.rbegin(); it != held.rend(); ++it) (void)d.release(*it);
    d.release_all();
  };
  co_await pacing.run(std::move(release));
  if (!outcome) co_return outcome.error();
  co_return ok_value();
}

namespace {
Result<Json> inline_run(asio::awaitable<Result<Json>> (*handler)(const Json&, Pacing&), const Json& action) {
  InlinePacing pacing;
  return run_inline(handler(action, pacing));
}
}  // namespace

Result<Json> click_action(const Json& action) { return inline_run(&click_steps, action); }
Result<Json> press_action(const Json& action) { return inline_run(&press_steps, action); }
Result<Json> type_action(const Json& action) { return inline_run(&type_steps, action); }
Result<Json> scroll_action(const Json& action) { return inline_run(&scroll_steps, action); }
Result<Json> focus_action(const Json& action) { return inline_run(&focus_steps, action); }
Result<Json> keys_action(const Json& action) { return inline_run(&keys_steps, action); }

}  // namespace mc::actions
