// The accessibility side on a real desktop beyond GTK's defaults: the session's
// accessibility switch, a browser page read and driven by reference, forms of other
// toolkits (Qt 5, GTK 4) read and driven by reference without harm, boxes and ref
// clicks on a scaled screen, and the focus look-up with a hung application about.
// Needs the test desktop (scripts/with-desktop); skips without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/actions.hpp"
#include "core/json.hpp"
#include "platform/atspi/status.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "support/desktop_apps.hpp"

namespace {

using namespace std::chrono_literals;
using namespace mc::test;
using mc::Json;
namespace atspi = mc::platform::atspi;

// Whether the process still runs (it is not reaped here when it does).
bool running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

std::vector<std::string> gtk_app(const std::string& title, int x = 100, int y = 80) {
  return {"/usr/bin/python3", MC_GTK_TEST_APP, "--quit-after", "120", "--title", title, "--rows", "3",
          "--x", std::to_string(x), "--y", std::to_string(y)};
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<Box> app_geometry(Child& app, const std::string& name) {
  auto l = app.wait_line([&](const std::string& s) { return s.rfind("geometry " + name + " ", 0) == 0; });
  if (!l) return std::nullopt;
  Box b;
  std::istringstream in(l->substr(10 + name.size()));
  in >> b.x >> b.y >> b.w >> b.h;
  return b;
}

std::optional<mc::platform::Rect> window_frame(mc::platform::x11::X11Backend& x, std::uint32_t id) {
  if (auto list = x.window_list())
    for (const auto& info : *list) {
      auto num = info.find(mc::platform::WINDOW_NUMBER);
      auto bounds = info.find(mc::platform::WINDOW_BOUNDS);
      if (num != info.end() && std::get<std::int64_t>(num->second) == id && bounds != info.end())
        if (auto* r = std::get_if<mc::platform::Rect>(&bounds->second)) return *r;
    }
  return std::nullopt;
}

// The focused window's node of that title as the backend's walk reads it and as the
// attribute-by-attribute read does: both place it on the screen alike.
void expect_attribute_read_agrees(const std::string& title) {
  namespace p = mc::platform;
  auto& ax = *p::desktop()->accessibility;
  p::AxElementRef app, window;
  if (auto sys = ax.system_wide())
    if (auto v = sys->copy_attribute(p::AX_FOCUSED_APPLICATION); auto* e = std::get_if<p::AxElementRef>(&v)) app = *e;
  if (app)
    if (auto v = app->copy_attribute(p::AX_FOCUSED_WINDOW); auto* e = std::get_if<p::AxElementRef>(&v)) window = *e;
  ASSERT_TRUE(window) << "no focused window";
  auto find = [&](const std::vector<p::AxRawNode>& nodes) -> std::optional<p::AxRawNode> {
    for (const auto& n : nodes)
      if (n.title == title) return n;
    return std::nullopt;
  };
  auto walked = find(ax.walk(window, 400, 30));
  auto read = find(p::walk_by_attributes(window, 400, 30));
  ASSERT_TRUE(walked && read) << title;
  EXPECT_NEAR(read->x, walked->x, 0.01) << title;
  EXPECT_NEAR(read->y, walked->y, 0.01) << title;
  EXPECT_NEAR(read->width, walked->width, 0.01) << title;
  EXPECT_NEAR(read->height, walked->height, 0.01) << title;
}

// ---- the session's accessibility switch --------------------------------------

// Runs first: nothing else in this process holds the switch yet.
TEST(SessionAccessibilityTest, SwitchedOnWhileHeldAndBackUnlessSomebodyElseDecided) {
  if (!on_test_desktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop)";
  struct Case {
    const char* what;
    bool before;
    std::function<void()> meanwhile;
    bool after;
  } cases[] = {
      {"off before: back off", false, [] {}, false},
      {"on before: left on", true, [] {}, true},
      {"switched off by another meanwhile: stays off", false, [] { (void)atspi::write_status("IsEnabled", false); }, false},
      {"a screen reader started meanwhile: left on", false,
       [] { (void)atspi::write_status("ScreenReaderEnabled", true); }, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(atspi::write_status("ScreenReaderEnabled", false).ok()) << c.what;
    ASSERT_TRUE(atspi::write_status("IsEnabled", c.before).ok()) << c.what;
    {
      auto held = atspi::SessionAccessibility::hold();
      EXPECT_EQ(atspi::read_status("IsEnabled"), true) << c.what;
      EXPECT_EQ(held->switched_on(), !c.before) << c.what;
      c.meanwhile();
      held->restore();
      EXPECT_EQ(atspi::read_status("IsEnabled"), c.after) << c.what;
      // Giving it back again (the holder's end) changes nothing more.
      (void)atspi::write_status("IsEnabled", true);
    }
    if (!c.after) EXPECT_EQ(atspi::read_status("IsEnabled"), true) << c.what << ": restored twice";
  }
  (void)atspi::write_status("ScreenReaderEnabled", false);
  (void)atspi::write_status("IsEnabled", false);
}

// ---- the desktop as the program connects to it ---------------------------------

using A11yDesktopTest = DesktopAppTest;

// A browser started as a person starts it, after the program: the page's heading,
// field and button are in the snapshot with their boxes, and the page reacts to
// typing and a click aimed by reference.
TEST_F(A11yDesktopTest, BrowserPageIsReadAndDrivenByReference) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // The session starts with accessibility off; connecting switches it on.
  ASSERT_EQ(atspi::read_status("IsEnabled"), false);
  connect();
  ASSERT_EQ(atspi::read_status("IsEnabled"), true);

  auto dir = std::filesystem::temp_directory_path() / ("mc-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream page(dir / "form.html");
    page << "<!doctype html><html><head><title>Order form</title></head><body>"
            "<h1>Place an order</h1><label for=item>Item</label> <input id=item type=text>"
            "<button onclick=\"document.title='Sent: '+document.getElementById('item').value\">Send order</button>"
            "</body></html>";
  }
  std::vector<std::string> argv{"/usr/bin/chromium", "--no-first-run", "--disable-background-networking",
                                "--user-data-dir=" + (dir / "profile").string(), "--window-position=40,40",
                                "--window-size=1100,900", "file://" + (dir / "form.html").string()};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");  // the browser refuses root otherwise
  {
    Child browser(argv);
    std::uint32_t window = wait_window(*x_, [](const std::string& t) { return t.rfind("Order form", 0) == 0; });
    ASSERT_NE(window, 0u) << "the browser window did not appear";
    ASSERT_TRUE(bring_to_front(*x_, window, browser.pid())) << "the browser is not the focused application";

    Json snap = snapshot_until(
        [](const Json& s) {
          return find_element(s, "heading", "Place an order").is_object() && find_element(s, "entry", "Item").is_object() &&
                 find_element(s, "push button", "Send order").is_object();
        },
        20000ms);
    Json heading = find_element(snap, "heading", "Place an order");
    Json field = find_element(snap, "entry", "Item");
    Json button = find_element(snap, "push button", "Send order");
    ASSERT_TRUE(heading.is_object() && field.is_object() && button.is_object()) << snap.dump();
    // The stand-ins of embedded children are no part of any value, and the browser's
    // hidden controls (menus, popups, buttons of no size) are not listed.
    for (const Json& e : snap["elements"]) {
      EXPECT_EQ(e.value("value", "").find("\xEF\xBF\xBC"), std::string::npos) << e.dump();
      if (e["role"] == "push button") EXPECT_GT(e["box"][2].get<double>() * e["box"][3].get<double>(), 0) << e.dump();
    }
    // Boxes lie inside the window, below its toolbar.
    for (const Json& e : {heading, field, button}) {
      const Json& b = e["box"];
      EXPECT_GT(b[2].get<double>(), 0) << e.dump();
      EXPECT_GT(b[3].get<double>(), 0) << e.dump();
      EXPECT_GT(b[1].get<double>(), 80) << e.dump();
      EXPECT_LT(b[0].get<double>() + b[2].get<double>(), 40 + 1100 + 1) << e.dump();
    }

    auto typed = run(Json{{"type", "type"}, {"target", {{"ref", field["ref"]}}}, {"text", "Blue mug"}});
    ASSERT_TRUE(typed.ok()) << typed.error().message;
    auto clicked = run(Json{{"type", "click"}, {"target", {{"ref", button["ref"]}}}});
    ASSERT_TRUE(clicked.ok()) << clicked.error().message;
    std::string title = wait_title(*x_, window, "Sent: Blue mug");
    EXPECT_EQ(title.rfind("Sent: Blue mug", 0), 0u) << title;
  }
  std::filesystem::remove_all(dir);
}

// A form of another toolkit, started plainly after the program: reading its tree
// three times leaves it running (Qt 5's adaptor crashes on calls it mishandles), its
// field and button have boxes inside the window even where the toolkit reports them
// relative to the window (GTK 4), and typing and a click aimed by reference reach it.
TEST_F(A11yDesktopTest, OtherToolkitsFormsAreReadAndDrivenByReferenceUnharmed) {
  struct Case {
    const char* what;
    const char* needs;  // a file the toolkit needs
    std::vector<std::string> argv;
    const char* title;
    const char* field;   // a "text"
    const char* button;  // a "push button"
  } cases[] = {
      {"Qt 5", "/usr/lib/python3/dist-packages/PyQt5/QtWidgets.abi3.so",
       {"/usr/bin/python3", MC_QT_TEST_APP, "--quit-after", "120", "--title", "MC Qt Form", "--x", "260", "--y",
        "330"},
       "MC Qt Form", "Customer name", "Save customer"},
      {"GTK 4", "/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-4.0.typelib",
       {"/usr/bin/python3", MC_GTK4_TEST_APP, "--quit-after", "120", "--title", "MC GTK4 Form"}, "MC GTK4 Form",
       "Order number", "Place order"},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (access(c.needs, R_OK) != 0) {
      ADD_FAILURE() << c.needs << " is missing (scripts/setup)";
      continue;
    }
    Child app(c.argv);
    // A toolkit's first start on a busy machine can take a while.
    ASSERT_TRUE(app.wait_prefix("ready", 45000ms)) << "the form did not appear";
    std::uint32_t window = wait_window(*x_, [&](const std::string& t) { return t == c.title; });
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(bring_to_front(*x_, window, app.pid())) << "the form is not the focused application";
    ASSERT_TRUE(running(app.pid())) << "the first snapshot ended the application";
    auto frame = window_frame(*x_, window);  // scale 1: points are pixels
    ASSERT_TRUE(frame);

    Json snap;
    for (int i = 0; i < 3; ++i) {
      snap = snapshot_until(
          [&](const Json& s) {
            return find_element(s, "text", c.field).is_object() && find_element(s, "push button", c.button).is_object();
          },
          10000ms);
      ASSERT_TRUE(running(app.pid())) << "snapshot " << i + 1 << " ended the application";
    }
    Json field = find_element(snap, "text", c.field);
    Json button = find_element(snap, "push button", c.button);
    ASSERT_TRUE(field.is_object() && button.is_object()) << snap.dump();
    expect_attribute_read_agrees(c.button);
    for (const Json& e : {field, button}) {
      const Json& b = e["box"];
      EXPECT_GT(b[2].get<double>(), 0) << e.dump();
      EXPECT_GT(b[3].get<double>(), 0) << e.dump();
      EXPECT_GE(b[0].get<double>(), frame->x) << e.dump();
      EXPECT_GE(b[1].get<double>(), frame->y) << e.dump();
      EXPECT_LE(b[0].get<double>() + b[2].get<double>(), frame->x + frame->width) << e.dump();
      EXPECT_LE(b[1].get<double>() + b[3].get<double>(), frame->y + frame->height) << e.dump();
    }

    auto typed = run(Json{{"type", "type"}, {"target", {{"ref", field["ref"]}}}, {"text", "Ada 42"}});
    ASSERT_TRUE(typed.ok()) << typed.error().message;
    EXPECT_TRUE(app.wait_prefix("entry Ada 42", 5000ms));
    auto clicked = run(Json{{"type", "click"}, {"target", {{"ref", button["ref"]}}}});
    ASSERT_TRUE(clicked.ok()) << clicked.error().message;
    EXPECT_TRUE(app.wait_prefix(std::string("clicked ") + c.button, 5000ms)) << button.dump();
    EXPECT_TRUE(running(app.pid())) << "the application ended";
  }
}

// Boxes in screenshot pixels and ref clicks at scale 1 and 2, whether the scale comes
// from GDK_SCALE (the program's and the application's) or from the desktop's
// XSETTINGS (GNOME's way); the snapshot reports that scale for the screen, and the
// attribute-by-attribute read places boxes as the walk does.
TEST_F(A11yDesktopTest, BoxesAndRefClicksHitTheirElementsAtEachScale) {
  struct Case {
    const char* what;
    const char* gdk_scale;  // for the program and the application; nullptr: unset
    int xsettings_scale;    // 0: no XSETTINGS manager
    double screen_scale;
  } cases[] = {{"scale 1", nullptr, 0, 1.0}, {"GDK_SCALE=2", "2", 0, 2.0}, {"XSETTINGS scale 2", nullptr, 2, 2.0}};
  const char* saved = std::getenv("GDK_SCALE");
  std::string saved_value = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Child> settings;
    if (c.xsettings_scale) {
      if (access("/usr/bin/xsettingsd", X_OK) != 0) {
        ADD_FAILURE() << "xsettingsd is missing (scripts/setup)";
        continue;
      }
      auto conf = std::filesystem::temp_directory_path() / ("mc-xsettings-" + std::to_string(getpid()));
      std::ofstream(conf) << "Gdk/WindowScalingFactor " << c.xsettings_scale << "\nGdk/UnscaledDPI 98304\n";
      settings.emplace(std::vector<std::string>{"/usr/bin/xsettingsd", "-c", conf.string()});
      std::this_thread::sleep_for(500ms);
    }
    if (c.gdk_scale)
      setenv("GDK_SCALE", c.gdk_scale, 1);
    else
      unsetenv("GDK_SCALE");
    connect();
    // An empty GDK_SCALE would pin GTK to 1 and hide XSETTINGS: unset, it is inherited
    // as the program has it.
    std::vector<std::string> env;
    {
      Child app(gtk_app("MC Scale App"), env);
      ASSERT_TRUE(app.wait_prefix("ready ")) << "the test window did not appear";
      std::uint32_t window = wait_window(*x_, [](const std::string& t) { return t == "MC Scale App"; });
      ASSERT_NE(window, 0u);
      ASSERT_TRUE(bring_to_front(*x_, window, app.pid()));
      auto beta_px = app_geometry(app, "Beta");
      ASSERT_TRUE(beta_px);

      Json snap = mc::test::value_or_null(run(Json{{"type", "snapshot"}}));
      Json beta = find_element(snap, "push button", "Beta");
      ASSERT_TRUE(beta.is_object()) << snap.dump();
      EXPECT_EQ(snap["screen"]["scale"], c.screen_scale) << snap["screen"].dump();
      EXPECT_EQ(snap["screen"]["width"], 1920 / c.screen_scale) << snap["screen"].dump();
      // In screenshot pixels; GTK's logical origin is rounded down, so a pixel off.
      const Json& b = beta["box"];
      EXPECT_NEAR(b[0].get<double>(), beta_px->x, 2) << beta.dump();
      EXPECT_NEAR(b[1].get<double>(), beta_px->y, 2) << beta.dump();
      EXPECT_NEAR(b[2].get<double>(), beta_px->w, 2) << beta.dump();
      EXPECT_NEAR(b[3].get<double>(), beta_px->h, 2) << beta.dump();

      expect_attribute_read_agrees("Beta");

      auto r = run(Json{{"type", "click"}, {"target", {{"ref", beta["ref"]}}}});
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(app.wait_prefix("clicked Beta", 5000ms));
    }
    mc::platform::set_desktop(nullptr);
  }
  if (saved)
    setenv("GDK_SCALE", saved_value.c_str(), 1);
  else
    unsetenv("GDK_SCALE");
}

// A background application that does not answer (stopped) costs the snapshot and the
// reading of the front window no seconds.
TEST_F(A11yDesktopTest, AHungBackgroundApplicationDoesNotSlowTheFrontOne) {
  connect();
  Child hung(gtk_app("MC Hung App", 700, 100));
  ASSERT_TRUE(hung.wait_prefix("ready "));
  Child front(gtk_app("MC Front App"));
  ASSERT_TRUE(front.wait_prefix("ready "));
  std::uint32_t window = wait_window(*x_, [](const std::string& t) { return t == "MC Front App"; });
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(bring_to_front(*x_, window, front.pid()));
  ASSERT_EQ(kill(hung.pid(), SIGSTOP), 0);

  for (const char* type : {"snapshot", "read"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(Json{{"type", type}});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.ok()) << type << ": " << r.error().message;
    EXPECT_EQ(r.value()["window"], "MC Front App") << type;
    EXPECT_LT(ms, 1000) << type << " took " << ms << " ms";
  }
  kill(hung.pid(), SIGCONT);
}

}  // namespace
