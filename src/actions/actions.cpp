#include "actions/actions.hpp"

#include <exception>

#include "a11y/a11y.hpp"
#include "actions/input.hpp"
#include "actions/screen.hpp"
#include "actions/text.hpp"
#include "platform/desktop.hpp"

namespace mc {
namespace actions {
namespace {

ActionResult from(platform::Result<Json> r) {
  if (r) return ActionResult::success(std::move(*r));
  return ActionResult::failure(r.error().message);
}

std::int32_t whole(double v) { return to_i32(v); }

// A pointer position in whole points; an unreadable pointer counts as (0, 0).
std::pair<std::int32_t, std::int32_t> pointer_now(platform::InputStatePoller& poller) {
  auto p = poller.pointer();
  if (!p) return {0, 0};
  return {whole(p->x), whole(p->y)};
}

// Nothing when the person is idle, else the text that refuses the action.
std::optional<std::string> activity_guard() {
  auto desk = platform::desktop();
  auto& poller = *desk->input_state;
  if (!poller.is_trusted(true)) return std::string(a11y::AX_PERMISSION_TEXT);
  auto first = pointer_now(poller);
  bool key_down = poller.any_key_down();
  desk->sleeper->sleep_ms(ACTIVITY_GUARD_MS);
  auto second = pointer_now(poller);
  if (first != second || key_down) return std::string(ACTIVE_TEXT);
  return std::nullopt;
}

ActionResult wait_action(const Json& action) {
  std::uint64_t ms = WAIT_DEFAULT_MS;
  if (auto given = get_u64(action, "ms")) ms = std::min(*given, WAIT_MAX_MS);
  platform::desktop()->sleeper->sleep_ms(ms);
  Json out = Json::object();
  out["ok"] = true;
  return ActionResult::success(std::move(out));
}

ActionResult snapshot_action() {
  Json ax = a11y::snapshot_or_error(a11y::ax_snapshot());
  auto screen = screen_info();
  if (!screen) return ActionResult::failure(screen.error().message);
  auto windows = list_windows();
  if (!windows) return ActionResult::failure(windows.error().message);
  Json out = Json::object();
  const Json* error = get_any(ax, "error");
  bool failed = error && error->is_string();
  out["elements"] = failed ? Json(nullptr) : ax["elements"];
  out["error"] = failed ? *error : Json(nullptr);
  out["note"] = SNAPSHOT_NOTE;
  out["screen"] = std::move(*screen);
  out["window"] = failed ? Json(nullptr) : ax["window"];
  out["windows"] = std::move(*windows);
  return ActionResult::success(std::move(out));
}

ActionResult dispatch(const std::string& type, const Json& action) {
  if (type == "screenshot") return from(take_screenshot());
  if (type == "snapshot") return snapshot_action();
  if (type == "windows") return from(list_windows());
  if (type == "read") {
    const Json* target = get_any(action, "target");
    return from(a11y::read_text(target ? *target : Json(nullptr)));
  }
  if (type == "wait") return wait_action(action);
  if (type == "click") return from(click_action(action));
  if (type == "press") return from(press_action(action));
  if (type == "focus") return from(focus_action(action));
  if (type == "scroll") return from(scroll_action(action));
  if (type == "type") return from(type_action(action));
  if (type == "keys") return from(keys_action(action));
  return ActionResult::failure(type + " isn't available in the desktop app");
}

}  // namespace

bool is_driving(const std::string& type) {
  return type == "click" || type == "press" || type == "focus" || type == "scroll" ||
         type == "type" || type == "keys";
}

std::optional<InputSample> sample_input() {
  auto desk = platform::desktop();
  auto& poller = *desk->input_state;
  if (!poller.is_trusted(true)) return std::nullopt;
  auto [x, y] = pointer_now(poller);
  return InputSample{x, y, poller.any_key_down()};
}

}  // namespace actions

ActionResult run_action(const ActionRequest& action, const std::optional<Session>& session,
                        const Switches& switches) {
  try {
    if (!session) return ActionResult::failure("No session");
    std::string type = get_text(action, "type").value_or(std::string());
    if (!switches.see) return ActionResult::failure("Turned off on this computer (see)");
    if (actions::is_driving(type)) {
      if (session->mode != "drive") return ActionResult::failure("Observe session");
      if (!switches.help) return ActionResult::failure("Turned off on this computer (help)");
      if (auto refused = actions::activity_guard()) return ActionResult::failure(*refused);
    }
    return actions::dispatch(type, action);
  } catch (const std::exception& e) {
    // A backend that throws is a fault there; the service still gets an answer.
    return ActionResult::failure(std::string("action failed: ") + e.what());
  }
}

}  // namespace mc
