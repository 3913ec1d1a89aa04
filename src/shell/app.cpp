// The App handle: what the program asks of the shell from any thread, handed to the main loop.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "shell/shell_core.hpp"

namespace mc::shell {

// Runs `fn` on the main loop from an idle source that owns it.
namespace {
Failure no_window(std::string_view label) { return fail("no window " + std::string(label)); }
}  // namespace

void on_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Status App::emit(std::string_view event, const Json& payload) {
  // Each state replaces the one before: only the latest reaches a page that is busy.
  if (event == "state") {
    core_->offer_state(payload);
    return done();
  }
  std::string e(event), p = dump(payload);
  on_main([c = core_, e = std::move(e), p = std::move(p)] { c->emit_now(std::nullopt, e, p); });
  return done();
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string l(label), e(event), p = dump(payload);
  on_main([c = core_, l, e, p] { c->emit_now(l, e, p); });
  return done();
}

bool App::has_window(std::string_view label) {
  std::lock_guard lk(core_->labels_mu);
  return core_->live_labels.count(label) > 0;
}

Status App::show_window(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  on_main([c = core_, l = std::string(label)] {
    if (Win* w = c->find(l)) c->show(w, false);
  });
  return done();
}

Status App::hide_window(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  on_main([c = core_, l = std::string(label)] {
    if (Win* w = c->find(l)) gtk_widget_hide(w->window);
  });
  return done();
}

Status App::focus_window(std::string_view label) {
  if (!has_window(label)) return no_window(label);
  on_main([c = core_, l = std::string(label)] {
    if (Win* w = c->find(l)) gtk_window_present(GTK_WINDOW(w->window));
  });
  return done();
}

Status App::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  if (!has_window(label)) return no_window(label);
  on_main([c = core_, l = std::string(label), x, y] {
    if (Win* w = c->find(l)) {
      // Physical pixels in; GTK places windows in its scaled units.
      int s = gtk_widget_get_scale_factor(w->window);
      if (s < 1) s = 1;
      gtk_window_move(GTK_WINDOW(w->window), x / s, y / s);
    }
  });
  return done();
}

std::optional<MonitorInfo> App::primary_monitor() {
  auto query = []() -> std::optional<MonitorInfo> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) return std::nullopt;
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    int s = gdk_monitor_get_scale_factor(m);
    MonitorInfo info;
    info.width = std::uint32_t(geo.width * s);
    info.height = std::uint32_t(geo.height * s);
    info.scale = s;
    return info;
  };
  if (core_->on_main_thread()) return query();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<MonitorInfo> answer;
  };
  auto wait = std::make_shared<Wait>();
  on_main([wait, query] {
    auto a = query();
    std::lock_guard lk(wait->mu);
    wait->answer = a;
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lk(wait->mu);
  // The main loop answers within a frame; a loop that has ended never will.
  if (!wait->cv.wait_for(lk, std::chrono::seconds(5), [&] { return wait->done; })) return std::nullopt;
  return wait->answer;
}

void App::notify(std::string_view title, std::string_view body) {
  if (!core_->notifications) return;
  on_main([c = core_, t = std::string(title), b = std::string(body)] { c->do_notify(t, b); });
}

void App::exit(int status) {
  on_main([c = core_, status] { c->quit(status); });
}

std::optional<state::SharedState> App::managed_state() const { return core_->state; }
boost::asio::any_io_executor App::executor() const { return core_->runtime->executor(); }
const manifest::AppContext& App::context() const { return core_->ctx; }

}  // namespace mc::shell
