// The tray icon with its menu, and its icon folder under the runtime directory.
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/shell_core.hpp"

namespace mc::shell {

namespace {

constexpr const char* TRAY_DIR_PREFIX = "marrowick-connect-";
constexpr const char* TRAY_ICON_FILE = "marrowick-connect-tray.png";

void remove_tray_dir(const std::string& dir) {
  ::unlink((dir + "/" + TRAY_ICON_FILE).c_str());
  ::rmdir(dir.c_str());
}

// Folders of earlier runs that ended without removing theirs (killed, crashed): ours,
// named with a process id that no longer runs.
void remove_stale_tray_dirs(const std::string& base) {
  GDir* dir = g_dir_open(base.c_str(), 0, nullptr);
  if (!dir) return;
  const std::size_t plen = std::strlen(TRAY_DIR_PREFIX);
  while (const char* name = g_dir_read_name(dir)) {
    std::string_view n(name);
    if (!n.starts_with(TRAY_DIR_PREFIX)) continue;
    std::string_view rest = n.substr(plen);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || digits >= rest.size() || rest[digits] != '-') continue;
    pid_t pid = pid_t(std::stol(std::string(rest.substr(0, digits))));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = base + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    remove_tray_dir(path);
  }
  g_dir_close(dir);
}

}  // namespace

Result<Done> App::create_tray(const TrayDefinition& definition) {
  ShellCore* c = core_;
  if (c->tray) return fail("the tray icon exists already");
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("could not create the tray menu");
  c->tray_handler = definition.on_menu_event;
  for (const auto& item : definition.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return fail("could not create the menu item " + item.id);
    gtk_widget_set_sensitive(mi, TRUE);
    g_object_set_data_full(G_OBJECT(mi), "mc-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* core = static_cast<ShellCore*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "mc-id"));
                       if (core->tray_handler && id) core->tray_handler(id);
                     }),
                     c);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);

  // The indicator takes its icon from a file: write the image into a private folder.
  const char* runtime_dir = g_get_user_runtime_dir();
  std::string base = runtime_dir && *runtime_dir ? runtime_dir : g_get_tmp_dir();
  remove_stale_tray_dirs(base);
  // The process id in the name tells a later run whether the folder is still in use.
  std::string templ = base + "/" + TRAY_DIR_PREFIX + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!g_mkdtemp_full(buf.data(), 0700)) return fail("could not create the tray icon folder");
  c->tray_dir = buf.data();
  GdkPixbuf* pb = pixbuf_from(definition.icon);
  if (!pb) return fail("the tray icon image is invalid");
  std::string file = c->tray_dir + "/" + TRAY_ICON_FILE;
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string msg = err ? err->message : "could not save the tray icon";
    if (err) g_error_free(err);
    return fail(msg);
  }
  // With no tray host on the bus the library falls back to a status icon, and its search
  // for this folder in the icon theme's path reads past the end of that list unless the
  // folder is found in it (a crash under AddressSanitizer). The folder is there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), c->tray_dir.c_str());
  AppIndicator* ind = app_indicator_new_with_path(c->ctx.identity.package_name.c_str(),
                                                  "marrowick-connect-tray",
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  c->tray_dir.c_str());
  if (!ind) return fail("could not create the tray icon");
  // The status item's title is what tray hosts show as its tooltip.
  app_indicator_set_title(ind, definition.tooltip.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  c->tray = ind;
  c->tray_menu = menu;
  return done();
}

void ShellCore::cleanup_tray_files() {
  if (tray_dir.empty()) return;
  remove_tray_dir(tray_dir);
  tray_dir.clear();
}

}  // namespace mc::shell
