// The builder: registrations, then the web context, the windows and the setup step on the main loop.
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>

#include <cstdio>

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

// The application id this process holds on the session bus. Lives until the process
// ends, as the bus name does; main thread only.
struct HeldInstance {
  std::function<void()> activated;  // set by the run: no windows to show before it
};
HeldInstance* held_instance = nullptr;

void on_instance_activated(GApplication*, gpointer data) {
  auto* held = static_cast<HeldInstance*>(data);
  if (held->activated) held->activated();
}

}  // namespace

struct Builder::Registrations {
  std::optional<state::SharedState> state;
  bool notifications = false;
  CommandHandler command_handler;
  SetupHandler setup_handler;
  WindowEventHandler window_event_handler;
  ActivateHandler activate_handler;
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

Builder& Builder::on_activate(ActivateHandler handler) {
  regs_->activate_handler = std::move(handler);
  return *this;
}

bool Builder::single_instance(std::string_view id, std::string_view scope) {
  if (held_instance) return true;
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(scope.data()),
                                              scope.size());
  // The scope as a short hash: an id element may not hold a path's characters.
  std::string full = std::string(id) + ".s" + std::string(digest, 16);
  g_free(digest);
  if (!g_application_id_is_valid(full.c_str())) {
    std::fprintf(stderr, "shell: %s is not an application id; not looking for another copy\n", full.c_str());
    return true;
  }
  auto* held = new HeldInstance{};
  GApplication* app = g_application_new(full.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_instance_activated), held);
  // Without a session bus GLib registers every start as the only one.
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    std::fprintf(stderr, "shell: could not look for another running copy: %s\n", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    g_object_unref(app);
    delete held;
    return true;
  }
  if (g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The request is sent without waiting for an answer: it must be out before the exit.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    delete held;
    return false;
  }
  held_instance = held;  // the GApplication stays with it, holding the name
  return true;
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
  if (held_instance && regs_->activate_handler)
    held_instance->activated = [core, handler = regs_->activate_handler] { handler(core->app); };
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
