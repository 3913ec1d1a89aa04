#include "actions/input.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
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

Failure input_error(const Failure& f) {
  return fail("simulating input failed: (" + f.message + ")");
}

Status checked(Status s) {
  if (!s) return input_error(s.error());
  return s;
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

struct KeyName {
  const char* name;
  NamedKey key;
};

constexpr KeyName KEY_NAMES[] = {
    {"enter", NamedKey::Return},     {"return", NamedKey::Return},
    {"tab", NamedKey::Tab},          {"escape", NamedKey::Escape},
    {"esc", NamedKey::Escape},       {"backspace", NamedKey::Backspace},
    {"delete", NamedKey::Delete},    {"del", NamedKey::Delete},
    {"space", NamedKey::Space},      {"up", NamedKey::Up},
    {"arrowup", NamedKey::Up},       {"down", NamedKey::Down},
    {"arrowdown", NamedKey::Down},   {"left", NamedKey::Left},
    {"arrowleft", NamedKey::Left},   {"right", NamedKey::Right},
    {"arrowright", NamedKey::Right}, {"home", NamedKey::Home},
    {"end", NamedKey::End},          {"pageup", NamedKey::PageUp},
    {"pagedown", NamedKey::PageDown}, {"ctrl", NamedKey::Control},
    {"control", NamedKey::Control},  {"shift", NamedKey::Shift},
    {"alt", NamedKey::Option},       {"option", NamedKey::Option},
    {"cmd", NamedKey::Command},      {"meta", NamedKey::Command},
    {"super", NamedKey::Command},    {"win", NamedKey::Command},
    {"f1", NamedKey::F1},            {"f2", NamedKey::F2},
    {"f3", NamedKey::F3},            {"f4", NamedKey::F4},
    {"f5", NamedKey::F5},            {"f6", NamedKey::F6},
    {"f7", NamedKey::F7},            {"f8", NamedKey::F8},
    {"f9", NamedKey::F9},            {"f10", NamedKey::F10},
    {"f11", NamedKey::F11},          {"f12", NamedKey::F12},
};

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

Result<InputKey> parse_key(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const KeyName& k : KEY_NAMES)
    if (lower == k.name) return InputKey(k.key);
  if (auto c = single_char(lower)) return InputKey(*c);
  return fail("Unknown key " + lower);
}

Result<std::vector<InputKey>> parse_keys(const std::vector<std::string>& names) {
  std::vector<InputKey> keys;
  for (const std::string& name : names) {
    auto key = parse_key(name);
    if (!key) return key.error();
    keys.push_back(*key);
  }
  return keys;
}

std::vector<std::string> split_chord(std::string_view chord) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = chord.find('+', start);
    std::string_view part = chord.substr(start, plus == std::string_view::npos ? chord.npos : plus - start);
    parts.emplace_back(trim_white(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

// --- driver ---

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
Status InputDriver::tap(const InputKey& key) { return checked(device_->key_click(key)); }
Status InputDriver::type(std::string_view text) { return checked(device_->type_text(text)); }
Status InputDriver::scroll(std::int32_t lines) { return checked(device_->scroll_lines(lines)); }

std::vector<std::string> type_batches(std::string_view text, std::size_t chars) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t count = 0;
  if (chars == 0) chars = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // "\r\n": one Return
    bool starts_char = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    if (starts_char && count == chars) {
      out.push_back(std::move(piece));
      piece.clear();
      count = 0;
    }
    if (starts_char) ++count;
    piece.push_back(c);
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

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
  auto point = co_await resolve(target_of(action), pacing);
  if (!point) co_return point.error();
  auto driver = co_await new_driver(pacing);
  if (!driver) co_return driver.error();
  InputDriver& d = **driver;
  ScreenPoint to = *point;
  std::function<Status()> move = [&d, to] { return d.move(to); };
  if (auto s = co_await burst(pacing, std::move(move)); !s) co_return s.error();
  co_await pacing.pause(CLICK_SETTLE_MS);
  MouseButton button = get_text(action, "button") == std::optional<std::string>("right")
                           ? MouseButton::Right
                           : MouseButton::Left;
  if (auto s = co_await single_click(pacing, d, to, button); !s) co_return s.error();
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
    auto point = co_await resolve(target, pacing);
    if (!point) co_return point.error();
    auto first = co_await new_driver(pacing);
    if (!first) co_return first.error();
    InputDriver& d = **first;
    ScreenPoint to = *point;
    std::function<Status()> move = [&d, to] { return d.move(to); };
    if (auto s = co_await burst(pacing, std::move(move)); !s) co_return s.error();
    if (auto s = co_await single_click(pacing, d, to, MouseButton::Left); !s) co_return s.error();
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
  InputDriver& d = **driver;
  ScreenPoint to = **where;
  std::function<Status()> move = [&d, to] { return d.move(to); };
  if (auto s = co_await burst(pacing, std::move(move)); !s) co_return s.error();
  if (auto s = co_await single_click(pacing, d, to, MouseButton::Left); !s) co_return s.error();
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
  std::vector<std::string> held_names(parts.begin(), parts.end() - 1);
  auto held = parse_keys(held_names);
  if (!held) co_return held.error();
  InputDriver& d = **driver;
  // One burst per key: the end of the session, a switch or the person stops the chord
  // between two presses.
  PersonWatch watch(d);
  bool person = false;
  Status outcome = done();
  for (const InputKey& key : *held) {
    std::function<Status()> press = watch.unless_active([&d, &key] { return d.press(key); }, person);
    outcome = co_await burst(pacing, std::move(press));
    if (outcome && person) outcome = fail(ACTIVE_TEXT);
    if (!outcome) break;
  }
  bool clicked = false;  // the last key was clicked, or its click failed
  if (outcome) {
    auto last = parse_key(parts.back());
    if (last) {
      InputKey k = *last;
      std::function<Status()> tap = watch.unless_active([&d, k, &clicked] {
        clicked = true;
        return d.tap(k);
      }, person);
      outcome = co_await burst(pacing, std::move(tap));
      if (outcome && person) outcome = fail(ACTIVE_TEXT);
    } else {
      outcome = last.error();
    }
  }
  // After the click the keys go up in the reverse order; a chord ended before it lets
  // go of what it holds as the driver does. Failures of these releases change nothing.
  std::function<void()> release = [&d, &held, clicked] {
    if (clicked)
      for (auto it = held->rbegin(); it != held->rend(); ++it) (void)d.release(*it);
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

// --- inline pacing ---

asio::awaitable<Status> InlinePacing::check() { co_return done(); }

asio::awaitable<Status> InlinePacing::act(std::function<void()> burst) {
  burst();
  co_return done();
}

asio::awaitable<void> InlinePacing::run(std::function<void()> job) {
  job();
  co_return;
}

asio::awaitable<void> InlinePacing::pause(std::uint64_t ms) {
  platform::desktop()->sleeper->sleep_ms(ms);
  co_return;
}

}  // namespace mc::actions
