// The builder: registrations, then the web context, the windows and the setup step on the main loop.
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>

#include "core/random.hpp"
#include "shell/asset_server.hpp"
#include "shell/shell_core.hpp"

namespace mc::shell {

namespace {

std::string random_key() {
  unsigned char raw[24];
  random_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) s += hex[b >> 4], s += hex[b & 15];
  return s;
}

}  // namespace

struct Builder::Registrations {
  std::optional<state::SharedState> state;
  bool notifications = false;
  CommandHandler command_handler;
  SetupHandler setup_handler;
  WindowEventHandler window_event_handler;
};

Builder::Builder() : regs_(std::make_unique<Registrations>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::manage(state::SharedState state) {
  regs_->state = std::move(state);
  return *this;
}
Builder& Builder::notifications() {
  regs_->notifications = true;
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  regs_->command_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  regs_->setup_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  regs_->window_event_handler = std::move(handler);
  return *this;
}

Result<int> Builder::run(manifest::AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = g_getenv("DISPLAY");
    return fail(std::string("failed to initialize GTK: cannot open display ") + (d && *d ? d : "(DISPLAY not set)"));
  }
  // Lives until the process ends: tasks of the runtime may still hold the handle.
  auto* core = new ShellCore();
  core->ctx = std::move(context);
  core->main_thread = std::this_thread::get_id();
  core->key = random_key();
  core->state = regs_->state;
  core->notifications = regs_->notifications;
  core->command_handler = regs_->command_handler;
  core->setup_handler = regs_->setup_handler;
  core->window_event_handler = regs_->window_event_handler;
  if (core->ctx.manifest.global_api) {
    for (const auto& s : core->ctx.global_api_scripts) {
      std::string src = s;
      for (std::size_t at; (at = src.find("@KEY@")) != std::string::npos;) src.replace(at, 5, core->key);
      core->scripts += src;
      core->scripts += "\n";
    }
  }
  core->app = std::make_shared<App>(core);
  core->runtime = std::make_unique<Runtime>();
  if (core->notifications) core->notify_ready = notify_init(core->ctx.identity.name.c_str());

  core->web_context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(core->web_context, TRUE);
  webkit_web_context_set_cache_model(core->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(core->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, APP_SCHEME);
  webkit_web_context_register_uri_scheme(core->web_context, APP_SCHEME, uri_scheme_request, core, nullptr);

  core->loop = g_main_loop_new(nullptr, FALSE);
  // Ending by a signal leaves the loop the ordinary way, so the tray's folder goes too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          auto* ended = static_cast<std::pair<ShellCore*, int>*>(data);
          ended->first->quit(128 + ended->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<ShellCore*, int>(core, sig),
        [](gpointer data) { delete static_cast<std::pair<ShellCore*, int>*>(data); });
  }
  Result<Done> started = done();
  // Windows and setup run once the loop is running.
  on_main([core, &started] {
    if (Result<Done> made = core->create_windows(); !made) {
      started = fail("could not create the windows: " + made.error().message);
      core->quit(101);
      return;
    }
    if (core->setup_handler) {
      if (Result<Done> set_up = core->setup_handler(core->app); !set_up) {
        started = fail("setup failed: " + set_up.error().message);
        core->quit(101);
      }
    }
  });
  g_main_loop_run(core->loop);
  for (auto& w : core->windows)
    if (!w->destroyed) gtk_widget_hide(w->window);
  core->cleanup_tray_files();
  if (!started) return started.error();
  return core->exit_status;
}

}  // namespace mc::shell
