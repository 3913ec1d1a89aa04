// A real shell on the test desktop, in this process, with a test page that drives the
// bridge and reports what it saw through a test command.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "shell/shell.hpp"
#include "shell/shell_core.hpp"

namespace mc::shell {
namespace {

const char* TEST_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title></head>
<body><p id="out">waiting</p>
<script>window.inlineRan = true;</script>
<script src="test.js"></script>
</body></html>)";

// Runs every check in turn inside one async function, stores each answer in r and sends r through
// the report command, so each check waits on the one before it. call turns a rejection into data,
// as {ok:false,error}. Posts made straight to the handler map an undefined answer to 'no answer'.
// The key is taken by briefly wrapping postMessage around one bridge call, so it must be read
// before any hand-written call uses it. piece posts an object rather than text, and the split
// after 20 characters cuts the call in two. un2 is awaited before emit_pong, so pongAfterUnlisten
// should never be set.
const char* TEST_SCRIPT = R"JS('use strict';
(async function () {
  var r = {};
  async function call(name, args) {
    try { return { ok: true, value: await window.bridge.invoke(name, args) }; }
    catch (e) { return { ok: false, error: e }; }
  }
  r.inlineRan = window.inlineRan === true;
  r.state = await call('get_state');
  r.raw = await window.webkit.messageHandlers.marrowick.postMessage(
      JSON.stringify({ cmd: 'get_state', args: {} })).then(function (v) { return v === undefined ? 'no answer' : v; },
                                                           function (e) { return 'rejected'; });
  r.wrongKey = await window.webkit.messageHandlers.marrowick.postMessage(
      JSON.stringify({ key: 'nope', cmd: 'get_state', args: {} })).then(function (v) { return v === undefined ? 'no answer' : v; });
  r.close = await call('plugin:window|close');
  r.webview = await call('plugin:webview|create_webview_window');
  r.nosuch = await call('plugin:nosuch|thing');
  r.misspelt = await call('get_statee');
  // The launch key as the bridge sends it, for calls written out by hand.
  var handler = window.webkit.messageHandlers.marrowick;
  var post = handler.postMessage;
  var sent = null;
  handler.postMessage = function (text) { sent = text; return post.call(handler, text); };
  r.name = await call('plugin:app|name');
  delete handler.postMessage;
  var k = JSON.stringify(JSON.parse(sent).key);
  function raw(text) {
    return post.call(handler, text).then(function (v) { return v === undefined ? 'no answer' : JSON.parse(v); });
  }
  r.twiceInArgs = await raw('{"key":' + k + ',"cmd":"fail_please","args":{"switches":{"see":true,"help":true,"record":true,"see":false}}}');
  r.twiceCmd = await raw('{"key":' + k + ',"cmd":"get_state","args":{},"cmd":"fail_please"}');
  r.twiceWithoutKey = await raw('{"key":"nope","cmd":"fail_please","args":{"a":1,"a":2}}');
  r.sameKeyApart = await raw('{"key":' + k + ',"cmd":"fail_please","args":{"a":{"b":1},"c":{"b":2}}}');
  // Long calls go in pieces and arrive whole: text of pairs of UTF-16 units, once
  // shifted by one so that a piece boundary falls inside a pair in one of the two; a
  // call made right after a long one is handed on after it.
  var smiles = '\u{1F600}'.repeat(400000);
  var longCalls = [call('long_call', { text: smiles, shift: 0 }), call('long_call', { text: 'x' + smiles, shift: 1 }),
                   call('after_long'), call('medium_call', { text: 'm'.repeat(100000) }), call('after_medium')];
  r.longCalls = await Promise.all(longCalls);
  function piece(key, part, parts, text) {
    return post.call(handler, { key: key, part: part, parts: parts, text: text })
        .then(function (v) { return v === undefined ? 'no answer' : JSON.parse(v); });
  }
  var twice = '{"key":' + k + ',"cmd":"fail_please","args":{"a":1,"a":2}}';
  r.piecesTwice = [await piece(JSON.parse(k), 0, 2, twice.slice(0, 20)), await piece(JSON.parse(k), 1, 2, twice.slice(20))];
  r.pieceOutOfOrder = await piece(JSON.parse(k), 1, 2, twice.slice(20));
  r.pieceWithoutKey = await piece('nope', 0, 2, twice.slice(0, 20));
  r.version = await call('plugin:app|version');
  r.title = await call('plugin:window|title');
  r.indicatorVisible = await call('plugin:window|is_visible', { label: 'indicator' });
  r.mainVisible = await call('plugin:window|is_visible');
  r.scale = await call('plugin:window|scale_factor');
  r.menu = await call('plugin:menu|new');
  r.noWindow = await call('plugin:window|is_visible', { label: 'nosuch' });
  r.noWebview = await call('plugin:webview|webview_size', { label: 'nosuch' });
  r.devtools = await call('plugin:webview|internal_toggle_devtools');
  r.failing = await call('fail_please');
  var got = new Promise(function (resolve) {
    window.bridge.listen('ping', function (payload) { resolve(payload); }).then(function (un) {
      r.unlistenType = typeof un;
      return call('emit_ping');
    });
  });
  r.ping = await got;
  var un2 = await window.bridge.listen('pong', function () { r.pongAfterUnlisten = true; });
  await un2();
  await call('emit_pong');
  await call('plugin:event|emit', { event: 'echo', payload: { from: 'page' } });
  document.getElementById('out').textContent = JSON.stringify(r.state.value);
  await call('report', r);
  // Leaving the app origin is refused.
  location.href = 'file:///etc/hostname';
})();
)JS";

// Shared by the invoke handler, which may be entered off the main thread and locks mu, and by the
// chain of main-loop timeouts, which reach it through a raw pointer after report. It must outlive
// run().
struct Recorder {
  std::mutex mu;
  // The args of the report command, the page's whole r object.
  Json report;
  int get_state_calls = 0;
  int fail_please_calls = 0;
  // Names of the long and medium calls in the order the handler received them.
  std::vector<std::string> order;
  // One entry per long_call: whether its text matched the expected string exactly.
  std::vector<bool> long_whole;
  bool after_close = false, after_open = false, indicator_gone = false, active_is_main = false;
  std::string indicator_props, indicator_info;
  Json indicator_loaded;
  // Pixels are "#RRGGBB" strings, or empty when the capture output had no '#'.
  std::string corner_pixel, inner_pixel, main_uri;
  // Set in setup; the timeout callbacks use it to show, hide and query windows and to exit.
  std::shared_ptr<App> app;
};

// Needs a realized window, since gtk_widget_get_window returns null before realize. The hex form
// is what the search at the active-window check looks for in xprop's output.
std::string x_id(GtkWindow* w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))));
  return buf;
}

// Runs the tool without a shell, appending the window's id when w is given. Returns stdout, or an
// empty string if the spawn fails; stderr is dropped.
std::string x_output(const std::string& cmd, GtkWindow* w) {
  std::string line = w ? cmd + " " + x_id(w) : cmd;
  gchar* out = nullptr;
  if (!g_spawn_command_line_sync(line.c_str(), &out, nullptr, nullptr, nullptr)) return {};
  std::string s = out ? out : "";
  g_free(out);
  return s;
}

// Returns the last toplevel with that exact title, or nullptr. Only the list is freed; the windows
// in it are not owned here.
GtkWindow* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string(t) == title) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

TEST(ShellBridge, PageCallsEventsAndWindows) {
  // Without an X display there is nothing to open windows on.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop";
  manifest::AssetTable t;
  t.add_plain("/index.html", TEST_PAGE);
  t.add_plain("/test.js", TEST_SCRIPT);
  // The indicator page is transparent except for a white paragraph, with a 20px margin and 10px
  // padding. The corner sample is later taken at (2,2) and the inner one at (40,30), which falls
  // inside the paragraph box that begins at (20,20).
  t.add_plain("/indicator.html", "<!doctype html><title>ind</title><link rel=\"stylesheet\" href=\"ind.css\"><p>indicator</p><script src=\"ind.js\"></script>");
  t.add_plain("/ind.css", "html, body { background: transparent; margin: 0; } p { margin: 20px; padding: 10px; background: #fff; }");
  // Tells the test whether the page ran while its window was still hidden.
  t.add_plain("/ind.js", "window.bridge.invoke('indicator_loaded', { hidden: document.hidden });");
  // Only the listed hashes may run as scripts, so test.js is allowed.
  t.global_script_hashes = {manifest::script_hash(TEST_SCRIPT), manifest::script_hash("")};
  // An empty list for the index page allows none of its inline scripts; the inlineRan check relies
  // on this.
  t.inline_script_hashes["/index.html"] = {};
  manifest::AppContext ctx = manifest::build_app_context(std::move(t));

  Recorder rec;
  Builder b;
  b.notifications();
  // Returning true means the call was handled and will be settled through resolve or reject.
  // Returning false leaves the name unhandled, and the page then sees "Command get_statee not
  // found".
  b.invoke_handler([&rec](std::shared_ptr<App> app, std::string_view name, const Json& args,
                          std::function<void(Json)> resolve, std::function<void(std::string)> reject) {
    // The lock is held for the whole dispatch, including while the report branch schedules its
    // timeouts.
    std::lock_guard lk(rec.mu);
    if (name == "get_state") {
      // Expected to end at 1: the posts made without the launch key must never reach here.
      ++rec.get_state_calls;
      // Answer from another thread, as the runtime does.
      std::thread([resolve] { resolve(Json{{"paired", false}, {"server", "http://127.0.0.1:1"}}); }).detach();
      return true;
    }
    if (name == "indicator_loaded") {
      rec.indicator_loaded = args;
      resolve(nullptr);
      return true;
    }
    // All four record their order, so the test can check that calls made after a long one are
    // handed on after it.
    if (name == "long_call" || name == "after_long" || name == "medium_call" || name == "after_medium") {
      rec.order.push_back(std::string(name));
      if (name == "long_call") {
        // With shift set the page prefixed an "x", which moves the piece boundaries by one unit.
        std::string want = args.value("shift", 0) ? "x" : "";
        // want repeats the four bytes 400000 times, and the test expects it to equal the page's
        // text as received.
        for (int i = 0; i < 400000; ++i) want += "\xF0\x9F\x98\x80";
        rec.long_whole.push_back(args.value("text", "") == want);
      }
      resolve(nullptr);
      return true;
    }
    if (name == "fail_please") {
      ++rec.fail_please_calls;
      reject("It failed");
      return true;
    }
    if (name == "emit_ping") {
      // Emits from another thread; the page's ping listener must still receive it.
      std::thread([app] { (void)app->emit("ping", Json{{"n", 1}}); }).detach();
      resolve(nullptr);
      return true;
    }
    if (name == "emit_pong") {
      (void)app->emit("pong", Json{{"n", 2}});
      resolve(nullptr);
      return true;
    }
    if (name == "report") {
      rec.report = args;
      resolve(nullptr);
      // Let a pong that should not arrive have its chance first.
      g_timeout_add(300, +[](gpointer p) -> gboolean {
        auto* rec = static_cast<Recorder*>(p);
        // Closing "main" only hides it (the handler prevents the close).
        gtk_window_close(toplevel_titled("Marrowick Connect"));
        g_timeout_add(200, +[](gpointer p) -> gboolean {
          auto* rec = static_cast<Recorder*>(p);
          GtkWindow* main = toplevel_titled("Marrowick Connect");
          // All three must hold: the window still exists, it is not visible, and the app still
          // knows the label.
          rec->after_close = main && !gtk_widget_get_visible(GTK_WIDGET(main)) && rec->app->has_window("main");
          if (main) {
            // The web view is the window's only child. Its URI should still be the index page even
            // though the page tried to navigate away.
            const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(main))));
            rec->main_uri = uri ? uri : "";
          }
          (void)rec->app->show_window("main");
          (void)rec->app->focus_window("main");
          g_timeout_add(300, +[](gpointer p) -> gboolean {
            auto* rec = static_cast<Recorder*>(p);
            GtkWindow* main = toplevel_titled("Marrowick Connect");
            rec->after_open = main && gtk_widget_get_visible(GTK_WIDGET(main));
            (void)rec->app->show_window("indicator");
            g_timeout_add(400, +[](gpointer p) -> gboolean {
            auto* rec = static_cast<Recorder*>(p);
            GtkWindow* ind = toplevel_titled("Marrowick is active");
            GtkWindow* main = toplevel_titled("Marrowick Connect");
            if (ind && main) {
              // The desktop shows through the page's transparent corner.
              int x = 0, y = 0;
              // Screen coordinates of the indicator, which the root-window captures below are
              // offset from.
              gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(ind)), &x, &y);
              auto pixel = [](int px, int py) {
                // Captures one pixel of the root window as text. The colour is the first '#' after
                // the header line, taking 7 characters, for example "#FFFFFF".
                std::string out = x_output("import -silent -window root -crop 1x1+" + std::to_string(px) + "+" +
                                               std::to_string(py) + " -depth 8 txt:-", nullptr);
                auto at = out.find('#', out.find('\n'));
                return at == std::string::npos ? std::string() : out.substr(at, 7);
              };
              rec->corner_pixel = pixel(x + 2, y + 2);
              rec->inner_pixel = pixel(x + 40, y + 30);
              rec->indicator_props = x_output("xprop -id", ind);
              rec->indicator_info = x_output("xwininfo -id", ind);
              rec->active_is_main = x_output("xprop -root _NET_ACTIVE_WINDOW", nullptr)
                                        .find(x_id(main)) != std::string::npos;
            }
            // The indicator's close is not prevented: it goes away.
            gtk_window_close(toplevel_titled("Marrowick is active"));
            g_timeout_add(200, +[](gpointer p) -> gboolean {
              auto* rec = static_cast<Recorder*>(p);
              rec->indicator_gone = !rec->app->has_window("indicator") && !toplevel_titled("Marrowick is active");
              // The test asserts exit code 7, which shows that the whole chain ran; the watchdog
              // in setup exits with 99 instead.
              rec->app->exit(7);
              return G_SOURCE_REMOVE;
            }, rec);
            return G_SOURCE_REMOVE;
            }, rec);
            return G_SOURCE_REMOVE;
          }, rec);
          return G_SOURCE_REMOVE;
        }, rec);
        (void)rec;
        return G_SOURCE_REMOVE;
      }, &rec);
      return true;
    }
    return false;
  });
  // Filled on the main loop by the window-event callback; the final check expects exactly one
  // close of each window, in order.
  std::vector<std::string> events;
  b.on_window_event([&events](const std::shared_ptr<App>& app, std::string_view label, WindowEvent& ev) {
    if (ev.kind() == WindowEvent::Kind::CloseRequested) {
      events.push_back("close " + std::string(label));
      if (label == "main") {
        // Preventing the close and then hiding keeps the window and its page alive for the later
        // show and focus.
        ev.prevent_close();
        (void)app->hide_window("main");
      }
    }
  });
  b.setup([&rec](std::shared_ptr<App> app) -> Result<Done> {
    rec.app = app;
    // Watchdog: if the page never reports, the run ends with 99 and the exit-code assertion fails.
    g_timeout_add_seconds(30, +[](gpointer p) -> gboolean {
      static_cast<Recorder*>(p)->app->exit(99);
      return G_SOURCE_REMOVE;
    }, &rec);
    return done();
  });
  // Blocks in the main loop until exit is called and returns the exit code.
  auto outcome = b.run(std::move(ctx));
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome.value(), 7) << "the page did not report in time";

  const Json& r = rec.report;
  // The default of true makes a missing key count as a failure.
  EXPECT_FALSE(r.value("inlineRan", true)) << "the policy must block the inline script";
  EXPECT_EQ(r["state"], (Json{{"ok", true}, {"value", {{"paired", false}, {"server", "http://127.0.0.1:1"}}}}));
  EXPECT_EQ(r["raw"], "no answer");
  EXPECT_EQ(r["wrongKey"], "no answer");
  EXPECT_EQ(rec.get_state_calls, 1) << "calls without the key must not run";
  EXPECT_EQ(r["close"], (Json{{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(r["webview"],
            (Json{{"ok", false}, {"error", "Command plugin:webview|create_webview_window not allowed by ACL"}}));
  EXPECT_EQ(r["nosuch"], (Json{{"ok", false}, {"error", "Command plugin:nosuch|thing not allowed by ACL"}}));
  EXPECT_EQ(r["misspelt"], (Json{{"ok", false}, {"error", "Command get_statee not found"}}));
  EXPECT_EQ(r["failing"], (Json{{"ok", false}, {"error", "It failed"}}));
  // A key given twice anywhere refuses the call before any command runs; the same key in
  // two different objects is no repeat.
  EXPECT_EQ(r["twiceInArgs"],
            (Json{{"ok", false}, {"error", "invalid arguments for command `fail_please`: a key is given twice"}}));
  EXPECT_EQ(r["twiceCmd"],
            (Json{{"ok", false}, {"error", "invalid arguments for command `fail_please`: a key is given twice"}}));
  EXPECT_EQ(r["twiceWithoutKey"], "no answer");
  EXPECT_EQ(r["sameKeyApart"], (Json{{"ok", false}, {"error", "It failed"}}));
  // The two counted runs are "failing" and "sameKeyApart". The repeated-key calls and pieces are
  // refused before dispatch, and the keyless one gets no answer.
  EXPECT_EQ(rec.fail_please_calls, 2) << "only the plain call and the one without repeats run";
  EXPECT_EQ(r["longCalls"], Json::array({Json{{"ok", true}, {"value", nullptr}}, Json{{"ok", true}, {"value", nullptr}},
                                         Json{{"ok", true}, {"value", nullptr}}, Json{{"ok", true}, {"value", nullptr}},
                                         Json{{"ok", true}, {"value", nullptr}}}));
  EXPECT_EQ(rec.order, (std::vector<std::string>{"long_call", "long_call", "after_long", "medium_call", "after_medium"}));
  EXPECT_EQ(rec.long_whole, (std::vector<bool>{true, true})) << "a long call's text must arrive unchanged";
  // Pieces: a repeated key refuses the call as a whole one would; a piece out of order
  // is refused; one without the launch key gets no answer.
  EXPECT_EQ(r["piecesTwice"],
            Json::array({Json{{"ok", true}},
                         Json{{"ok", false}, {"error", "invalid arguments for command `fail_please`: a key is given twice"}}}));
  EXPECT_EQ(r["pieceOutOfOrder"], (Json{{"ok", false}, {"error", "the call arrived incomplete"}}));
  EXPECT_EQ(r["pieceWithoutKey"], "no answer");
  EXPECT_EQ(r["name"]["value"], "Marrowick Connect");
  EXPECT_EQ(r["version"]["value"], "0.1.0");
  EXPECT_EQ(r["title"]["value"], "Marrowick Connect");
  EXPECT_EQ(r["indicatorVisible"]["value"], false);
  EXPECT_EQ(r["mainVisible"]["value"], true);
  EXPECT_EQ(r["scale"]["value"], 1.0);
  // Only the command name is required in the error, not its exact wording.
  EXPECT_FALSE(r["menu"]["ok"].get<bool>());
  EXPECT_NE(r["menu"]["error"].get<std::string>().find("plugin:menu|new"), std::string::npos);
  // A window asked for by label is looked up before the command runs.
  EXPECT_EQ(r["noWindow"], (Json{{"ok", false}, {"error", "window not found"}}));
  EXPECT_EQ(r["noWebview"], (Json{{"ok", false}, {"error", "webview not found"}}));
  EXPECT_EQ(r["devtools"],
            (Json{{"ok", false}, {"error", "plugin:webview|internal_toggle_devtools is not available on this platform"}}));
  EXPECT_EQ(r["ping"], (Json{{"n", 1}}));
  EXPECT_EQ(r["unlistenType"], "function");
  EXPECT_FALSE(r.contains("pongAfterUnlisten"));

  // The hidden indicator's page loaded and ran its script before it was ever shown.
  EXPECT_EQ(rec.indicator_loaded, (Json{{"hidden", true}}));
  EXPECT_EQ(rec.main_uri, "marrowick://localhost/index.html");
  EXPECT_TRUE(rec.after_close) << "closing main must hide it, not destroy it";
  EXPECT_TRUE(rec.after_open);
  EXPECT_TRUE(rec.indicator_gone);

  // The indicator once shown: no frame, fixed 360 x 64, kept above, off the task bar and
  // pager, a 32-bit visual for its transparency, and the focus stays with "main".
  const std::string& p = rec.indicator_props;
  EXPECT_NE(p.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << p;
  EXPECT_NE(p.find("program specified minimum size: 360 by 64"), std::string::npos) << p;
  EXPECT_NE(p.find("program specified maximum size: 360 by 64"), std::string::npos) << p;
  EXPECT_NE(p.find("_NET_WM_STATE_ABOVE"), std::string::npos) << p;
  EXPECT_NE(p.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << p;
  EXPECT_NE(p.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << p;
  EXPECT_NE(rec.indicator_info.find("Depth: 32"), std::string::npos) << rec.indicator_info;
  EXPECT_NE(rec.indicator_info.find("Width: 360"), std::string::npos) << rec.indicator_info;
  EXPECT_NE(rec.indicator_info.find("Height: 64"), std::string::npos) << rec.indicator_info;
  EXPECT_NE(rec.indicator_info.find("IsViewable"), std::string::npos) << rec.indicator_info;
  EXPECT_TRUE(rec.active_is_main);
  // The page's white paragraph is drawn; its transparent corner shows the desktop (the
  // compositor's grey here), not black.
  EXPECT_EQ(rec.inner_pixel, "#FFFFFF");
  // The corner checks run only while that compositor process is found; otherwise only the inner
  // pixel is checked.
  if (std::system("pgrep -x xcompmgr >/dev/null") == 0) {
    EXPECT_NE(rec.corner_pixel, "#FFFFFF");
    EXPECT_NE(rec.corner_pixel, "#000000");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"close main", "close indicator"}));
}

// The indicator sends a long call and is closed while the call is being read: the call
// is dropped with its window, and a long call of the main page afterwards still runs.
TEST(ShellBridge, ALongCallFromAClosedWindowIsDropped) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop";
  manifest::AssetTable t;
  // main_ready is sent only after the listener is registered, so a "go" emitted after main_ready
  // has a listener to reach.
  t.add_plain("/index.html", "<!doctype html><title>main</title><script src=\"main.js\"></script>");
  t.add_plain("/main.js",
              "window.bridge.listen('go', function () {"
              "  window.bridge.invoke('long_call', { from: 'main', text: 'm'.repeat(100000) });"
              "}).then(function () { return window.bridge.invoke('main_ready'); });");
  t.add_plain("/indicator.html", "<!doctype html><title>ind</title><script src=\"ind.js\"></script>");
  // Sent as soon as the hidden indicator loads, making it the first long call to be read.
  t.add_plain("/ind.js", "window.bridge.invoke('long_call', { from: 'indicator', text: 'i'.repeat(100000) });");
  t.inline_script_hashes["/index.html"] = {};
  manifest::AppContext ctx = manifest::build_app_context(std::move(t));

  // Shared between the parse hook, the main-loop callbacks and the invoke handler, all under mu.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    // Counts hook entries; only the first one, when reads goes from 0 to 1, blocks.
    int reads = 0;
    bool released = false;
    bool main_ready = false;
    std::vector<std::string> ran;  // the long calls that reached the command handler
    std::shared_ptr<App> app;
  } held;

  // The first long read (the indicator's) waits on the blocking pool until the
  // indicator is gone.
  before_long_parse = [&held] {
    std::unique_lock lk(held.mu);
    if (held.reads++ > 0) return;
    g_idle_add(+[](gpointer p) -> gboolean {
      auto* held = static_cast<Held*>(p);
      gtk_window_close(toplevel_titled("Marrowick is active"));
      g_timeout_add(20, +[](gpointer p) -> gboolean {
        auto* held = static_cast<Held*>(p);
        // Polls every 20ms until the app has dropped the indicator, and only then lets the held
        // read go on.
        if (held->app->has_window("indicator")) return G_SOURCE_CONTINUE;
        {
          std::lock_guard lk(held->mu);
          held->released = true;
        }
        // Notified after the lock is released, so the waiter can take it at once.
        held->cv.notify_all();
        // Time for the dropped call to come back, then the main page's call.
        g_timeout_add(300, +[](gpointer p) -> gboolean {
          auto* held = static_cast<Held*>(p);
          std::lock_guard lk(held->mu);
          // Polls every 300ms until the main page has registered its listener.
          if (!held->main_ready) return G_SOURCE_CONTINUE;
          (void)held->app->emit("go", nullptr);
          return G_SOURCE_REMOVE;
        }, held);
        return G_SOURCE_REMOVE;
      }, held);
      return G_SOURCE_REMOVE;
    }, &held);
    held.cv.wait(lk, [&held] { return held.released; });
  };

  // What used the closed window's view shows as GLib's criticals (or worse).
  static std::mutex logged_mu;
  static std::vector<std::string> criticals;
  GLogFunc was = g_log_set_default_handler(
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if (level & G_LOG_LEVEL_CRITICAL) {
          std::lock_guard lk(logged_mu);
          criticals.emplace_back(message ? message : "");
        }
        // Criticals are still printed as usual after being recorded.
        g_log_default_handler(domain, level, message, nullptr);
      },
      nullptr);

  Builder b;
  b.invoke_handler([&held](std::shared_ptr<App> app, std::string_view name, const Json& args,
                           std::function<void(Json)> resolve, std::function<void(std::string)>) {
    std::lock_guard lk(held.mu);
    if (name == "main_ready") {
      held.main_ready = true;
    } else if (name == "long_call") {
      held.ran.push_back(args.value("from", ""));
      // The main page's long call ends the run with 7; the indicator's call must never get here.
      if (held.ran.back() == "main") app->exit(7);
    } else {
      return false;
    }
    resolve(nullptr);
    return true;
  });
  // Kept so the watchdog can be removed after run() and cannot fire later with a pointer into this
  // test's stack.
  guint deadline = 0;
  b.setup([&held, &deadline](std::shared_ptr<App> app) -> Result<Done> {
    held.app = app;
    deadline = g_timeout_add_seconds(30, +[](gpointer p) -> gboolean {
      static_cast<Held*>(p)->app->exit(99);
      return G_SOURCE_REMOVE;
    }, &held);
    return done();
  });
  auto outcome = b.run(std::move(ctx));
  // Cleared so that later long calls no longer touch held, which goes away when the test returns.
  before_long_parse = nullptr;
  // Restores the previous log handler so later code logs as before.
  g_log_set_default_handler(was, nullptr);
  if (GSource* left = g_main_context_find_source_by_id(nullptr, deadline)) g_source_destroy(left);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome.value(), 7) << "the main page's long call did not run in time";
  // Shows that the hook really held the indicator's read until the window was gone.
  EXPECT_TRUE(held.released) << "the indicator's long call was never read on the pool";
  // Only the main page's call reached the handler; the indicator's was dropped with its window.
  EXPECT_EQ(held.ran, (std::vector<std::string>{"main"}));
  std::lock_guard lk(logged_mu);
  // Any GLib critical recorded during the run fails the test.
  EXPECT_EQ(criticals, std::vector<std::string>{});
}

}  // namespace
}  // namespace mc::shell

// Runs both tests in one process through GoogleTest's usual entry point.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
