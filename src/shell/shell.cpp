/*
 * Hosts the application in GTK windows with WebKit views. Builder::run copies the registrations
 * into a ShellCore, serves the page assets through a custom URI scheme, creates the windows from
 * the manifest once the main loop runs, and returns the exit status when the loop ends. Pages call
 * in through a script message that must carry the launch key; handle_message checks the key and
 * the permissions, answers built-in commands here, passes the rest to the program's handler, and
 * replies through Pending on the main thread. The App handle lets other threads emit events, drive
 * windows and show notifications by posting work with on_main. State events are coalesced so each
 * page runs one at a time, and an ended web process leads to a reload of every page and a fresh
 * state publication.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <openssl/crypto.h>
#include <glib-unix.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <cstring>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "shell/asset_server.hpp"
#include "shell/path_commands.hpp"

namespace mc::shell {

namespace {

// Compact JSON text. Invalid UTF-8 in strings is replaced instead of throwing, so any payload can
// be turned into script text.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `fn` on the main loop from an idle source that owns it.
void on_main(std::function<void()> fn) {
  // The function lives on the heap until the idle source is destroyed: the destroy notify deletes
  // it after its single run, or when the source is removed before it runs.
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string random_key() {
  unsigned char raw[24];
  // Launch key: 24 random bytes from OpenSSL. If that generator fails, std::random_device fills
  // the bytes instead, each taking the low eight bits of one call.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  // High nibble first, so byte 0xA5 gives "a5" and the 24 bytes give 48 digits.
  for (unsigned char b : raw) s += hex[b >> 4], s += hex[b & 15];
  return s;
}

GdkPixbuf* pixbuf_from(const Image& img) {
  // Refuses a zero width and a buffer shorter than width × height × 4 bytes; a 2×2 image needs at
  // least 16 bytes.
  if (img.width == 0 || img.rgba.size() < std::size_t(img.width) * img.height * 4) return nullptr;
  // g_bytes_new_static does not copy, so the pixbuf reads img.rgba in place.
  GBytes* bytes = g_bytes_new_static(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                            img.height, img.width * 4);
  // The pixbuf keeps its own reference to the bytes.
  g_bytes_unref(bytes);
  return pb;
}

// Tray folder names are this prefix, the process id, a dash and the six random characters that
// g_mkdtemp_full puts in place of XXXXXX.
constexpr const char* TRAY_DIR_PREFIX = "marrowick-connect-";
constexpr const char* TRAY_ICON_FILE = "marrowick-connect-tray.png";

// The icon file goes first because rmdir only removes an empty folder; a failure of either call is
// ignored.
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
    // After the prefix must come 1 to 9 digits and a dash, as in "marrowick-connect-4242-Ab3xYz";
    // any other name is skipped.
    std::string_view rest = n.substr(plen);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // At most nine digits keeps the number within pid_t before std::stol reads it.
    if (digits == 0 || digits > 9 || digits >= rest.size() || rest[digits] != '-') continue;
    pid_t pid = pid_t(std::stol(std::string(rest.substr(0, digits))));
    // The folder is kept when the pid is this process or kill(pid, 0) shows it alive. Any failure
    // other than ESRCH, such as EPERM for another user's process, also keeps it, since that
    // process may still run.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = base + "/" + name;
    struct stat st;
    // lstat does not follow a symbolic link with a matching name; only a real folder owned by this
    // user is removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    remove_tray_dir(path);
  }
  g_dir_close(dir);
}

// Monitor description for pages in physical pixels. GDK gives logical units, so each value is
// multiplied by the scale factor: geometry 1920×1080 at scale 2 reports 3840×2160, and the
// position doubles as well.
Json monitor_json(GdkMonitor* m) {
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  Json j = Json::object();
  // A monitor with no known model is sent with a null name.
  j["name"] = model ? Json(model) : Json(nullptr);
  j["scaleFactor"] = double(s);
  j["position"] = {{"x", geo.x * s}, {"y", geo.y * s}};
  j["size"] = {{"width", geo.width * s}, {"height", geo.height * s}};
  j["workArea"] = {{"position", {{"x", work.x * s}, {"y", work.y * s}}},
                   {"size", {{"width", work.width * s}, {"height", work.height * s}}}};
  return j;
}

// A coroutine with its arguments by value: a lambda's captures would not outlive
// co_spawn.
boost::asio::awaitable<void> publish_again(SharedState state, std::shared_ptr<App> app) {
  // Publishes while holding the shared state's lock, which is awaited on the runtime's executor
  // rather than taken on the main thread.
  auto guard = co_await state.lock();
  publish_state(*app, *guard);
}

}  // namespace

// One window and its web view, owned by ShellCore::windows. A destroyed window stays in that list
// with destroyed set, so script callbacks that still hold its pointer find it there.
struct Win {
  ShellCore* core = nullptr;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool destroyed = false;
  // Filled by the page's event listen and unlisten calls; a page gets no event unless it holds at
  // least one listener id for it.
  std::map<std::string, std::set<std::int64_t>> listeners;  // event → listener ids
  // State publications: one is handed to the page at a time; while it runs, only the
  // latest one waits.
  bool state_running = false;
  // Bumped by each committed load; state_ran ignores a completion that carries an older round.
  unsigned state_round = 0;  // a new page (or web process) forgets the one running
  // Only the newest waiting publication is kept, and each new one replaces it.
  std::shared_ptr<const std::string> state_waiting;
  // The page is being loaded again after its web process ended.
  bool reloading = false;

  // Completion of a state dispatch: frees the page and sends the waiting state, if there is one.
  void state_ran(unsigned round);
};

// Everything the shell holds for one run. Builder::run creates it and never frees it. Most fields
// are touched only on the main thread; the label set and the latest state are guarded by their
// mutexes for other threads.
struct ShellCore {
  AppContext ctx;
  // Random per run. Pages must send it with each call, and it is spliced into the injected
  // scripts.
  std::string key;
  std::string scripts;  // the injected scripts, key filled in
  CommandHandler command_handler;
  SetupHandler setup_handler;
  WindowEventHandler window_event_handler;
  std::optional<SharedState> state;
  bool notifications = false;
  // Set once notify_init has succeeded; do_notify tries the init again while it is false.
  bool notify_ready = false;

  // Recorded by run, so calls from other threads can be told apart and posted with on_main.
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<App> app;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<Win>> windows;  // main thread only

  std::mutex labels_mu;
  // A copy of the live window labels that other threads read under labels_mu; std::less<> lets a
  // string_view look-up avoid building a string.
  std::set<std::string, std::less<>> live_labels;

  // The latest "state" payload not yet taken over by the main loop: publications that
  // come faster than the pages take them replace each other here.
  std::mutex state_mu;
  std::shared_ptr<const std::string> state_latest;
  // True while a main-loop task is queued to take state_latest, so a burst of publications posts a
  // single task.
  bool state_posted = false;

  bool web_restart_pending = false;  // both pages are reloaded once per ended web process

  AppIndicator* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::string tray_dir;
  // Called with the id of the tray menu item that was activated.
  std::function<void(std::string_view)> tray_handler;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Destroyed windows are skipped, so a label with no live window gives nullptr.
  Win* find(std::string_view label) {
    for (auto& w : windows)
      if (!w->destroyed && w->spec.label == label) return w.get();
    return nullptr;
  }

  // Records the status and stops the loop. Before the loop exists only the status is kept; run
  // returns it unless a failure text was set.
  void quit(int status) {
    exit_status = status;
    if (loop) g_main_loop_quit(loop);
  }

  // Sends one event to a page that holds at least one listener for it. The payload is already JSON
  // text and the event name is JSON-quoted, so both become literal script arguments; the guard
  // skips pages without the dispatcher. The result is not awaited.
  void deliver(Win* w, const std::string& event, const std::string& payload_text) {
    auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty()) return;
    std::string js = "window.__marrowickDispatch && window.__marrowickDispatch(" + dump(Json(event)) +
                     "," + payload_text + ");";
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), js.size(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Callable from any thread. The payload is always stored, but a task is posted only when none is
  // queued, so publications that come faster than the main loop collapse: three in a row post one
  // task, which sends the third.
  void offer_state(std::shared_ptr<const std::string> payload) {
    {
      std::lock_guard lk(state_mu);
      state_latest = std::move(payload);
      if (state_posted) return;
      state_posted = true;
    }
    on_main([this] {
      std::shared_ptr<const std::string> p;
      {
        std::lock_guard lk(state_mu);
        p = std::move(state_latest);
        state_posted = false;
      }
      if (!p) return;
      // Every live page gets the same shared text; deliver_state decides for each page whether it
      // runs now or waits.
      for (auto& w : windows)
        if (!w->destroyed) deliver_state(w.get(), p);
    });
  }

  void deliver_state(Win* w, std::shared_ptr<const std::string> payload) {
    // A page still running the previous state keeps only this newest one, replacing any earlier
    // waiting state.
    if (w->state_running) {
      w->state_waiting = std::move(payload);
      return;
    }
    auto it = w->listeners.find("state");
    // A page without a state listener is skipped and keeps no waiting state.
    if (it == w->listeners.end() || it->second.empty()) return;
    // Marked as running before the dispatch, so any state that arrives before the callback waits.
    w->state_running = true;
    std::string js = "window.__marrowickDispatch && window.__marrowickDispatch(\"state\"," + *payload + ");";
    struct Ran {
      Win* w;
      unsigned round;
    };
    // The callback fires when the script has run or failed; either way state_ran frees the page
    // for the next state.
    webkit_web_view_evaluate_javascript(
        w->view, js.c_str(), js.size(), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          // The Ran record was allocated for this one call, and the unique_ptr frees it on every
          // path.
          std::unique_ptr<Ran> ran(static_cast<Ran*>(data));
          GError* err = nullptr;
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err))
            g_object_unref(v);
          if (err) g_error_free(err);
          // The round is the one current at dispatch; if the page committed a new load in the
          // meantime, state_ran ignores this completion.
          ran->w->state_ran(ran->round);
        },
        new Ran{w, w->state_round});
  }

  // A nullopt target sends to every live window, and a label sends only to windows that carry it.
  void emit_now(std::optional<std::string> target, const std::string& event, const std::string& payload) {
    for (auto& w : windows) {
      if (w->destroyed) continue;
      if (target && w->spec.label != *target) continue;
      deliver(w.get(), event, payload);
    }
  }

  void show(Win* w, bool focus) {
    gtk_widget_show_all(w->window);
    // The window is raised and focused only when focus is asked for; otherwise it is just shown.
    if (focus) gtk_window_present(GTK_WINDOW(w->window));
  }

  void do_notify(const std::string& title, const std::string& body) {
    // Initialization is tried here as well as in run, so a failed first attempt is retried at the
    // next notification.
    if (!notify_ready) notify_ready = notify_init(ctx.identity.name.c_str());
    if (!notify_ready) return;
    // The body is plain text; servers that read markup must not see any.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    notify_notification_set_app_name(n, ctx.identity.name.c_str());
    // A notification that cannot be shown is let go: nothing depends on it.
    GError* err = nullptr;
    if (!notify_notification_show(n, &err) && err) g_error_free(err);
    g_object_unref(n);
  }

  std::optional<std::string> create_windows();

  // Both views may share the process and each reports its end: one line and one
  // reload of every page per ended process.
  void web_process_ended(WebKitWebProcessTerminationReason reason) {
    // Each view that shares the process reports the same end. The flag, cleared by reload_pages,
    // lets only the first report act.
    if (web_restart_pending) return;
    web_restart_pending = true;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "was ended"
                                                                        : "crashed";
    std::fprintf(stderr, "shell: the web process of the pages %s; loading the pages again\n", why);
    std::fflush(stderr);
    // The reload waits for a low-priority idle, so every view's termination signal is handled
    // first. The core is never freed, so this is passed with no destroy notify.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          static_cast<ShellCore*>(data)->reload_pages();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void reload_pages() {
    // Cleared first, so a process that ends again during the reload is reported and handled anew.
    web_restart_pending = false;
    for (auto& w : windows) {
      if (w->destroyed) continue;
      // Marks the page so that its finished load counts in republish_after_restart.
      w->reloading = true;
      std::string url = std::string(APP_ORIGIN) + "/" + w->spec.url;
      webkit_web_view_load_uri(w->view, url.c_str());
    }
  }

  // Once every reloaded page has loaded, the state goes out again (and the indicator
  // is shown or hidden by it).
  void republish_after_restart() {
    // Waits for the last reloading page to finish; each finished reload calls this again.
    for (auto& w : windows)
      if (!w->destroyed && w->reloading) return;
    if (!state) return;
    // The publication runs as a coroutine on the runtime's executor, where the state lock is
    // awaited, not on the main thread.
    boost::asio::co_spawn(runtime->executor(), publish_again(*state, app), boost::asio::detached);
  }
  void handle_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply);
  std::variant<Json, std::string> builtin(Win* caller, const std::string& plugin,
                                          const std::string& command, const Json& args);
  void cleanup_tray_files() {
    // The path is cleared afterwards, so a second call does nothing.
    if (tray_dir.empty()) return;
    remove_tray_dir(tray_dir);
    tray_dir.clear();
  }
};

// A stale round means the script came from a document that was replaced, so it must not clear the
// new page's running flag. When a state waits, it is dispatched now; a destroyed window drops it.
void Win::state_ran(unsigned round) {
  if (round != state_round) return;
  state_running = false;
  if (destroyed || !state_waiting) return;
  auto next = std::move(state_waiting);
  core->deliver_state(this, std::move(next));
}

// ---- the App handle ----

bool App::emit(std::string_view event, const Json& payload) {
  // Each state replaces the one before: only the latest reaches a page that is busy.
  if (event == "state") {
    // The payload is serialized once, on the caller's thread, and the text is shared by every
    // page.
    core_->offer_state(std::make_shared<const std::string>(dump(payload)));
    return true;
  }
  std::string e(event), p = dump(payload);
  // Other events are not coalesced: each one posts its own task.
  on_main([c = core_, e = std::move(e), p = std::move(p)] { c->emit_now(std::nullopt, e, p); });
  return true;
}

bool App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string l(label), e(event), p = dump(payload);
  // The texts are copied into the task, since the caller's views may be gone by the time it runs.
  on_main([c = core_, l, e, p] { c->emit_now(l, e, p); });
  return true;
}

bool App::has_window(std::string_view label) {
  std::lock_guard lk(core_->labels_mu);
  // Reads the label copy rather than windows, which belongs to the main thread.
  return core_->live_labels.count(label) > 0;
}

bool App::show_window(std::string_view label) {
  // True only says the window existed when asked. If it is destroyed before the task runs, find
  // gives nullptr and nothing happens.
  if (!has_window(label)) return false;
  on_main([c = core_, l = std::string(label)] {
    if (Win* w = c->find(l)) c->show(w, false);
  });
  return true;
}

bool App::hide_window(std::string_view label) {
  if (!has_window(label)) return false;
  on_main([c = core_, l = std::string(label)] {
    if (Win* w = c->find(l)) gtk_widget_hide(w->window);
  });
  return true;
}

bool App::focus_window(std::string_view label) {
  if (!has_window(label)) return false;
  on_main([c = core_, l = std::string(label)] {
    if (Win* w = c->find(l)) gtk_window_present(GTK_WINDOW(w->window));
  });
  return true;
}

bool App::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  if (!has_window(label)) return false;
  on_main([c = core_, l = std::string(label), x, y] {
    if (Win* w = c->find(l)) {
      // Physical pixels in; GTK places windows in its scaled units.
      int s = gtk_widget_get_scale_factor(w->window);
      if (s < 1) s = 1;
      // Physical pixels at scale 2: (300, 200) moves GTK's window to (150, 100), and integer
      // division drops an odd pixel. A scale below 1 is taken as 1 so the division stays defined.
      gtk_window_move(GTK_WINDOW(w->window), x / s, y / s);
    }
  });
  return true;
}

// Answers from any thread: on the main thread it queries GDK directly, and elsewhere it posts the
// query and blocks until the answer comes.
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
    // Physical size: a 1280×800 monitor at scale 2 reports 2560×1600.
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
  // The shared record outlives this call: if the wait times out, the task can still run later and
  // write into it.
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
  // Does nothing unless notifications were registered with the builder.
  if (!core_->notifications) return;
  on_main([c = core_, t = std::string(title), b = std::string(body)] { c->do_notify(t, b); });
}

void App::exit(int status) {
  on_main([c = core_, status] { c->quit(status); });
}

std::optional<SharedState> App::managed_state() const { return core_->state; }
boost::asio::any_io_executor App::executor() const { return core_->runtime->executor(); }
const AppContext& App::context() const { return core_->ctx; }

// Builds the menu, writes the icon into a fresh private folder and creates the indicator,
// returning a failure text or nullopt. A second call is refused while a tray exists.
std::optional<std::string> App::create_tray(const TraySpec& spec) {
  ShellCore* c = core_;
  if (c->tray) return std::string("the tray icon exists already");
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::string("could not create the tray menu");
  // Stored on the core so that the activate callbacks reach it through the core pointer.
  c->tray_handler = spec.on_menu_event;
  for (const auto& item : spec.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return "could not create the menu item " + item.id;
    gtk_widget_set_sensitive(mi, TRUE);
    // The item id is kept on the widget and freed with it; the activate handler reads it back.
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
  // Falls back to the temp directory when the runtime directory is unset or empty.
  std::string base = runtime_dir && *runtime_dir ? runtime_dir : g_get_tmp_dir();
  // Leftovers of ended runs in the same base are removed before this run's folder is made.
  remove_stale_tray_dirs(base);
  // The process id in the name tells a later run whether the folder is still in use.
  std::string templ = base + "/" + TRAY_DIR_PREFIX + std::to_string(::getpid()) + "-XXXXXX";
  // g_mkdtemp_full writes the random characters into its argument, so it gets a writable copy of
  // the template ending in NUL.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // Mode 0700 lets only this user enter the folder.
  if (!g_mkdtemp_full(buf.data(), 0700)) return std::string("could not create the tray icon folder");
  // Recorded before the icon is written, so cleanup_tray_files removes the folder even when a
  // later step fails.
  c->tray_dir = buf.data();
  GdkPixbuf* pb = pixbuf_from(spec.icon);
  if (!pb) return std::string("the tray icon image is invalid");
  std::string file = c->tray_dir + "/" + TRAY_ICON_FILE;
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string msg = err ? err->message : "could not save the tray icon";
    if (err) g_error_free(err);
    return msg;
  }
  // With no tray host on the bus the library falls back to a status icon, and its search
  // for this folder in the icon theme's path reads past the end of that list unless the
  // folder is found in it (a crash under AddressSanitizer). The folder is there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), c->tray_dir.c_str());
  // The icon name is the file name without ".png", looked up in the folder given as the theme
  // path.
  AppIndicator* ind = app_indicator_new_with_path(c->ctx.identity.package_name.c_str(),
                                                  "marrowick-connect-tray",
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  c->tray_dir.c_str());
  if (!ind) return std::string("could not create the tray icon");
  // The status item's title is what tray hosts show as its tooltip.
  app_indicator_set_title(ind, spec.tooltip.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  c->tray = ind;
  c->tray_menu = menu;
  return std::nullopt;
}

// ---- windows, pages, bridge ----

namespace {

// Serves every request on the app scheme from the bundled assets. The response carries the asset's
// status, type and headers, and the manifest's CSP is passed in as empty when there is none.
void uri_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the app origin's host serves pages.
  if (!g_str_has_prefix(uri, APP_ORIGIN) ||
      (uri[std::strlen(APP_ORIGIN)] != '/' && uri[std::strlen(APP_ORIGIN)] != '\0')) {
    // A URI on the scheme that is not under the app origin fails as not found.
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  AssetResponse r = serve_asset(core->ctx.assets, core->ctx.manifest.csp.value_or(""), path ? path : "");
  // g_bytes_new copies the body, so the stream does not depend on r once this function returns.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // The request holds what it needs, so the local references are dropped.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// True for the origin itself or anything under it. The next character must be the end, '/', '?' or
// '#', so a URI that only continues the host name, such as the origin followed by ".x", is
// refused.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view o(APP_ORIGIN);
  return u.starts_with(o) && (u.size() == o.size() || u[o.size()] == '/' || u[o.size()] == '?' ||
                              u[o.size()] == '#');
}

// New-window requests are always ignored, and a navigation goes ahead only to an app URI. Other
// decisions, such as responses, return FALSE and get WebKit's default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    if (!is_app_uri(webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The program's handler may prevent the close; returning TRUE then stops GTK from destroying the
// window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  WindowEvent ev(WindowEvent::Kind::CloseRequested);
  if (w->core->window_event_handler) w->core->window_event_handler(w->core->app, w->spec.label, ev);
  return ev.close_prevented() ? TRUE : FALSE;
}

// The Win stays in the list, marked destroyed, because pending script callbacks still hold its
// pointer. When the last live window goes, the loop ends with status 0.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  ShellCore* core = w->core;
  w->destroyed = true;
  {
    std::lock_guard lk(core->labels_mu);
    // Removed from the shared copy first, so other threads stop seeing the label before the
    // handler runs.
    core->live_labels.erase(w->spec.label);
  }
  WindowEvent ev(WindowEvent::Kind::Destroyed);
  if (core->window_event_handler) core->window_event_handler(core->app, w->spec.label, ev);
  bool any = false;
  for (auto& x : core->windows) any = any || !x->destroyed;
  if (!any) core->quit(0);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // One handler serves both focus signals, and the event's in flag tells them apart.
  WindowEvent ev(e->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
  if (w->core->window_event_handler) w->core->window_event_handler(w->core->app, w->spec.label, ev);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // A new document has no subscriptions yet and runs no earlier state.
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->listeners.clear();
    // The page that ran a state is gone, so the running flag and any waiting state are reset. A
    // completion from the old document cannot set them again, because its round no longer matches.
    w->state_running = false;
    w->state_waiting.reset();
    ++w->state_round;
  }
  // Only loads started by reload_pages count here; ordinary navigations leave reloading false.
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
  // A _COMPTON_SHADOW value of 0 asks for no shadow, and four zero frame extents say the window
  // draws no frame of its own.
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
  // X errors from windows that vanish during the walk are trapped and ignored, so they do not end
  // the program.
  gdk_x11_display_error_trap_push(display);
  // Walks up the parent chain to the child of the root, which is the frame the window manager
  // made, taking at most eight steps.
  for (int depth = 0; depth < 8; ++depth) {  // frames are a level or two deep
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, top, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    top = parent;
  }
  // Without a frame the client is itself top-level, and drop_shadow has already set its hint.
  if (top != client) {
    long off = 0;
    XChangeProperty(dpy, top, XInternAtom(dpy, "_COMPTON_SHADOW", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&off), 1);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  // FALSE lets other map-event handlers run.
  return FALSE;
}

// The web process ended (a crash, the out-of-memory killer): the pages are gone.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Win*>(data)->core->web_process_ended(reason);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->core->handle_message(w, value, reply);
  // TRUE tells WebKit that the reply is handled, either here or later through Pending.
  return TRUE;
}

// A page call waiting for its answer; answered once, on the main thread.
struct Pending {
  // The constructor takes the object's own references to the reply and the JS context, and the
  // destructor drops them, so the answer can come from a later task. The shared_ptr copies in
  // resolve, reject and queued tasks keep the object alive until then.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> answered{false};
  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~Pending() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(const Json& envelope) {
    JSCValue* v = jsc_value_new_string(js, dump(envelope).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

void answer_later(const std::shared_ptr<Pending>& p, Json envelope, ShellCore* core) {
  // The first answer wins; a later resolve or reject does nothing, from any thread.
  if (p->answered.exchange(true)) return;
  // On the main thread the reply goes out at once; from another thread it is posted to the main
  // loop.
  if (core->on_main_thread()) {
    p->answer(envelope);
    return;
  }
  on_main([p, envelope = std::move(envelope)] { p->answer(envelope); });
}

}  // namespace

// Parses the page's JSON text and checks the launch key, then routes the call by the permission
// check. Refused calls are rejected, built-ins run here and answer at once, and all others go to
// the program's handler with resolve and reject.
void ShellCore::handle_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::optional<Json> msg;
  bool twice = false;  // readable, but some key is given twice
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // A key given twice, in the arguments too, is refused rather than settled by which
    // comes last; the lenient reading only serves to check the launch key first.
    msg = parse_strict(text);
    if (!msg) {
      msg = parse_relay(text);
      twice = msg.has_value();
    }
    g_free(text);
    // A message that is not an object counts as unreadable and then fails the key check below.
    if (msg && !msg->is_object()) msg.reset();
  }
  std::string given;
  if (msg) {
    auto k = msg->find("key");
    if (k != msg->end() && k->is_string()) given = k->get<std::string>();
  }
  // The lengths are compared first, then CRYPTO_memcmp, whose time does not depend on where the
  // texts differ. A missing key is empty and never matches the 48-digit key.
  if (given.size() != key.size() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0) {
    std::fprintf(stderr, "shell: dropped a page call from window \"%s\" without the launch key\n",
                 w->spec.label.c_str());
    return;  // WebKit sends its empty default answer; nothing runs
  }
  auto cmd_it = msg->find("cmd");
  std::string name = cmd_it != msg->end() && cmd_it->is_string() ? cmd_it->get<std::string>() : "";
  // Missing args become an empty object.
  Json args = msg->contains("args") ? (*msg)["args"] : Json::object();

  // The reply is referenced only after the key check, so dropped calls hold nothing.
  auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
  auto resolve = [pending, this](Json v) { answer_later(pending, Json{{"ok", true}, {"value", std::move(v)}}, this); };
  auto reject = [pending, this](std::string e) { answer_later(pending, Json{{"ok", false}, {"error", std::move(e)}}, this); };

  if (twice) {
    reject("invalid arguments for command `" + name + "`: a key is given twice");
    return;
  }

  // The caller is named by its window label, both as window and as webview, along with whether its
  // current URI is under the app origin.
  CallSource source{w->spec.label, w->spec.label, is_app_uri(webkit_web_view_get_uri(w->view))};
  CallDecision d = check_call(ctx.permissions, name, source);
  switch (d.kind) {
    case CallDecision::Kind::Refused:
      reject(d.refusal);
      return;
    case CallDecision::Kind::BuiltIn: {
      auto out = builtin(w, d.plugin, d.command, args);
      if (auto* v = std::get_if<Json>(&out))
        resolve(std::move(*v));
      else
        reject(std::get<std::string>(out));
      return;
    }
    case CallDecision::Kind::Program:
      // A handler that returns false, or having no handler at all, makes the command unknown; a
      // handler that returns true answers later through resolve or reject.
      if (!command_handler || !command_handler(app, name, args, resolve, reject))
        reject(command_not_found_text(name));
      return;
  }
}

// Builds every window the manifest marks for creation, in manifest order, and returns the first
// failure. Each window gets its own content manager and listeners, while all views share one web
// process.
std::optional<std::string> ShellCore::create_windows() {
  const std::string& scripts_src = scripts;
  for (const WindowSpec& spec : ctx.manifest.windows) {
    if (!spec.create) continue;
    auto win = std::make_unique<Win>();
    Win* w = win.get();
    w->core = this;
    w->spec = spec;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) return "could not create the window " + spec.label;
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, int(spec.width), int(spec.height));
    if (!spec.resizable) {
      // A fixed size through the hints: GTK would otherwise size a window that cannot be
      // resized by its page's natural size.
      GdkGeometry g{};
      // The minimum equals the maximum, so a 400×300 window can be neither shrunk nor grown.
      g.min_width = g.max_width = int(spec.width);
      g.min_height = g.max_height = int(spec.height);
      gtk_window_set_geometry_hints(gw, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_keep_below(gw, spec.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    // The taskbar setting also keeps the window out of pagers.
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus);
    gtk_window_set_accept_focus(gw, spec.focusable);
    gtk_window_set_deletable(gw, spec.closable);
    gtk_window_set_role(gw, spec.label.c_str());
    gtk_window_set_wmclass(gw, ctx.identity.package_name.c_str(), "Marrowick Connect");
    if (ctx.default_window_icon) {
      if (GdkPixbuf* pb = pixbuf_from(*ctx.default_window_icon)) {
        gtk_window_set_icon(gw, pb);
        // The window holds its own reference to the icon.
        g_object_unref(pb);
      }
    }
    if (!spec.shadow) {
      // The hints are set when the window gets its X window, and again on its frame at each map.
      g_signal_connect(w->window, "realize", G_CALLBACK(drop_shadow), nullptr);
      g_signal_connect(w->window, "map-event", G_CALLBACK(drop_frame_shadow), nullptr);
    }
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->window);
      // When the screen offers no RGBA visual, the default visual stays.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
      gtk_widget_set_app_paintable(w->window, TRUE);
    }

    w->ucm = webkit_user_content_manager_new();
    // The bridge scripts are injected only into top-frame documents whose URI matches this
    // pattern.
    const char* allow[] = {"marrowick://localhost/*", nullptr};
    WebKitUserScript* us = webkit_user_script_new(scripts_src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
    // Pages post to the "marrowick" handler and receive a reply; connecting on this content
    // manager ties each message to this window.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "marrowick", nullptr);
    g_signal_connect(w->ucm, "script-message-with-reply-received::marrowick", G_CALLBACK(on_script_message), w);

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools are off and scripts cannot open windows by themselves; file URLs get no
    // extra access.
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
    // The first view brings the shell's web context, which has the app scheme handler; later views
    // get that context through the related view.
    if (first)
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                             "user-content-manager", w->ucm, "settings", settings, nullptr));
    else
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", w->ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(w->ucm);  // the view holds it
    if (!w->view) return "could not create the web view of " + spec.label;
    if (spec.transparent) {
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

    // spec.url is relative to the app origin and joined to it with a slash.
    std::string url = std::string(APP_ORIGIN) + "/" + spec.url;
    // A hidden window's page loads and runs now; its view is shown with the window, so
    // WebKit does not render or animate it while nobody can see it.
    webkit_web_view_load_uri(w->view, url.c_str());
    {
      std::lock_guard lk(labels_mu);
      // The label becomes visible to other threads only once its view is loading.
      live_labels.insert(spec.label);
    }
    windows.push_back(std::move(win));
    if (spec.visible) {
      show(w, spec.focus);
    } else {
      // A hidden window is still realized, so its X window exists and drop_shadow has run before
      // it is first shown.
      gtk_widget_realize(w->window);
    }
  }
  return std::nullopt;
}

// Runs a built-in command for a page on the main thread and returns its value or a refusal text.
// Window and webview commands act on the window named by a label argument, or on the caller when
// none is given; most sizes and positions are given in physical pixels.
std::variant<Json, std::string> ShellCore::builtin(Win* caller, const std::string& plugin,
                                                   const std::string& command, const Json& args) {
  std::string full = "plugin:" + plugin + "|" + command;
  auto unsupported = [&] { return std::string(full + " is not available on this platform"); };
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(k);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto target = [&]() -> Win* {
    auto l = text("label");
    // A label that names no live window gives nullptr, reported as not found; the caller is used
    // only when no label is given.
    return l ? find(*l) : caller;
  };

  if (plugin == "event") {
    if (command == "listen" || command == "unlisten") {
      auto ev = text("event");
      if (!ev) return std::string("invalid args: missing text `event`");
      const char* idk = command == "listen" ? "handler" : "eventId";
      // listen takes the page's handler id and returns it, and unlisten takes the same id as
      // eventId.
      if (!args.contains(idk) || !args[idk].is_number_integer())
        return std::string("invalid args: missing number `") + idk + "`";
      std::int64_t id = args[idk].get<std::int64_t>();
      if (command == "listen") {
        caller->listeners[*ev].insert(id);
        return Json(id);
      }
      auto it = caller->listeners.find(*ev);
      if (it != caller->listeners.end()) {
        it->second.erase(id);
        // An event left with no ids is removed, so deliver stops sending it to this page.
        if (it->second.empty()) caller->listeners.erase(it);
      }
      return Json(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
      auto ev = text("event");
      if (!ev) return std::string("invalid args: missing text `event`");
      std::string payload = dump(args.contains("payload") ? args["payload"] : Json(nullptr));
      std::optional<std::string> to;
      if (command == "emit_to") {
        // The target may be a label text or an object with a label text.
        if (auto t = text("target")) to = *t;
        else if (args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
                 args["target"]["label"].is_string())
          to = args["target"]["label"].get<std::string>();
        else
          return std::string("invalid args: missing `target`");
      }
      std::string e = *ev;
      // Sent from a later main-loop task, so this call's answer goes out before the event reaches
      // any page.
      on_main([this, to, e, payload] { emit_now(to, e, payload); });
      return Json(nullptr);
    }
  }
  if (plugin == "window") {
    if (command == "get_all_windows") {
      Json list = Json::array();
      for (auto& w : windows)
        if (!w->destroyed) list.push_back(w->spec.label);
      return list;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (command == "primary_monitor") {
      GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
      // Null when GDK knows no primary monitor.
      return m ? monitor_json(m) : Json(nullptr);
    }
    if (command == "available_monitors") {
      Json list = Json::array();
      int n = display ? gdk_display_get_n_monitors(display) : 0;
      for (int i = 0; i < n; ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return list;
    }
    if (command == "cursor_position") {
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!ptr) return unsupported();
      int x = 0, y = 0;
      // Unlike the monitor and window values, the pointer position is returned as GDK gives it,
      // without the scale factor.
      gdk_device_get_position(ptr, nullptr, &x, &y);
      return Json{{"x", x}, {"y", y}};
    }
    if (command == "monitor_from_point") {
      if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
          !args["y"].is_number())
        return std::string("invalid args: missing numbers `x` and `y`");
      // x and y convert to GDK's int parameters, so fractions are dropped.
      GdkMonitor* m = display ? gdk_display_get_monitor_at_point(display, args["x"].get<double>(),
                                                                 args["y"].get<double>())
                              : nullptr;
      return m ? monitor_json(m) : Json(nullptr);
    }
    // The commands from here on act on a window; the list and monitor commands above need none.
    Win* w = target();
    if (!w) return std::string("window not found");
    GtkWindow* gw = GTK_WINDOW(w->window);
    int s = gtk_widget_get_scale_factor(w->window);
    GdkWindow* gdkw = gtk_widget_get_window(w->window);
    if (command == "show") {
      show(w, false);
      return Json(nullptr);
    }
    if (command == "hide") {
      gtk_widget_hide(w->window);
      return Json(nullptr);
    }
    if (command == "is_visible") return Json(bool(gtk_widget_get_visible(w->window)));
    if (command == "title") return Json(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
    if (command == "scale_factor") return Json(double(s));
    if (command == "is_focused") return Json(bool(gtk_window_is_active(gw)));
    if (command == "is_decorated") return Json(bool(gtk_window_get_decorated(gw)));
    if (command == "is_resizable") return Json(w->spec.resizable);
    if (command == "is_always_on_top") return Json(w->spec.always_on_top);
    if (command == "is_closable") return Json(bool(gtk_window_get_deletable(gw)));
    // Maximizable only when also resizable, matching the check in internal_toggle_maximize below.
    if (command == "is_maximizable") return Json(w->spec.maximizable && w->spec.resizable);
    if (command == "is_minimizable") return Json(w->spec.minimizable);
    if (command == "is_enabled") return Json(bool(gtk_widget_get_sensitive(w->window)));
    if (command == "is_maximized") return Json(bool(gtk_window_is_maximized(gw)));
    if (command == "is_minimized" || command == "is_fullscreen") {
      // Before the window is realized there is no GDK window, and both answers are false.
      GdkWindowState st = gdkw ? gdk_window_get_state(gdkw) : GdkWindowState(0);
      return Json(bool(st & (command == "is_minimized" ? GDK_WINDOW_STATE_ICONIFIED : GDK_WINDOW_STATE_FULLSCREEN)));
    }
    if (command == "inner_size" || command == "outer_size") {
      int width = 0, height = 0;
      // The outer size includes the window manager's frame. For the inner size, or without a GDK
      // window, GTK's own size is used: an 800×600 window at scale 2 reports 1600×1200.
      if (command == "outer_size" && gdkw) {
        GdkRectangle r;
        gdk_window_get_frame_extents(gdkw, &r);
        width = r.width, height = r.height;
      } else {
        gtk_window_get_size(gw, &width, &height);
      }
      return Json{{"width", width * s}, {"height", height * s}};
    }
    if (command == "inner_position" || command == "outer_position") {
      int x = 0, y = 0;
      if (gdkw) {
        if (command == "outer_position") {
          GdkRectangle r;
          gdk_window_get_frame_extents(gdkw, &r);
          x = r.x, y = r.y;
        } else {
          // The inner position is the screen origin of the client area; without a GDK window both
          // values stay 0.
          gdk_window_get_origin(gdkw, &x, &y);
        }
      }
      return Json{{"x", x * s}, {"y", y * s}};
    }
    if (command == "current_monitor") {
      GdkMonitor* m = display && gdkw ? gdk_display_get_monitor_at_window(display, gdkw) : nullptr;
      return m ? monitor_json(m) : Json(nullptr);
    }
    if (command == "theme") {
      gboolean dark = FALSE;
      // Reports GTK's preference for a dark theme, not the colours of the active theme.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return Json(dark ? "dark" : "light");
    }
    if (command == "internal_toggle_maximize") {
      if (w->spec.resizable && w->spec.maximizable) {
        if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
        else gtk_window_maximize(gw);
      }
      return Json(nullptr);
    }
    return unsupported();  // activity_name, scene_identifier: no such thing on this desktop
  }
  if (plugin == "app") {
    if (command == "name") return Json(ctx.identity.name);
    if (command == "version") {
      const SemVer& v = ctx.identity.version;
      // With pre "rc.1" and build "7", version 1.2.3 reads "1.2.3-rc.1+7".
      std::string t = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
      if (!v.pre.empty()) t += "-" + v.pre;
      if (!v.build.empty()) t += "+" + v.build;
      return Json(t);
    }
    if (command == "identifier") return Json(ctx.manifest.identifier);
    if (command == "shell_version") return Json(std::string("0.1.0"));
    if (command == "supports_multiple_windows") return Json(true);
    if (command == "bundle_type") return Json(nullptr);
    return unsupported();
  }
  if (plugin == "notification") {
    if (command == "is_permission_granted") return Json(notifications);
    if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
      return Json(notifications ? "granted" : "denied");
    if (command == "notify" || command == "show") {
      // The options may sit under an options object or directly in the arguments; a missing or
      // non-text title or body becomes empty.
      const Json& o = args.is_object() && args.contains("options") && args["options"].is_object()
                          ? args["options"] : args;
      auto get = [&](const char* k) {
        return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
      };
      // Refused unless notifications were registered with the builder.
      if (!notifications) return std::string("notifications are not enabled");
      do_notify(get("title"), get("body"));
      return Json(nullptr);
    }
    return unsupported();
  }
  if (plugin == "path") {
    auto out = path_command(command, args, ctx.manifest.identifier);
    if (auto* v = std::get_if<Json>(&out)) return std::move(*v);
    return std::get<PathRefusal>(out).text;
  }
  if (plugin == "webview") {
    if (command == "get_all_webviews") {
      Json list = Json::array();
      // Each window has one view, so the view's label is the window's label.
      for (auto& w : windows)
        if (!w->destroyed) list.push_back(Json{{"label", w->spec.label}, {"windowLabel", w->spec.label}});
      return list;
    }
    Win* w = target();
    if (!w) return std::string("webview not found");
    int s = gtk_widget_get_scale_factor(w->window);
    GtkAllocation a;
    // The view's allocation within the window, in logical units, is scaled to physical pixels
    // below.
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    if (command == "webview_size") return Json{{"width", a.width * s}, {"height", a.height * s}};
    if (command == "webview_position") return Json{{"x", a.x * s}, {"y", a.y * s}};
    return unsupported();
  }
  // Known plugins that this shell does not offer are unsupported, and any other name is an unknown
  // plugin.
  if (plugin == "menu" || plugin == "tray" || plugin == "image" || plugin == "resources") return unsupported();
  return plugin_not_found_text(plugin);
}

// ---- the builder ----

struct Builder::Registrations {
  std::optional<SharedState> state;
  bool notifications = false;
  CommandHandler command_handler;
  SetupHandler setup_handler;
  WindowEventHandler window_event_handler;
};

// The registrations are held behind a pointer and copied into the core by run; each setter
// replaces an earlier value of the same kind.
Builder::Builder() : regs_(std::make_unique<Registrations>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::manage(SharedState state) {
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

// Blocks on the GTK main loop until quit, then hides the windows, removes the tray folder and
// returns either a failure text or the exit status. When GTK cannot open a display, the failure
// names DISPLAY.
std::variant<int, std::string> Builder::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = g_getenv("DISPLAY");
    return std::string("failed to initialize GTK: cannot open display ") + (d && *d ? d : "(DISPLAY not set)");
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
  // Without global_api no scripts are injected. Otherwise the key replaces every @KEY@ in each
  // script, so a script with two of them gets the key twice.
  if (core->ctx.manifest.global_api) {
    for (const auto& s : core->ctx.global_api_scripts) {
      std::string src = s;
      // The search starts from the front again after each replacement; the inserted hex digits
      // contain no @, so the loop ends.
      for (std::size_t at; (at = src.find("@KEY@")) != std::string::npos;) src.replace(at, 5, core->key);
      core->scripts += src;
      core->scripts += "\n";
    }
  }
  core->app = std::make_shared<App>(core);
  core->runtime = std::make_unique<Runtime>();
  if (core->notifications) core->notify_ready = notify_init(core->ctx.identity.name.c_str());

  core->web_context = webkit_web_context_new();
  // Web processes run sandboxed, and the app scheme is registered as secure and CORS-enabled.
  webkit_web_context_set_sandbox_enabled(core->web_context, TRUE);
  webkit_web_context_set_cache_model(core->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(core->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, APP_SCHEME);
  // core is passed as the handler's data with no destroy notify, since it is never freed.
  webkit_web_context_register_uri_scheme(core->web_context, APP_SCHEME, uri_scheme_request, core, nullptr);

  core->loop = g_main_loop_new(nullptr, FALSE);
  // Ending by a signal leaves the loop the ordinary way, so the tray's folder goes too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          auto* ended = static_cast<std::pair<ShellCore*, int>*>(data);
          // The status is 128 plus the signal number, so SIGTERM (15) gives 143.
          ended->first->quit(128 + ended->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<ShellCore*, int>(core, sig),
        [](gpointer data) { delete static_cast<std::pair<ShellCore*, int>*>(data); });
  }
  // The startup task writes failure and run reads it after the loop; both run on this thread.
  std::optional<std::string> failure;
  // Windows and setup run once the loop is running.
  on_main([core, &failure] {
    if (auto e = core->create_windows()) {
      failure = "could not create the windows: " + *e;
      // Status 101 marks a startup failure, and run returns the failure text instead of it.
      core->quit(101);
      return;
    }
    if (core->setup_handler) {
      if (auto e = core->setup_handler(core->app)) {
        failure = "setup failed: " + *e;
        core->quit(101);
      }
    }
  });
  g_main_loop_run(core->loop);
  // Live windows are hidden rather than destroyed, so on_destroy and the program's handler do not
  // run during shutdown.
  for (auto& w : core->windows)
    if (!w->destroyed) gtk_widget_hide(w->window);
  core->cleanup_tray_files();
  if (failure) return *failure;
  return core->exit_status;
}

}  // namespace mc::shell
