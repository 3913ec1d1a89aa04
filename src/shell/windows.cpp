// The windows from the application context, their pages and their events.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shell/asset_server.hpp"
#include "shell/shell_core.hpp"

namespace mc::shell {

namespace {

// A coroutine with its arguments by value: a lambda's captures would not outlive
// co_spawn.
boost::asio::awaitable<void> publish_again(state::SharedState state, std::shared_ptr<App> app) {
  auto guard = co_await state.lock();
  state::publish_state(*app, *guard);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  WindowEvent ev(WindowEvent::Kind::CloseRequested);
  if (w->core->window_event_handler) w->core->window_event_handler(w->core->app, w->definition.label, ev);
  return ev.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  ShellCore* core = w->core;
  w->destroyed = true;
  {
    std::lock_guard lk(core->labels_mu);
    core->live_labels.erase(w->definition.label);
  }
  WindowEvent ev(WindowEvent::Kind::Destroyed);
  if (core->window_event_handler) core->window_event_handler(core->app, w->definition.label, ev);
  bool any = false;
  for (auto& x : core->windows) any = any || !x->destroyed;
  if (!any) core->quit(0);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* w = static_cast<Win*>(data);
  WindowEvent ev(e->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
  if (w->core->window_event_handler) w->core->window_event_handler(w->core->app, w->definition.label, ev);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // A new document has no subscriptions yet and runs no earlier state.
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->listeners.clear();
    w->state_running = false;
    w->state_waiting.reset();
    w->state_shown.clear();
    ++w->state_round;
    w->pieces = {};
  }
  if (event == WEBKIT_LOAD_FINISHED && w->reloading) {
    w->reloading = false;
    w->core->republish_after_restart();
  }
}

// No shadow: compositors draw one around every window unless told; these are the hints
// they read (picom and its forerunners _COMPTON_SHADOW, GTK-aware ones the frame extents).
void drop_shadow(GtkWidget* widget, gpointer) {
  GdkWindow* gdkw = gtk_widget_get_window(widget);
  if (!gdkw) return;
  gulong off[1] = {0};
  gdk_property_change(gdkw, gdk_atom_intern_static_string("_COMPTON_SHADOW"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(off), 1);
  gulong extents[4] = {0, 0, 0, 0};
  gdk_property_change(gdkw, gdk_atom_intern_static_string("_GTK_FRAME_EXTENTS"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(extents), 4);
}

// A reparenting window manager puts the window into a frame of its own, and compositors
// read the shadow hint from that top-level window, not from the client inside it. The
// frame is made anew at every map, so the hint is set again each time.
gboolean drop_frame_shadow(GtkWidget* widget, GdkEvent*, gpointer) {
  GdkWindow* gdkw = gtk_widget_get_window(widget);
  if (!gdkw || !GDK_IS_X11_WINDOW(gdkw)) return FALSE;
  GdkDisplay* display = gdk_window_get_display(gdkw);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Window client = GDK_WINDOW_XID(gdkw);
  Window top = client;
  gdk_x11_display_error_trap_push(display);
  for (int depth = 0; depth < 8; ++depth) {  // frames are a level or two deep
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, top, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    top = parent;
  }
  if (top != client) {
    long off = 0;
    XChangeProperty(dpy, top, XInternAtom(dpy, "_COMPTON_SHADOW", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&off), 1);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return FALSE;
}

// The web process ended (a crash, the out-of-memory killer): the pages are gone.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Win*>(data)->core->web_process_ended(reason);
}

}  // namespace

GdkPixbuf* pixbuf_from(const manifest::Image& img) {
  if (img.width == 0 || img.rgba.size() < std::size_t(img.width) * img.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new_static(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                            img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

void ShellCore::show(Win* w, bool focus) {
  gtk_widget_show_all(w->window);
  if (focus) gtk_window_present(GTK_WINDOW(w->window));
}

// Both views may share the process and each reports its end: one line and one
// reload of every page per ended process.
void ShellCore::web_process_ended(WebKitWebProcessTerminationReason reason) {
  if (web_restart_pending) return;
  web_restart_pending = true;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "was ended"
                                                                      : "crashed";
  std::fprintf(stderr, "shell: the web process of the pages %s; loading the pages again\n", why);
  std::fflush(stderr);
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        static_cast<ShellCore*>(data)->reload_pages();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void ShellCore::reload_pages() {
  web_restart_pending = false;
  for (auto& w : windows) {
    if (w->destroyed) continue;
    w->reloading = true;
    std::string url = std::string(APP_ORIGIN) + "/" + w->definition.url;
    webkit_web_view_load_uri(w->view, url.c_str());
  }
}

// Once every reloaded page has loaded, the state goes out again (and the indicator
// is shown or hidden by it).
void ShellCore::republish_after_restart() {
  for (auto& w : windows)
    if (!w->destroyed && w->reloading) return;
  if (!state) return;
  boost::asio::co_spawn(runtime->executor(), publish_again(*state, app), boost::asio::detached);
}

Result<Done> ShellCore::create_windows() {
  const std::string& scripts_src = scripts;
  for (const manifest::WindowDefinition& definition : ctx.manifest.windows) {
    if (!definition.create) continue;
    auto win = std::make_unique<Win>();
    Win* w = win.get();
    w->core = this;
    w->definition = definition;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) return fail("could not create the window " + definition.label);
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, definition.title.c_str());
    gtk_window_set_default_size(gw, int(definition.width), int(definition.height));
    if (!definition.resizable) {
      // A fixed size through the hints: GTK would otherwise size a window that cannot be
      // resized by its page's natural size.
      GdkGeometry g{};
      g.min_width = g.max_width = int(definition.width);
      g.min_height = g.max_height = int(definition.height);
      gtk_window_set_geometry_hints(gw, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(gw, definition.decorations);
    gtk_window_set_keep_above(gw, definition.always_on_top);
    gtk_window_set_keep_below(gw, definition.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gw, definition.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, definition.skip_taskbar);
    gtk_window_set_focus_on_map(gw, definition.focus);
    gtk_window_set_accept_focus(gw, definition.focusable);
    gtk_window_set_deletable(gw, definition.closable);
    gtk_window_set_role(gw, definition.label.c_str());
    gtk_window_set_wmclass(gw, ctx.identity.package_name.c_str(), "Marrowick Connect");
    if (ctx.default_window_icon) {
      if (GdkPixbuf* pb = pixbuf_from(*ctx.default_window_icon)) {
        gtk_window_set_icon(gw, pb);
        g_object_unref(pb);
      }
    }
    if (!definition.shadow) {
      g_signal_connect(w->window, "realize", G_CALLBACK(drop_shadow), nullptr);
      g_signal_connect(w->window, "map-event", G_CALLBACK(drop_frame_shadow), nullptr);
    }
    if (definition.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
      gtk_widget_set_app_paintable(w->window, TRUE);
    }

    w->ucm = webkit_user_content_manager_new();
    const char* allow[] = {"marrowick://localhost/*", nullptr};
    WebKitUserScript* us = webkit_user_script_new(scripts_src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "marrowick", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::marrowick", G_CALLBACK(on_script_message), w);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The pages need no accelerated compositing: without it they take less memory and
    // the indicator paints at once when it is shown.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Later views share the first one's web process (one process, not one per window);
    // each keeps its own content manager, so calls still name their window.
    WebKitWebView* first = windows.empty() ? nullptr : windows.front()->view;
    if (first)
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                             "user-content-manager", w->ucm, "settings", settings, nullptr));
    else
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", w->ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(w->ucm);  // the view holds it
    if (!w->view) return fail("could not create the web view of " + definition.label);
    if (definition.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);

    std::string url = std::string(APP_ORIGIN) + "/" + definition.url;
    // A hidden window's page loads and runs now; its view is shown with the window, so
    // WebKit does not render or animate it while nobody can see it.
    webkit_web_view_load_uri(w->view, url.c_str());
    {
      std::lock_guard lk(labels_mu);
      live_labels.insert(definition.label);
    }
    windows.push_back(std::move(win));
    if (definition.visible) {
      show(w, definition.focus);
    } else {
      gtk_widget_realize(w->window);
    }
  }
  return done();
}

}  // namespace mc::shell
