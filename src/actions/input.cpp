#include "actions/input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "a11y/a11y.hpp"
#include "actions/screen.hpp"
#include "actions/text.hpp"
#include "platform/desktop.hpp"

namespace mc::actions {

using platform::fail;
using platform::MouseButton;
using platform::NamedKey;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* TARGET_HELP =
    "Desktop targets are {ref} from a snapshot or {point:[x,y]} from a screenshot";

Json ok_value() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

platform::Failure input_error(const platform::Failure& f) {
  return fail("simulating input failed: (" + f.message + ")");
}

Status checked(Status s) {
  if (!s) return input_error(s.error());
  return s;
}

void sleep_ms(std::uint64_t ms) { platform::desktop()->sleeper->sleep_ms(ms); }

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
  auto display = main_display();
  if (!display) return 1.0;
  return display_scale_factor(*display);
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

InputDriver::~InputDriver() {
  // Keys still held go up in the order they went down; failures change nothing now.
  for (const InputKey& key : held_) (void)device_->key_up(key);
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
    auto it = std::find(held_.begin(), held_.end(), key);
    if (it != held_.end()) held_.erase(it);
  }
  return s;
}
Status InputDriver::tap(const InputKey& key) { return checked(device_->key_click(key)); }
Status InputDriver::type(std::string_view text) { return checked(device_->type_text(text)); }
Status InputDriver::scroll(std::int32_t lines) { return checked(device_->scroll_lines(lines)); }

// --- actions ---

Result<Json> click_action(const Json& action) {
  auto point = resolve_target(target_of(action));
  if (!point) return point.error();
  auto driver = InputDriver::create();
  if (!driver) return driver.error();
  if (auto s = (*driver)->move(*point); !s) return s.error();
  sleep_ms(CLICK_SETTLE_MS);
  MouseButton button = get_text(action, "button") == std::optional<std::string>("right")
                           ? MouseButton::Right
                           : MouseButton::Left;
  if (auto s = (*driver)->click(button); !s) return s.error();
  return ok_value();
}

Result<Json> press_action(const Json& action) {
  auto driver = InputDriver::create();
  if (!driver) return driver.error();
  auto key = parse_key(text_or_empty(action, "key"));
  if (!key) return key.error();
  if (auto s = (*driver)->tap(*key); !s) return s.error();
  return ok_value();
}

Result<Json> type_action(const Json& action) {
  const Json& target = target_of(action);
  if (has_target_key(target)) {
    auto point = resolve_target(target);
    if (!point) return point.error();
    auto first = InputDriver::create();
    if (!first) return first.error();
    if (auto s = (*first)->move(*point); !s) return s.error();
    if (auto s = (*first)->click(MouseButton::Left); !s) return s.error();
    sleep_ms(TYPE_SETTLE_MS);
  }
  auto driver = InputDriver::create();
  if (!driver) return driver.error();
  std::string text = text_or_empty(action, "text");
  if (!text.empty())
    if (auto s = (*driver)->type(text); !s) return s.error();
  if (get_bool(action, "submit") == std::optional<bool>(true))
    if (auto s = (*driver)->tap(InputKey(NamedKey::Return)); !s) return s.error();
  return ok_value();
}

Result<Json> scroll_action(const Json& action) {
  auto driver = InputDriver::create();
  if (!driver) return driver.error();
  const Json& target = target_of(action);
  if (has_target_key(target)) {
    auto point = resolve_target(target);
    if (!point) return point.error();
    if (auto s = (*driver)->move(*point); !s) return s.error();
  }
  std::int32_t lines = SCROLL_DEFAULT_LINES;
  if (auto dy = get_number(action, "dy")) lines = round_i32(*dy / SCROLL_STEP);
  if (auto s = (*driver)->scroll(clamp_i32(-std::int64_t(lines))); !s) return s.error();
  return ok_value();
}

Result<Json> focus_action(const Json& action) {
  std::string id = text_or_empty(action, "window");
  std::optional<std::uint32_t> window;
  for (std::uint32_t n : list_window_numbers())
    if (std::to_string(n) == id) {
      window = n;
      break;
    }
  if (!window) return fail("No such window");
  auto x = window_x(*window);
  if (!x) return fail(capture_error_text(x.error()));
  auto y = window_y(*window);
  if (!y) return fail(capture_error_text(y.error()));
  auto width = window_width(*window);
  if (!width) return fail(capture_error_text(width.error()));
  auto driver = InputDriver::create();
  if (!driver) return driver.error();
  ScreenPoint to{clamp_i32(std::int64_t(*x) + *width / 2), clamp_i32(std::int64_t(*y) + TITLE_BAR_OFFSET)};
  if (auto s = (*driver)->move(to); !s) return s.error();
  if (auto s = (*driver)->click(MouseButton::Left); !s) return s.error();
  return ok_value();
}

Result<Json> keys_action(const Json& action) {
  std::string chord = text_or_empty(action, "keys");
  if (trim_white(chord).empty()) return fail("Empty chord");
  std::vector<std::string> parts = split_chord(chord);
  auto driver = InputDriver::create();
  if (!driver) return driver.error();
  std::vector<std::string> held_names(parts.begin(), parts.end() - 1);
  auto held = parse_keys(held_names);
  if (!held) return held.error();
  for (const InputKey& key : *held)
    if (auto s = (*driver)->press(key); !s) return s.error();
  auto last = parse_key(parts.back());
  if (!last) return last.error();
  Status clicked = (*driver)->tap(*last);
  for (auto it = held->rbegin(); it != held->rend(); ++it) (void)(*driver)->release(*it);
  if (!clicked) return clicked.error();
  return ok_value();
}

}  // namespace mc::actions
