// The shell's own page commands ("plugin:NAME|COMMAND"): one table, each command once.
#include <string_view>

#include "shell/path_commands.hpp"
#include "shell/shell_core.hpp"

namespace mc::shell {

namespace {

using Answer = Result<Json>;

// Holds references to the strings and arguments of one builtin() call, so it must not outlive that
// call. `target` is filled by builtin() only for Window and Webview entries and stays null
// otherwise.
struct Call {
  ShellCore& core;
  Win* caller;
  const std::string& plugin;
  const std::string& command;
  const Json& args;
  Win* target = nullptr;  // window and webview commands: the window asked for

  // E.g. plugin "window", command "activity_name" gives "plugin:window|activity_name is not
  // available on this platform".
  std::string unsupported() const {
    std::string full = "plugin:" + plugin + "|" + command;
    return std::string(full + " is not available on this platform");
  }
  // Gives the member only when the arguments are an object and the member is a string; a number or
  // a missing key both give nullopt.
  std::optional<std::string> text(const char* k) const {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(k);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
};

// GDK reports logical coordinates; each is multiplied by the integer scale factor into device
// pixels. A 1280×720 monitor at scale 2 reports size 2560×1440. The name is null when GDK has no
// model.
Json monitor_json(GdkMonitor* m) {
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  Json j = Json::object();
  j["name"] = model ? Json(model) : Json(nullptr);
  j["scaleFactor"] = double(s);
  j["position"] = {{"x", geo.x * s}, {"y", geo.y * s}};
  j["size"] = {{"width", geo.width * s}, {"height", geo.height * s}};
  j["workArea"] = {{"position", {{"x", work.x * s}, {"y", work.y * s}}},
                   {"size", {{"width", work.width * s}, {"height", work.height * s}}}};
  return j;
}

int scale_of(const Win* w) { return gtk_widget_get_scale_factor(w->window); }
GtkWindow* gtk_of(const Win* w) { return GTK_WINDOW(w->window); }

// ---- event ----

Answer listen_or_unlisten(const Call& c) {
  // "listen" takes its id from integer "handler", "unlisten" from integer "eventId"; a missing or
  // non-integer value fails before anything changes. Ids are kept per event name in the caller's
  // own listener sets, so the same id listened twice is stored once.
  auto ev = c.text("event");
  if (!ev) return fail("invalid args: missing text `event`");
  const char* idk = c.command == "listen" ? "handler" : "eventId";
  if (!c.args.contains(idk) || !c.args[idk].is_number_integer())
    return fail(std::string("invalid args: missing number `") + idk + "`");
  std::int64_t id = c.args[idk].get<std::int64_t>();
  if (c.command == "listen") {
    // A new listener is handed the whole state next.
    if (*ev == "state") c.caller->state_shown.clear();
    c.caller->listeners[*ev].insert(id);
    return Json(id);
  }
  // Unlistening an unknown event or id is not an error. A set left empty is erased, so the map
  // holds only events that still have listeners.
  auto it = c.caller->listeners.find(*ev);
  if (it != c.caller->listeners.end()) {
    it->second.erase(id);
    if (it->second.empty()) c.caller->listeners.erase(it);
  }
  return Json(nullptr);
}

Answer emit_or_emit_to(const Call& c) {
  auto ev = c.text("event");
  if (!ev) return fail("invalid args: missing text `event`");
  const Json& args = c.args;
  // The payload is serialized here, as null when absent, so the deferred delivery carries only
  // text.
  std::string payload = dump(args.contains("payload") ? args["payload"] : Json(nullptr));
  std::optional<std::string> to;
  if (c.command == "emit_to") {
    // The target may be a plain label string or an object with a string "label"; anything else
    // fails.
    if (auto t = c.text("target")) to = *t;
    else if (args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
             args["target"]["label"].is_string())
      to = args["target"]["label"].get<std::string>();
    else
      return fail("invalid args: missing `target`");
  }
  std::string e = *ev;
  ShellCore* core = &c.core;
  // Everything is captured by value: the Call's references end when builtin() returns, and
  // delivery runs later on the main loop. For "emit" `to` stays empty.
  on_main([core, to, e, payload] { core->emit_now(to, e, payload); });
  return Json(nullptr);
}

// ---- window: the desktop ----

Answer get_all_windows(const Call& c) {
  // Labels of the windows not yet destroyed, in the order core.windows holds them.
  Json list = Json::array();
  for (auto& w : c.core.windows)
    if (!w->destroyed) list.push_back(w->definition.label);
  return list;
}

Answer primary_monitor(const Call&) {
  GdkDisplay* display = gdk_display_get_default();
  // Null when there is no display or GDK names no primary monitor.
  GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
  return m ? monitor_json(m) : Json(nullptr);
}

Answer available_monitors(const Call&) {
  GdkDisplay* display = gdk_display_get_default();
  Json list = Json::array();
  // Without a display the count is 0 and the list is empty.
  int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  return list;
}

Answer cursor_position(const Call& c) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // No display, seat or pointer device gives the "not available on this platform" error.
  if (!ptr) return fail(c.unsupported());
  int x = 0, y = 0;
  // The position is returned as GDK gives it, without the scale multiplication that monitor_json
  // applies.
  gdk_device_get_position(ptr, nullptr, &x, &y);
  return Json{{"x", x}, {"y", y}};
}

Answer monitor_from_point(const Call& c) {
  const Json& args = c.args;
  // Integers and floats are both accepted; the values are read as double and passed to GDK's
  // integer parameters, so 10.7 becomes 10.
  if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
      !args["y"].is_number())
    return fail("invalid args: missing numbers `x` and `y`");
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display ? gdk_display_get_monitor_at_point(display, args["x"].get<double>(),
                                                             args["y"].get<double>())
                          : nullptr;
  return m ? monitor_json(m) : Json(nullptr);
}

// ---- window: one window ----

Answer show(const Call& c) {
  c.core.show(c.target, false);
  return Json(nullptr);
}

Answer hide(const Call& c) {
  // Hides the widget directly, without going through the core as show does.
  gtk_widget_hide(c.target->window);
  return Json(nullptr);
}

Answer is_visible(const Call& c) { return Json(bool(gtk_widget_get_visible(c.target->window))); }

Answer title(const Call& c) {
  GtkWindow* gw = gtk_of(c.target);
  return Json(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
}

Answer scale_factor(const Call& c) { return Json(double(scale_of(c.target))); }
Answer is_focused(const Call& c) { return Json(bool(gtk_window_is_active(gtk_of(c.target)))); }
Answer is_decorated(const Call& c) { return Json(bool(gtk_window_get_decorated(gtk_of(c.target)))); }
// Resizable, always-on-top and minimizable come from the window definition, not from the live GTK
// window.
Answer is_resizable(const Call& c) { return Json(c.target->definition.resizable); }
Answer is_always_on_top(const Call& c) { return Json(c.target->definition.always_on_top); }
Answer is_closable(const Call& c) { return Json(bool(gtk_window_get_deletable(gtk_of(c.target)))); }

Answer is_maximizable(const Call& c) {
  // Maximizable also requires resizable, the same pair that internal_toggle_maximize checks.
  return Json(c.target->definition.maximizable && c.target->definition.resizable);
}

Answer is_minimizable(const Call& c) { return Json(c.target->definition.minimizable); }
Answer is_enabled(const Call& c) { return Json(bool(gtk_widget_get_sensitive(c.target->window))); }
Answer is_maximized(const Call& c) { return Json(bool(gtk_window_is_maximized(gtk_of(c.target)))); }

// One function for two commands: the state flag is chosen by the command name. A window not yet
// realized has no GdkWindow, so its state is 0 and both answer false.
Answer is_minimized_or_fullscreen(const Call& c) {
  GdkWindow* gdkw = gtk_widget_get_window(c.target->window);
  GdkWindowState st = gdkw ? gdk_window_get_state(gdkw) : GdkWindowState(0);
  return Json(bool(st & (c.command == "is_minimized" ? GDK_WINDOW_STATE_ICONIFIED : GDK_WINDOW_STATE_FULLSCREEN)));
}

Answer inner_or_outer_size(const Call& c) {
  GdkWindow* gdkw = gtk_widget_get_window(c.target->window);
  int s = scale_of(c.target);
  int width = 0, height = 0;
  // "outer_size" uses the frame extents only when a GdkWindow exists; otherwise it falls back to
  // the inner size. Both are scaled, so 800×600 at scale 2 gives 1600×1200.
  if (c.command == "outer_size" && gdkw) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gdkw, &r);
    width = r.width, height = r.height;
  } else {
    gtk_window_get_size(gtk_of(c.target), &width, &height);
  }
  return Json{{"width", width * s}, {"height", height * s}};
}

Answer inner_or_outer_position(const Call& c) {
  GdkWindow* gdkw = gtk_widget_get_window(c.target->window);
  int s = scale_of(c.target);
  int x = 0, y = 0;
  // Without a GdkWindow both positions stay (0, 0). Inner is the client area's origin; outer is
  // the frame's top-left.
  if (gdkw) {
    if (c.command == "outer_position") {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdkw, &r);
      x = r.x, y = r.y;
    } else {
      gdk_window_get_origin(gdkw, &x, &y);
    }
  }
  return Json{{"x", x * s}, {"y", y * s}};
}

Answer current_monitor(const Call& c) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdkw = gtk_widget_get_window(c.target->window);
  // Null when there is no display or the window is not realized.
  GdkMonitor* m = display && gdkw ? gdk_display_get_monitor_at_window(display, gdkw) : nullptr;
  return m ? monitor_json(m) : Json(nullptr);
}

Answer theme(const Call&) {
  gboolean dark = FALSE;
  // Reads the global GTK dark-theme preference, not the target window's. Because the entry is a
  // Window command, a bad "label" still fails first.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return Json(dark ? "dark" : "light");
}

Answer internal_toggle_maximize(const Call& c) {
  GtkWindow* gw = gtk_of(c.target);
  // Does nothing when the window is not both resizable and maximizable, and answers null either
  // way.
  if (c.target->definition.resizable && c.target->definition.maximizable) {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
  }
  return Json(nullptr);
}

// ---- app ----

Answer app_name(const Call& c) { return Json(c.core.ctx.identity.name); }

Answer app_version(const Call& c) {
  const manifest::SemVer& v = c.core.ctx.identity.version;
  // E.g. 1.2.3 with pre "beta.1" and build "7" gives "1.2.3-beta.1+7"; empty parts are omitted.
  std::string t = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) t += "-" + v.pre;
  if (!v.build.empty()) t += "+" + v.build;
  return Json(t);
}

Answer app_identifier(const Call& c) { return Json(c.core.ctx.manifest.identifier); }
Answer shell_version(const Call&) { return Json(std::string("0.1.0")); }
Answer supports_multiple_windows(const Call&) { return Json(true); }
Answer bundle_type(const Call&) { return Json(nullptr); }

// ---- notification ----

Answer is_permission_granted(const Call& c) { return Json(c.core.notifications); }
// Mirrors the notifications flag set by the builder. "request_permission" asks nobody and answers
// the same way.
Answer permission(const Call& c) { return Json(c.core.notifications ? "granted" : "denied"); }

Answer notify(const Call& c) {
  const Json& args = c.args;
  // The fields are read from an "options" object when one is given, else from the arguments
  // themselves. A missing or non-string title or body becomes an empty string.
  const Json& o = args.is_object() && args.contains("options") && args["options"].is_object()
                      ? args["options"] : args;
  auto get = [&](const char* k) {
    return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  if (!c.core.notifications) return fail("notifications are not enabled");
  c.core.do_notify(get("title"), get("body"));
  return Json(nullptr);
}

// ---- path ----

Answer path(const Call& c) {
  // Every path command goes to path_command, keyed by the manifest identifier.
  return path_command(c.command, c.args, c.core.ctx.manifest.identifier);
}

// ---- webview ----

Answer get_all_webviews(const Call& c) {
  // One webview per window, whose label doubles as its window label.
  Json list = Json::array();
  for (auto& w : c.core.windows)
    if (!w->destroyed) list.push_back(Json{{"label", w->definition.label}, {"windowLabel", w->definition.label}});
  return list;
}

GtkAllocation allocation_of(const Win* w) {
  GtkAllocation a;
  // The view's allocation as GTK assigns it; webview_size and webview_position multiply it by the
  // window's scale.
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
  return a;
}

Answer webview_size(const Call& c) {
  int s = scale_of(c.target);
  GtkAllocation a = allocation_of(c.target);
  return Json{{"width", a.width * s}, {"height", a.height * s}};
}

Answer webview_position(const Call& c) {
  int s = scale_of(c.target);
  GtkAllocation a = allocation_of(c.target);
  return Json{{"x", a.x * s}, {"y", a.y * s}};
}

Answer unsupported(const Call& c) { return fail(c.unsupported()); }

// Which window a command acts on: none, or the one named by "label" (else the caller).
enum class Target { None, Window, Webview };

// String views and a plain function pointer keep the table constexpr.
struct BuiltIn {
  std::string_view plugin;
  std::string_view command;  // empty: every other command of the plugin
  Target target;
  Answer (*run)(const Call&);
};

// A plugin without an entry for the command falls to its empty-command entry; a plugin
// without either is not found.
constexpr BuiltIn BUILT_INS[] = {
    {"event", "listen", Target::None, &listen_or_unlisten},
    {"event", "unlisten", Target::None, &listen_or_unlisten},
    {"event", "emit", Target::None, &emit_or_emit_to},
    {"event", "emit_to", Target::None, &emit_or_emit_to},

    {"window", "get_all_windows", Target::None, &get_all_windows},
    {"window", "primary_monitor", Target::None, &primary_monitor},
    {"window", "available_monitors", Target::None, &available_monitors},
    {"window", "cursor_position", Target::None, &cursor_position},
    {"window", "monitor_from_point", Target::None, &monitor_from_point},
    {"window", "show", Target::Window, &show},
    {"window", "hide", Target::Window, &hide},
    {"window", "is_visible", Target::Window, &is_visible},
    {"window", "title", Target::Window, &title},
    {"window", "scale_factor", Target::Window, &scale_factor},
    {"window", "is_focused", Target::Window, &is_focused},
    {"window", "is_decorated", Target::Window, &is_decorated},
    {"window", "is_resizable", Target::Window, &is_resizable},
    {"window", "is_always_on_top", Target::Window, &is_always_on_top},
    {"window", "is_closable", Target::Window, &is_closable},
    {"window", "is_maximizable", Target::Window, &is_maximizable},
    {"window", "is_minimizable", Target::Window, &is_minimizable},
    {"window", "is_enabled", Target::Window, &is_enabled},
    {"window", "is_maximized", Target::Window, &is_maximized},
    {"window", "is_minimized", Target::Window, &is_minimized_or_fullscreen},
    {"window", "is_fullscreen", Target::Window, &is_minimized_or_fullscreen},
    {"window", "inner_size", Target::Window, &inner_or_outer_size},
    {"window", "outer_size", Target::Window, &inner_or_outer_size},
    {"window", "inner_position", Target::Window, &inner_or_outer_position},
    {"window", "outer_position", Target::Window, &inner_or_outer_position},
    {"window", "current_monitor", Target::Window, &current_monitor},
    {"window", "theme", Target::Window, &theme},
    {"window", "internal_toggle_maximize", Target::Window, &internal_toggle_maximize},
    // activity_name, scene_identifier: no such thing on this desktop
    {"window", "", Target::Window, &unsupported},

    {"app", "name", Target::None, &app_name},
    {"app", "version", Target::None, &app_version},
    {"app", "identifier", Target::None, &app_identifier},
    {"app", "shell_version", Target::None, &shell_version},
    {"app", "supports_multiple_windows", Target::None, &supports_multiple_windows},
    {"app", "bundle_type", Target::None, &bundle_type},
    {"app", "", Target::None, &unsupported},

    {"notification", "is_permission_granted", Target::None, &is_permission_granted},
    {"notification", "request_permission", Target::None, &permission},
    {"notification", "permission_state", Target::None, &permission},
    {"notification", "check_permissions", Target::None, &permission},
    {"notification", "notify", Target::None, &notify},
    {"notification", "show", Target::None, &notify},
    {"notification", "", Target::None, &unsupported},

    {"path", "", Target::None, &path},

    {"webview", "get_all_webviews", Target::None, &get_all_webviews},
    {"webview", "webview_size", Target::Webview, &webview_size},
    {"webview", "webview_position", Target::Webview, &webview_position},
    {"webview", "", Target::Webview, &unsupported},

    {"menu", "", Target::None, &unsupported},
    {"tray", "", Target::None, &unsupported},
    {"image", "", Target::None, &unsupported},
    {"resources", "", Target::None, &unsupported},
};

// An exact command match wins wherever it stands in the table; otherwise the plugin's
// empty-command entry is used. ("window", "activity_name") falls to window's catch-all and so to
// unsupported, while an unknown plugin gives nullptr.
const BuiltIn* find_built_in(std::string_view plugin, std::string_view command) {
  const BuiltIn* rest = nullptr;
  for (const BuiltIn& b : BUILT_INS) {
    if (b.plugin != plugin) continue;
    if (b.command == command) return &b;
    if (b.command.empty()) rest = &b;
  }
  return rest;
}

}  // namespace

Result<Json> ShellCore::builtin(Win* caller, const std::string& plugin, const std::string& command,
                                const Json& args) {
  // The plugin lookup comes first, so an unknown plugin fails with the plugin-not-found text
  // before its arguments are read.
  const BuiltIn* b = find_built_in(plugin, command);
  if (!b) return fail(manifest::plugin_not_found_text(plugin));
  Call call{*this, caller, plugin, command, args};
  if (b->target != Target::None) {
    // A string "label" names the window to act on; an absent or non-string label means the calling
    // window. A label that names no window fails here, before run is called.
    auto l = call.text("label");
    call.target = l ? find(*l) : caller;
    if (!call.target) return fail(b->target == Target::Window ? "window not found" : "webview not found");
  }
  return b->run(call);
}

}  // namespace mc::shell
