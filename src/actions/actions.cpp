#include "actions/actions.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "a11y/a11y.hpp"
#include "actions/input.hpp"
#include "screen/screen.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"

namespace mc::actions {
namespace {

std::int32_t whole(double v) { return to_i32(v); }

// A pointer position in whole points; an unreadable pointer counts as (0, 0).
std::pair<std::int32_t, std::int32_t> whole_point(const std::optional<platform::PointF>& p) {
  if (!p) return {0, 0};
  return {whole(p->x), whole(p->y)};
}

std::pair<std::int32_t, std::int32_t> pointer_now(platform::InputStatePoller& poller) {
  return whole_point(poller.pointer());
}

namespace asio = boost::asio;

// Done when the person is idle, else fails with the text that refuses the action.
asio::awaitable<Status> activity_guard(Pacing& pacing) {
  Status idle = done();
  std::pair<std::int32_t, std::int32_t> first{0, 0};
  bool key_down = false;
  std::function<void()> sample = [&] {
    auto& poller = *platform::desktop()->input_state;
    if (!poller.is_trusted(true)) {
      idle = fail(std::string(a11y::AX_PERMISSION_TEXT));
      return;
    }
    platform::InputState now = poller.state();  // pointer and keys in one question
    first = whole_point(now.pointer);
    key_down = now.key_down;
  };
  co_await pacing.run(std::move(sample));
  if (!idle) co_return idle;
  co_await pacing.pause(ACTIVITY_GUARD_MS);
  std::pair<std::int32_t, std::int32_t> second{0, 0};
  std::function<void()> again = [&second] { second = pointer_now(*platform::desktop()->input_state); };
  co_await pacing.run(std::move(again));
  if (first != second || key_down) co_return fail(std::string(ACTIVE_TEXT));
  co_return done();
}

asio::awaitable<Result<Json>> wait_action(const Json& action, Pacing& pacing) {
  std::uint64_t ms = WAIT_DEFAULT_MS;
  if (auto given = get_u64(action, "ms")) ms = std::min(*given, WAIT_MAX_MS);
  co_await pacing.pause(ms);
  Json out = Json::object();
  out["ok"] = true;
  co_return std::move(out);
}

Result<Json> snapshot_action(const Json&) {
  Json ax = a11y::snapshot_or_error(a11y::ax_snapshot());
  auto screen = mc::screen::screen_info();
  if (!screen) return fail(screen.error().message);
  auto windows = screen::list_windows();
  if (!windows) return fail(windows.error().message);
  Json out = Json::object();
  const Json* error = get_any(ax, "error");
  bool failed = error && error->is_string();
  out["elements"] = failed ? Json(nullptr) : ax["elements"];
  out["error"] = failed ? *error : Json(nullptr);
  out["note"] = SNAPSHOT_NOTE;
  out["screen"] = std::move(*screen);
  out["window"] = failed ? Json(nullptr) : ax["window"];
  out["windows"] = std::move(*windows);
  return out;
}

Result<Json> screenshot_action(const Json&) { return screen::take_screenshot(); }
Result<Json> windows_action(const Json&) { return screen::list_windows(); }

Result<Json> read_action(const Json& action) {
  const Json* target = get_any(action, "target");
  return a11y::read_text(target ? *target : Json(nullptr));
}

using Handler = asio::awaitable<Result<Json>> (*)(const Json&, Pacing&);

// Reading the desktop runs as one burst: what the service may see is decided when
// the reading starts, not when it was asked for, and again once it has finished.
template <Result<Json> (*Observe)(const Json&)>
asio::awaitable<Result<Json>> observed(const Json& action, Pacing& pacing) {
  std::optional<Result<Json>> out;
  std::function<void()> job = [&out, &action] { out.emplace(Observe(action)); };
  Status allowed = co_await pacing.observe(std::move(job));
  if (!allowed) co_return fail(allowed.error().message);
  co_return std::move(*out);
}

struct Action {
  std::string_view type;
  bool drives;  // acts on the desktop: gated by the session mode, "help" and the activity guard
  Handler run;
};

constexpr Action ACTIONS[] = {
    {"screenshot", false, &observed<&screenshot_action>},
    {"snapshot", false, &observed<&snapshot_action>},
    {"windows", false, &observed<&windows_action>},
    {"read", false, &observed<&read_action>},
    {"wait", false, &wait_action},
    {"click", true, &click_steps},
    {"press", true, &press_steps},
    {"focus", true, &focus_steps},
    {"scroll", true, &scroll_steps},
    {"type", true, &type_steps},
    {"keys", true, &keys_steps},
};

const Action* find_action(std::string_view type) {
  for (const Action& a : ACTIONS)
    if (a.type == type) return &a;
  return nullptr;
}

asio::awaitable<Result<Json>> dispatch(const std::string& type, const Json& action, Pacing& pacing) {
  const Action* a = find_action(type);
  if (!a) co_return fail(type + " isn't available in the desktop app");
  co_return co_await a->run(action, pacing);
}

}  // namespace

bool is_driving(std::string_view type) {
  const Action* a = find_action(type);
  return a && a->drives;
}

Status may_run(const std::optional<Session>& session, const Switches& switches, std::string_view type) {
  if (!session) return fail("No session");
  // Every type needs "see", also one outside the action set.
  if (!switches.see) return fail("Turned off on this computer (see)");
  if (is_driving(type)) {
    if (session->mode != "drive") return fail("Observe session");
    if (!switches.help) return fail("Turned off on this computer (help)");
  }
  return done();
}

boost::asio::awaitable<Result<Json>> perform_action(const ActionRequest& action, const std::optional<Session>& session,
                                             const Switches& switches, Pacing& pacing) {
  Status allowed = done();
  std::string type;
  // A driving action reads the displays once: for the guard, its target and its moves.
  std::shared_ptr<void> displays;
  try {
    type = get_text(action, "type").value_or(std::string());
    // As the request was when it arrived, then as things stand now that it starts.
    allowed = may_run(session, switches, type);
    if (allowed) allowed = co_await pacing.check();
    if (allowed && is_driving(type)) {
      displays = platform::desktop()->input->hold_displays();
      allowed = co_await activity_guard(pacing);
    }
  } catch (const std::exception& e) {
    co_return fail(std::string("action failed: ") + e.what());
  }
  if (!allowed) co_return fail(allowed.error().message);
  std::optional<Result<Json>> out;
  try {
    out.emplace(co_await dispatch(type, action, pacing));
  } catch (const std::exception& e) {
    // A backend that throws is a fault there; the service still gets an answer.
    out.emplace(fail(std::string("action failed: ") + e.what()));
  }
  co_return std::move(*out);
}

Result<Json> run_action(const ActionRequest& action, const std::optional<Session>& session,
                        const Switches& switches) {
  try {
    InlinePacing pacing;
    return run_inline(perform_action(action, session, switches, pacing));
  } catch (const std::exception& e) {
    return fail(std::string("action failed: ") + e.what());
  }
}

}  // namespace mc::actions
