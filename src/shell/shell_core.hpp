// What the shell's pieces share (private to src/shell): the state behind the App handle,
// one window with its page, and the main-thread hand-off.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/state_parts.hpp"

typedef struct _AppIndicator AppIndicator;  // libayatana-appindicator, for tray.cpp

namespace mc::shell {

inline std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `fn` on the main loop from an idle source that owns it.
void on_main(std::function<void()> fn);

// Null when the image has no pixels (or fewer than its size says).
GdkPixbuf* pixbuf_from(const manifest::Image& img);

// The app origin's pages and what a view may open (uri_scheme.cpp).
void uri_scheme_request(WebKitURISchemeRequest* request, gpointer data);
bool is_app_uri(const char* uri);
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer);

// A page call from a window's content manager (bridge.cpp).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

// Tests only: runs on the blocking pool before a long page call is read, so that a test
// can hold the read while it closes the window.
extern std::function<void()> before_long_parse;

// A page call as read from its message, waiting to be handed on (bridge.cpp).
struct PageCall {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::optional<Json> msg;  // none: unreadable, or not an object
  bool twice = false;       // readable, but some key is given twice
  std::atomic<bool> parsed{false};
  PageCall(WebKitScriptMessageReply* r, JSCContext* c);
  ~PageCall();
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
};

struct Win {
  ShellCore* core = nullptr;
  manifest::WindowDefinition definition;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool destroyed = false;
  std::map<std::string, std::set<std::int64_t>> listeners;  // event → listener ids
  // State publications: one is handed to the page at a time; while it runs, only the
  // latest one waits.
  bool state_running = false;
  unsigned state_round = 0;  // a new page (or web process) forgets the one running
  std::shared_ptr<const StateParts> state_waiting;
  StateShown state_shown;  // the members this page has; it is handed only the others
  // The page is being loaded again after its web process ended.
  bool reloading = false;
  // Calls handed on in arrival order once read: a long one is parsed off the main
  // thread, and the calls after it wait for it.
  std::deque<std::shared_ptr<PageCall>> calls;
  // The pieces of a long call received so far.
  struct Pieces {
    std::vector<std::string> texts;
    int next = 0, parts = 0;
  } pieces;

  void state_ran(unsigned round);
};

struct ShellCore {
  manifest::AppContext ctx;
  std::string key;
  std::string scripts;  // the injected scripts, key filled in
  CommandHandler command_handler;
  SetupHandler setup_handler;
  WindowEventHandler window_event_handler;
  std::optional<state::SharedState> state;
  bool notifications = false;
  bool notify_ready = false;

  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<App> app;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<Win>> windows;  // main thread only

  std::mutex labels_mu;
  std::set<std::string, std::less<>> live_labels;

  // The latest "state" payload not yet taken over by the main loop: publications that
  // come faster than the pages take them replace each other here.
  std::mutex state_mu;
  std::shared_ptr<const StateParts> state_latest;
  bool state_posted = false;
  // The last split: the next one shares the texts of the members that did not change.
  std::mutex split_mu;
  std::shared_ptr<const StateParts> split_last;
  bool trim_due = false;  // a large state was handed to a page; main thread only

  bool web_restart_pending = false;  // both pages are reloaded once per ended web process

  AppIndicator* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::string tray_dir;
  std::function<void(std::string_view)> tray_handler;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  Win* find(std::string_view label) {
    for (auto& w : windows)
      if (!w->destroyed && w->definition.label == label) return w.get();
    return nullptr;
  }

  void quit(int status) {
    exit_status = status;
    if (loop) g_main_loop_quit(loop);
  }

  // Events and state to the pages (page_events.cpp).
  void deliver(Win* w, const std::string& event, const std::string& payload_text);
  void offer_state(const Json& state);
  void deliver_state(Win* w, std::shared_ptr<const StateParts> payload);
  void state_settled();
  void emit_now(std::optional<std::string> target, const std::string& event, const std::string& payload);

  // Windows and their pages (windows.cpp).
  Result<Done> create_windows();
  void show(Win* w, bool focus);
  void web_process_ended(WebKitWebProcessTerminationReason reason);
  void reload_pages();
  void republish_after_restart();

  void do_notify(const std::string& title, const std::string& body);  // notifications.cpp
  // Page calls (bridge.cpp).
  void handle_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void dispatch(Win* w, const std::shared_ptr<PageCall>& call);
  void dispatch_parsed(Win* w);
  Result<Json> builtin(Win* caller, const std::string& plugin,
                                          const std::string& command, const Json& args);  // builtins.cpp
  void cleanup_tray_files();  // tray.cpp
};

}  // namespace mc::shell
