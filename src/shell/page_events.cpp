// Events and the coalesced state to the pages: one state run at a time per page, only the latest waits.
#include <malloc.h>

#include <mutex>

#include "shell/shell_core.hpp"

namespace mc::shell {
namespace {

// A state script from this size on is followed by a malloc_trim once the pages ran it.
constexpr std::size_t TRIM_AFTER = 1 << 20;

}  // namespace

void ShellCore::deliver(Win* w, const std::string& event, const std::string& payload_text) {
  auto it = w->listeners.find(event);
  if (it == w->listeners.end() || it->second.empty()) return;
  std::string js = "window.__marrowickDispatch && window.__marrowickDispatch(" + dump(Json(event)) +
                   "," + payload_text + ");";
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), js.size(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void ShellCore::offer_state(const Json& state) {
  std::shared_ptr<const StateParts> payload;
  {
    std::lock_guard lk(split_mu);
    payload = split_state(state, split_last.get());
    split_last = payload;
  }
  {
    std::lock_guard lk(state_mu);
    state_latest = std::move(payload);
    if (state_posted) return;
    state_posted = true;
  }
  on_main([this] {
    std::shared_ptr<const StateParts> p;
    {
      std::lock_guard lk(state_mu);
      p = std::move(state_latest);
      state_posted = false;
    }
    if (!p) return;
    for (auto& w : windows)
      if (!w->destroyed) deliver_state(w.get(), p);
  });
}

void ShellCore::deliver_state(Win* w, std::shared_ptr<const StateParts> payload) {
  if (w->state_running) {
    w->state_waiting = std::move(payload);
    return;
  }
  auto it = w->listeners.find("state");
  if (it == w->listeners.end() || it->second.empty()) return;
  std::shared_ptr<const std::string> js = state_script(*payload, w->state_shown);
  payload.reset();
  if (!js) return;
  w->state_running = true;
  if (js->size() >= TRIM_AFTER) trim_due = true;
  struct Ran {
    Win* w;
    unsigned round;
  };
  webkit_web_view_evaluate_javascript(
      w->view, js->c_str(), js->size(), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ran> ran(static_cast<Ran*>(data));
        GError* err = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err))
          g_object_unref(v);
        if (err) g_error_free(err);
        ran->w->state_ran(ran->round);
      },
      new Ran{w, w->state_round});
}

void ShellCore::emit_now(std::optional<std::string> target, const std::string& event, const std::string& payload) {
  for (auto& w : windows) {
    if (w->destroyed) continue;
    if (target && w->definition.label != *target) continue;
    deliver(w.get(), event, payload);
  }
}

void ShellCore::state_settled() {
  if (!trim_due) return;
  for (auto& w : windows)
    if (!w->destroyed && w->state_running) return;
  trim_due = false;
  // The texts, the parse and the scripts of a large state are freed by now, but the
  // allocator keeps most of them: its thresholds rose with the first large block, and
  // each worker thread has its own arena. Given back here, once per large state.
  malloc_trim(0);
}

void Win::state_ran(unsigned round) {
  if (round != state_round) return;
  state_running = false;
  if (destroyed || !state_waiting) {
    core->state_settled();
    return;
  }
  auto next = std::move(state_waiting);
  core->deliver_state(this, std::move(next));
}

}  // namespace mc::shell
