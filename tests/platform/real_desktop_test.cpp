// The action set on a real X11 desktop with a real GTK 3 window, through the Linux
// backends (X11 + AT-SPI) and run_action. Needs the test desktop (scripts/with-desktop):
// skips when DISPLAY or DBUS_SESSION_BUS_ADDRESS is not set.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib's Status macro would rename the platform layer's type.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#undef Status

#include "actions/actions.hpp"
#include "support/results.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using mc::Json;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// The GTK test application in a child process, with its report lines.
class TestApp {
 public:
  TestApp(std::vector<std::string> args) : child_(argv(std::move(args))) {}
  pid_t pid() const { return child_.pid(); }

  // Waits (bounded) for a line the predicate accepts, among lines after `from`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout = 5000ms, std::size_t from = 0) {
    return child_.wait_line(pred, timeout, from);
  }
  std::optional<std::string> wait_exact(const std::string& text, std::chrono::milliseconds timeout = 5000ms) {
    return wait_line([&](const std::string& l) { return l == text; }, timeout, mark_);
  }
  std::optional<std::string> last_starting(const std::string& prefix) { return child_.last_starting(prefix); }
  // Later waits look only at lines from now on.
  void mark() { mark_ = child_.line_count(); }
  Box geometry(const std::string& name) {
    Box b;
    if (auto l = wait_line([&](const std::string& s) { return s.rfind("geometry " + name + " ", 0) == 0; })) {
      std::istringstream in(l->substr(10 + name.size()));
      in >> b.x >> b.y >> b.w >> b.h;
    }
    return b;
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", MC_GTK_TEST_APP, "--quit-after", "300"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  mc::test::ChildProcess child_;
  std::size_t mark_ = 0;
};

std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& in) {
  std::vector<std::uint8_t> out(in.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Pixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Pixels> decode_png(const std::vector<std::uint8_t>& file) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Pixels p;
  p.width = img.width;
  p.height = img.height;
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) return std::nullopt;
  return p;
}

class RealDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    auto connected = mc::platform::x11::X11Backend::connect();
    if (!connected) return;
    backend_ = connected.value();
    mc::platform::set_desktop(mc::platform::connect_linux_desktop().desktop);
    app_ = new TestApp({"--title", "MC Test App", "--rows", "60"});
    if (!app_->wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 15000ms)) return;
    window_ = find_window("MC Test App");
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    mc::platform::set_desktop(nullptr);
    backend_.reset();
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the test desktop (scripts/with-desktop)";
    ASSERT_TRUE(backend_) << "the X server does not open";
    ASSERT_NE(window_, 0u) << "the test window did not appear";
    bring_to_front(window_, app_->pid());
    app_->mark();
  }

  static std::uint32_t find_window(const std::string& title) {
    for (int i = 0; i < 100; ++i) {
      if (auto list = backend_->window_list())
        for (const auto& info : *list) {
          auto name = info.find(mc::platform::WINDOW_NAME);
          auto num = info.find(mc::platform::WINDOW_NUMBER);
          if (name != info.end() && num != info.end() && std::get_if<std::string>(&name->second) &&
              *std::get_if<std::string>(&name->second) == title)
            return static_cast<std::uint32_t>(std::get<std::int64_t>(num->second));
        }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Activates the window and waits until both the window manager and the
  // accessibility tree say it is in front.
  static void bring_to_front(std::uint32_t window, pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      if (backend_->active_window() != window) backend_->activate_window(window);
      if (backend_->active_window() == window && backend_->frontmost_pid() == pid) {
        auto snap = run(Json{{"type", "snapshot"}});
        if (snap.ok() && snap.value()["error"].is_null()) return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  static mc::Result<Json> run(const Json& action) {
    mc::Session s;
    s.id = "test";
    s.mode = "drive";
    return mc::actions::run_action(action, s, mc::Switches{});
  }

  // The snapshot's element with this role and name, or null.
  static Json find_element(const Json& snapshot, const std::string& role, const std::string& name) {
    if (!snapshot.contains("elements") || !snapshot["elements"].is_array()) return nullptr;
    for (const Json& e : snapshot["elements"])
      if (e.value("role", "") == role && e.value("name", "") == name) return e;
    return nullptr;
  }

  static Json snapshot_ok() {
    auto r = run(Json{{"type", "snapshot"}});
    EXPECT_TRUE(r.ok()) << r.error().message;
    return mc::test::value_or_null(r);
  }

  static inline std::shared_ptr<mc::platform::x11::X11Backend> backend_;
  static inline TestApp* app_ = nullptr;
  static inline std::uint32_t window_ = 0;
};

TEST_F(RealDesktopTest, WindowsListsTheTestWindowWithItsGeometry) {
  auto r = run(Json{{"type", "windows"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  Box pattern = app_->geometry("pattern");
  Json mine;
  for (const Json& w : r.value())
    if (w["id"] == std::to_string(window_)) mine = w;
  ASSERT_TRUE(mine.is_object()) << r.value().dump();
  EXPECT_EQ(mine["title"], "MC Test App");
  EXPECT_EQ(mine["app"], "McTestApp");
  // The frame holds the client area: the pattern lies inside it, the title bar above.
  int x = mine["x"], y = mine["y"], w = mine["width"], h = mine["height"];
  EXPECT_LE(x, pattern.x);
  EXPECT_LT(y, pattern.y);
  EXPECT_GE(x + w, pattern.x + 520 - 16);
  EXPECT_GE(w, 520);
  EXPECT_GE(h, 640);
}

TEST_F(RealDesktopTest, ScreenshotShowsThePatternWhereTheWindowIs) {
  auto r = run(Json{{"type", "screenshot"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()["width"], 1920);
  EXPECT_EQ(r.value()["height"], 1080);
  auto file = base64_decode(r.value()["png"].get<std::string>());
  ASSERT_TRUE(file);
  auto px = decode_png(*file);
  ASSERT_TRUE(px);
  ASSERT_EQ(px->width, 1920u);
  Box p = app_->geometry("pattern");
  // Four blocks of 40 x 30: red, green / blue, yellow.
  struct Probe {
    int dx, dy;
    std::array<int, 3> rgb;
  } probes[] = {{20, 15, {255, 0, 0}}, {60, 15, {0, 255, 0}}, {20, 45, {0, 0, 255}}, {60, 45, {255, 255, 0}},
                {1, 1, {255, 0, 0}},   {78, 58, {255, 255, 0}}};
  for (const Probe& q : probes) EXPECT_EQ(px->at(p.x + q.dx, p.y + q.dy), q.rgb) << q.dx << "," << q.dy;
}

TEST_F(RealDesktopTest, SnapshotFindsTheWidgetsWhereTheyAre) {
  Json snap = snapshot_ok();
  EXPECT_EQ(snap["window"], "MC Test App");
  EXPECT_TRUE(snap["error"].is_null());
  EXPECT_EQ(snap["screen"], (Json{{"height", 1080}, {"scale", 1.0}, {"width", 1920}}));
  struct Case {
    const char* role;
    const char* name;
    const char* geometry;
  } cases[] = {{"push button", "Alpha", "Alpha"}, {"push button", "Beta", "Beta"}, {"text", "Message", "entry"}};
  for (const Case& c : cases) {
    Json e = find_element(snap, c.role, c.name);
    ASSERT_TRUE(e.is_object()) << c.name;
    Box b = app_->geometry(c.geometry);
    EXPECT_EQ(e["box"], (Json{double(b.x), double(b.y), double(b.w), double(b.h)})) << c.name;
  }
  Json label = find_element(snap, "label", "Status: idle");
  ASSERT_TRUE(label.is_object());
  EXPECT_EQ(label["value"], "Status: idle");
  EXPECT_TRUE(find_element(snap, "check box", "Pick 60").is_object());
  EXPECT_EQ(snap["elements"][0]["role"], "frame");
  EXPECT_EQ(snap["elements"][0]["depth"], 0);
}

TEST_F(RealDesktopTest, ReadGivesTheWindowsLines) {
  auto r = run(Json{{"type", "read"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()["window"], "MC Test App");
  std::string text = r.value()["text"];
  EXPECT_EQ(text.rfind("MC Test App\nStatus: idle\nMessage\nAlpha\nBeta\nRow 1\nPick 1\n", 0), 0u) << text;
  auto line = run(Json{{"type", "read"}, {"target", {{"ref", "e4"}}}});
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_EQ(line.value(), (Json{{"text", "Alpha"}}));
}

TEST_F(RealDesktopTest, ClickOnAButtonsRefFiresIt) {
  Json snap = snapshot_ok();
  Json beta = find_element(snap, "push button", "Beta");
  ASSERT_TRUE(beta.is_object());
  auto r = run(Json{{"type", "click"}, {"target", {{"ref", beta["ref"]}}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(app_->wait_exact("clicked Beta"));
}

TEST_F(RealDesktopTest, TypeIntoTheEntryThenClearItWithKeys) {
  Json snap = snapshot_ok();
  Json entry = find_element(snap, "text", "Message");
  ASSERT_TRUE(entry.is_object());
  const std::string text = "Gr\u00fc\u00dfe, \u4e16\u754c \u2013 ok! \u00c9t\u00e9 & caf\u00e9";
  auto r = run(Json{{"type", "type"}, {"target", {{"ref", entry["ref"]}}}, {"text", text}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(app_->wait_exact("entry " + text)) << app_->last_starting("entry").value_or("(nothing)");

  // Read back through the accessibility tree.
  Json after = snapshot_ok();
  Json e = find_element(after, "text", "Message");
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["value"], text);

  ASSERT_TRUE(run(Json{{"type", "keys"}, {"keys", "ctrl+a"}}).ok());
  ASSERT_TRUE(run(Json{{"type", "press"}, {"key", "backspace"}}).ok());
  EXPECT_TRUE(app_->wait_exact("entry "));
  Json cleared = find_element(snapshot_ok(), "text", "Message");
  ASSERT_TRUE(cleared.is_object());
  EXPECT_FALSE(cleared.contains("value"));
}

// A long text with Shift characters arrives whole and in order.
TEST_F(RealDesktopTest, LongTextArrivesWhole) {
  Json entry = find_element(snapshot_ok(), "text", "Message");
  ASSERT_TRUE(entry.is_object());
  std::string text;
  const std::string alphabet = "abcXYZ 019!?@#$%^&*()_+-=[]{};:'\",.<>/\\|`~";
  for (int i = 0; i < 400; ++i) text += alphabet[(i * 7) % alphabet.size()];
  ASSERT_TRUE(run(Json{{"type", "keys"}, {"keys", "ctrl+a"}}).ok());
  auto r = run(Json{{"type", "type"}, {"target", {{"ref", entry["ref"]}}}, {"text", text}, {"submit", true}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::string escaped;
  for (char c : text) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_TRUE(app_->wait_exact("entry " + escaped, 10000ms)) << app_->last_starting("entry").value_or("(nothing)");
}

TEST_F(RealDesktopTest, ScrollReachesTheFarButton) {
  Box s = app_->geometry("scroller");
  auto r = run(Json{{"type", "scroll"}, {"target", {{"point", {s.x + s.w / 2, s.y + s.h / 2}}}}, {"dy", 4000}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(app_->wait_exact("far-visible"));
  // And back up again.
  ASSERT_TRUE(run(Json{{"type", "scroll"}, {"target", {{"point", {s.x + s.w / 2, s.y + s.h / 2}}}}, {"dy", -4000}}).ok());
  EXPECT_TRUE(app_->wait_exact("scrolled 0"));
}

TEST_F(RealDesktopTest, FocusActivatesTheWindowByItsId) {
  TestApp other({"--title", "Other Window", "--x", "700", "--y", "120", "--rows", "3"});
  ASSERT_TRUE(other.wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 15000ms));
  std::uint32_t other_id = find_window("Other Window");
  ASSERT_NE(other_id, 0u);
  bring_to_front(other_id, other.pid());
  ASSERT_EQ(backend_->active_window(), other_id);

  auto r = run(Json{{"type", "focus"}, {"window", std::to_string(window_)}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  bool front = false;
  for (int i = 0; i < 60 && !front; ++i) {
    front = backend_->active_window() == window_;
    if (!front) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(front);
  EXPECT_EQ(mc::test::failure_text(run(Json{{"type", "focus"}, {"window", "1"}})), "No such window");
}

TEST_F(RealDesktopTest, AKeyHeldDownRefusesDrivingActions) {
  auto device = backend_->create_device();
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->key_down(mc::platform::NamedKey::Shift));
  auto r = run(Json{{"type", "press"}, {"key", "a"}});
  ASSERT_TRUE((*device)->key_up(mc::platform::NamedKey::Shift));
  EXPECT_EQ(mc::test::failure_text(r), mc::actions::ACTIVE_TEXT);
  // Observing goes on meanwhile, and with the key up the press works again.
  EXPECT_TRUE(run(Json{{"type", "press"}, {"key", "shift"}}).ok());
}

// The keyboard as people leave it: Caps Lock or NumLock on, a second layout group
// locked. Text, single keys and chords arrive exactly as asked, and the person's
// keyboard state is as it was afterwards.
TEST_F(RealDesktopTest, TypedTextIgnoresTheKeyboardsState) {
  ASSERT_EQ(std::system("setxkbmap -layout us,ru"), 0);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  auto set_state = [dpy](unsigned mods, unsigned group) {
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask | Mod2Mask, mods);
    XkbLockGroup(dpy, XkbUseCoreKbd, group);
    XSync(dpy, False);
  };
  auto state = [dpy] {
    XkbStateRec st{};
    XkbGetState(dpy, XkbUseCoreKbd, &st);
    return std::pair<unsigned, unsigned>(st.locked_mods & (LockMask | Mod2Mask), st.locked_group);
  };
  struct Case {
    const char* name;
    unsigned mods;
    unsigned group;
  } cases[] = {
      {"caps lock", LockMask, 0}, {"num lock", Mod2Mask, 0}, {"second group", 0, 1},
      {"caps lock and second group", LockMask, 1}, {"plain", 0, 0},
  };
  Json entry = find_element(snapshot_ok(), "text", "Message");
  ASSERT_TRUE(entry.is_object());
  const std::string text = "Hello World 12!\r\nAz \u00e9";  // the line break: one Return, which a one-line entry drops
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(0, 0);
    // An empty entry to start from. A machine busy enough to lose the first click's
    // focus gets another go: the typing under the person's state is what is tested.
    bool cleared = false;
    for (int attempt = 0; attempt < 3 && !cleared; ++attempt) {
      ASSERT_TRUE(run(Json{{"type", "type"}, {"target", {{"ref", entry["ref"]}}}, {"text", "x"}}).ok());
      ASSERT_TRUE(run(Json{{"type", "keys"}, {"keys", "ctrl+a"}}).ok());
      ASSERT_TRUE(run(Json{{"type", "press"}, {"key", "backspace"}}).ok());
      cleared = app_->wait_exact("entry ").has_value();
    }
    ASSERT_TRUE(cleared) << app_->last_starting("entry").value_or("(nothing)");
    app_->mark();
    set_state(c.mods, c.group);
    auto r = run(Json{{"type", "type"}, {"text", text}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(app_->wait_exact("entry Hello World 12!Az \u00e9"))
        << app_->last_starting("entry").value_or("(nothing)");
    ASSERT_TRUE(run(Json{{"type", "press"}, {"key", "q"}}).ok());
    EXPECT_TRUE(app_->wait_exact("entry Hello World 12!Az \u00e9q")) << app_->last_starting("entry").value_or("(nothing)");
    ASSERT_TRUE(run(Json{{"type", "keys"}, {"keys", "shift+w"}}).ok());
    EXPECT_TRUE(app_->wait_exact("entry Hello World 12!Az \u00e9qW")) << app_->last_starting("entry").value_or("(nothing)");
    EXPECT_EQ(state(), (std::pair<unsigned, unsigned>(c.mods, c.group))) << "the person's state comes back";
  }
  set_state(0, 0);
  XCloseDisplay(dpy);
  ASSERT_EQ(std::system("setxkbmap -layout us"), 0);
}

// Two clicks on a button in quick succession stay two single clicks.
TEST_F(RealDesktopTest, TwoClicksAtOneSpotAreNoDoubleClick) {
  Json alpha = find_element(snapshot_ok(), "push button", "Alpha");
  ASSERT_TRUE(alpha.is_object());
  app_->mark();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(Json{{"type", "click"}, {"target", {{"ref", alpha["ref"]}}}}).ok());
  ASSERT_TRUE(run(Json{{"type", "click"}, {"target", {{"ref", alpha["ref"]}}}}).ok());
  // Without a settings manager the double-click time is 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_TRUE(app_->wait_line([](const std::string& l) { return l == "double-click"; }, 600ms) == std::nullopt)
      << "the second click made a double-click";
}

// Any program of the session can set the desktop's double-click time, and clicks wait
// for it: a day counts as 2 s.
TEST_F(RealDesktopTest, TheDesktopsDoubleClickTimeCountsUpToTwoSeconds) {
  ASSERT_EQ(access("/usr/bin/xsettingsd", X_OK), 0) << "xsettingsd is missing (scripts/setup)";
  auto conf = std::filesystem::temp_directory_path() / ("mc-double-click-" + std::to_string(getpid()));
  std::ofstream(conf) << "Net/DoubleClickTime 86400000\n";
  std::uint64_t interval = 0;
  {
    mc::test::ChildProcess settings({"/usr/bin/xsettingsd", "-c", conf.string()});
    for (int i = 0; i < 100; ++i) {
      interval = backend_->double_click().interval_ms;
      if (interval != mc::platform::DoubleClick{}.interval_ms) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::filesystem::remove(conf);
  EXPECT_EQ(interval, mc::platform::DOUBLE_CLICK_MAX_MS);
}

// A point far outside the screen stops at its edge instead of wrapping around.
TEST_F(RealDesktopTest, FarPointsStopAtTheScreensEdge) {
  ASSERT_TRUE(run(Json{{"type", "scroll"}, {"target", {{"point", {70000, 65636 + 100}}}}, {"dy", 0}}).ok());
  auto p = backend_->pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 1919);
  EXPECT_EQ(p->y, 1079);
}

// A window that draws its own title bar and shadow: its bounds are the window
// without the shadow, so "focus" clicks its title bar.
TEST_F(RealDesktopTest, ShadowsAreNoPartOfAWindow) {
  TestApp csd({"--title", "Own Frame", "--csd", "--x", "640", "--y", "160", "--rows", "3"});
  ASSERT_TRUE(csd.wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 15000ms));
  std::uint32_t id = find_window("Own Frame");
  ASSERT_NE(id, 0u);
  // Under a window manager without the extents protocol GTK draws a 5-pixel border of
  // its own and publishes no extents; publish them as GTK does with shadows.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  long extents[4] = {5, 5, 5, 5};
  XChangeProperty(dpy, id, XInternAtom(dpy, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(extents), 4);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  Json mine;
  for (const Json& w : mc::test::value_or_null(run(Json{{"type", "windows"}})))
    if (w["id"] == std::to_string(id)) mine = w;
  ASSERT_TRUE(mine.is_object());
  EXPECT_EQ(mine["width"], 520) << mine.dump();
  Box pattern = csd.geometry("pattern");
  int x = mine["x"], y = mine["y"];
  EXPECT_LE(x, pattern.x);
  EXPECT_EQ(x, pattern.x - 8) << "the bounds hold the shadow";  // 8: the window's own border
  EXPECT_LT(y, pattern.y);

  bring_to_front(window_, app_->pid());
  ASSERT_TRUE(run(Json{{"type", "focus"}, {"window", std::to_string(id)}}).ok());
  bool front = false;
  for (int i = 0; i < 60 && !front; ++i) {
    front = backend_->active_window() == id;
    if (!front) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(front);
  bring_to_front(window_, app_->pid());
}

// The blocking pool calls from many threads at once; the shared X connection and
// accessibility bus keep every answer whole.
TEST_F(RealDesktopTest, ConcurrentObservationsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        Json action{{"type", (t + i) % 3 == 0 ? "windows" : (t + i) % 3 == 1 ? "snapshot" : "read"}};
        auto r = run(action);
        if (!r.ok()) ++failures;
        if (action["type"] == "snapshot" && r.ok() && r.value()["window"] != "MC Test App") ++failures;
        if (!backend_->pointer()) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Captures on several threads at once each read their own shared-memory segment:
// one still held is never written by another capture, and a returned one serves the
// next capture instead of fresh memory.
TEST_F(RealDesktopTest, HeldCapturesAreNotOverwrittenAndSegmentsComeBack) {
  constexpr int THREADS = 3;
  auto display = backend_->active_displays(16);
  ASSERT_TRUE(display && !display->empty());
  const auto id = display->front();
  std::vector<mc::platform::RawImage> held(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      if (auto r = backend_->capture(id)) held[t] = std::move(*r);
    });
  for (auto& th : threads) th.join();
  std::vector<const std::uint8_t*> seen;
  for (const auto& img : held) {
    ASSERT_GT(img.width, 0u);
    ASSERT_GE(img.size(), img.stride * img.height);
    for (const auto* other : seen) EXPECT_NE(img.bytes(), other);
    seen.push_back(img.bytes());
  }
  held.clear();
  auto again = backend_->capture(id);
  ASSERT_TRUE(again);
  EXPECT_NE(std::find(seen.begin(), seen.end(), again->bytes()), seen.end());
}

// Reads about a window that does not exist are missing values, never a crash.
TEST_F(RealDesktopTest, VanishedWindowsAreMissingValues) {
  EXPECT_FALSE(backend_->activate_window(0x3fffffff));
  TestApp brief({"--title", "Brief Window", "--x", "900", "--rows", "1"});
  ASSERT_TRUE(brief.wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 15000ms));
  std::uint32_t id = find_window("Brief Window");
  ASSERT_NE(id, 0u);
  kill(brief.pid(), SIGKILL);
  // While the window goes away the list is read again and again.
  for (int i = 0; i < 40; ++i) {
    auto list = backend_->window_list();
    ASSERT_TRUE(list);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(backend_->activate_window(id));
  EXPECT_EQ(mc::test::failure_text(run(Json{{"type", "focus"}, {"window", std::to_string(id)}})), "No such window");
}

}  // namespace
