#include "manifest/permissions.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace mc::manifest {

// ---- glob patterns ----

std::optional<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is literal
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return std::nullopt;
      i = j;
    }
  }
  GlobPattern g;
  g.text_ = std::string(pattern);
  return g;
}

namespace {

// Matches one class starting at p[pi] == '['; sets `next` past its "]".
bool class_matches(std::string_view p, std::size_t pi, char c, std::size_t& next) {
  std::size_t j = pi + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) negate = true, ++j;
  bool hit = false;
  bool first = true;
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    char lo = p[j];
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      char hi = p[j + 2];
      if (lo <= c && c <= hi) hit = true;
      j += 3;
    } else {
      if (lo == c) hit = true;
      ++j;
    }
  }
  next = j + 1;
  return hit != negate;
}

bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (c == '?') {
        ++pi, ++ti;
        continue;
      }
      if (c == '[') {
        std::size_t next;
        if (class_matches(p, pi, t[ti], next)) {
          pi = next, ++ti;
          continue;
        }
      } else {
        char lit = c;
        std::size_t adv = 1;
        if (c == '\\') lit = p[pi + 1], adv = 2;
        if (lit == t[ti]) {
          pi += adv, ++ti;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, text); }

// ---- the manifests ----

namespace {

struct NamespaceDef {
  const char* ns;
  std::vector<const char*> granted;  // the commands of its default set
  std::vector<const char*> others;   // the commands outside it
};

// The shell's built-in namespaces, in the order the table lists them.
const std::vector<NamespaceDef>& namespace_defs() {
  static const std::vector<NamespaceDef> defs = {
      {"core", {}, {}},
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
        "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       {}},
  };
  return defs;
}

const char* const CORE_DEFAULT_SETS[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The program's one capability.
const char* const CAPABILITY_WINDOWS[] = {"indicator", "main"};

}  // namespace

std::string command_key(std::string_view ns, std::string_view command) {
  std::string_view short_ns = ns;
  if (short_ns.starts_with("core:")) short_ns.remove_prefix(5);
  return "plugin:" + std::string(short_ns) + "|" + std::string(command);
}

CommandPermissions build_command_permissions() {
  CommandPermissions table;
  for (const auto& def : namespace_defs()) {
    PermissionManifest m;
    m.ns = def.ns;
    std::vector<std::string> all;
    for (const char* c : def.granted) all.emplace_back(c);
    for (const char* c : def.others) all.emplace_back(c);
    std::sort(all.begin(), all.end());
    m.commands = all;
    if (m.ns == "core") {
      for (const char* s : CORE_DEFAULT_SETS) m.default_set.emplace_back(s);
    } else {
      for (const char* c : def.granted) m.default_set.push_back("allow-" + dashed(c));
    }
    for (const auto& c : all) {
      PermissionEntry allow{"allow-" + dashed(c), {c}, {}};
      PermissionEntry deny{"deny-" + dashed(c), {}, {c}};
      m.entries.emplace(allow.identifier, allow);
      m.entries.emplace(deny.identifier, deny);
    }
    table.manifests.emplace(m.ns, std::move(m));
  }

  // The granted permissions: the "core" default set (itself the nine namespace default
  // sets), the "notification" default set, and "allow-show"/"allow-hide" of the windows.
  std::vector<std::pair<std::string, std::string>> granted;  // (namespace, identifier)
  auto grant_default = [&](const std::string& ns) {
    for (const auto& id : table.manifests.at(ns).default_set) granted.emplace_back(ns, id);
  };
  for (const auto& set : table.manifests.at("core").default_set) {
    std::string ns = set.substr(0, set.size() - std::string_view(":default").size());
    grant_default(ns);
  }
  grant_default("notification");
  granted.emplace_back("core:window", "allow-show");
  granted.emplace_back("core:window", "allow-hide");

  CommandGrant grant;
  for (const char* w : CAPABILITY_WINDOWS) {
    auto g = GlobPattern::compile(w);
    if (!g) throw std::runtime_error(std::string("invalid window pattern: ") + w);
    grant.windows.push_back(*g);
  }
  for (const auto& [ns, id] : granted) {
    const auto& m = table.manifests.at(ns);
    auto e = m.entries.find(id);
    if (e == m.entries.end()) throw std::runtime_error("unknown permission " + ns + ":" + id);
    for (const auto& c : e->second.allow) table.allowed[command_key(ns, c)] = {grant};
  }
  return table;
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}
std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}
std::string plugin_not_found_text(std::string_view plugin) {
  return "plugin " + std::string(plugin) + " not found";
}

CallDecision check_call(const CommandPermissions& table, std::string_view name,
                        const CallSource& source) {
  CallDecision d;
  if (!name.starts_with("plugin:")) {
    if (!source.local) {
      // Only the app origin's pages may call the program's commands.
      d.refusal = not_allowed_text(name);
      return d;
    }
    d.kind = CallDecision::Kind::Program;
    d.command = std::string(name);
    return d;
  }
  std::string_view rest = name.substr(7);
  auto bar = rest.find('|');
  auto it = table.allowed.find(std::string(name));
  bool ok = false;
  if (bar != std::string_view::npos && it != table.allowed.end()) {
    for (const auto& g : it->second) {
      // Remote pages are granted nothing.
      bool origin_ok = source.local && g.local_origin;
      if (!origin_ok) continue;
      bool win = std::any_of(g.windows.begin(), g.windows.end(),
                             [&](const GlobPattern& p) { return p.matches(source.window); });
      bool wv = std::any_of(g.webviews.begin(), g.webviews.end(),
                            [&](const GlobPattern& p) { return p.matches(source.webview); });
      if (win || wv) {
        ok = true;
        break;
      }
    }
  }
  if (ok) {
    auto denied = table.denied.find(std::string(name));
    if (denied != table.denied.end() && !denied->second.empty()) ok = false;
  }
  if (!ok) {
    d.refusal = not_allowed_text(name);
    return d;
  }
  d.kind = CallDecision::Kind::BuiltIn;
  d.plugin = std::string(rest.substr(0, bar));
  d.command = std::string(rest.substr(bar + 1));
  return d;
}

}  // namespace mc::manifest
