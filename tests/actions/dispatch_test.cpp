// Gating, the activity guard, "wait" and the combined snapshot.
#include <gtest/gtest.h>

#include "actions/actions.hpp"
#include "support/results.hpp"
#include "core/text.hpp"
#include "support/fake_desktop_fixture.hpp"

namespace mc::testing {
namespace {

using actions::run_action;
using fake::make_element;

Json J(const char* text) { return Json::parse(text); }

Session drive() {
  Session s;
  s.id = "s1";
  s.mode = "drive";
  return s;
}
Session observe() {
  Session s;
  s.id = "s1";
  return s;
}

constexpr const char* ACTIVE = "The person is using the computer right now. Try again in a moment.";
constexpr const char* AX = "Allow Marrowick Connect in System Settings \u2192 Privacy & Security \u2192 Accessibility";

struct GateCase {
  const char* name;
  const char* action;
  std::optional<Session> session;
  Switches switches;
  std::string error;  // "" when the action runs
  bool guard_runs;    // the guard's 150 ms pause happened
};

class Gating : public DesktopTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gating, Order) {
  const GateCase& c = GetParam();
  d->windows = std::vector<platform::WindowInfo>{};
  auto r = run_action(J(c.action), c.session, c.switches);
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().message;
  } else {
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(mc::test::failure_text(r), c.error);
  }
  auto sleeps = d->sleeps();
  bool guarded = !sleeps.empty() && sleeps.front() == 150;
  EXPECT_EQ(guarded, c.guard_runs);
}

const Switches ON{};
const Switches SEE_OFF{false, true, true};
const Switches HELP_OFF{true, false, true};
const Switches ALL_OFF{false, false, false};

INSTANTIATE_TEST_SUITE_P(
    Cases, Gating,
    ::testing::Values(
        GateCase{"no_session", R"({"type":"windows"})", std::nullopt, ON, "No session", false},
        GateCase{"no_session_unknown_type", R"({"type":"nope"})", std::nullopt, ALL_OFF, "No session", false},
        GateCase{"see_off_windows", R"({"type":"windows"})", drive(), SEE_OFF, "Turned off on this computer (see)", false},
        GateCase{"see_off_wrong_case", R"({"type":"Click"})", drive(), SEE_OFF, "Turned off on this computer (see)", false},
        GateCase{"see_off_click", R"({"type":"click"})", observe(), ALL_OFF, "Turned off on this computer (see)", false},
        GateCase{"observe_click", R"({"type":"click"})", observe(), ON, "Observe session", false},
        GateCase{"observe_click_help_off", R"({"type":"click"})", observe(), HELP_OFF, "Observe session", false},
        GateCase{"mode_case_counts", R"({"type":"click"})", Session{.mode = "Drive"}, ON, "Observe session", false},
        GateCase{"drive_help_off", R"({"type":"keys","keys":"a"})", drive(), HELP_OFF, "Turned off on this computer (help)", false},
        GateCase{"observe_windows_help_off", R"({"type":"windows"})", observe(), HELP_OFF, "", false},
        GateCase{"observe_wait", R"({"type":"wait","ms":0})", observe(), HELP_OFF, "", false},
        GateCase{"drive_press", R"({"type":"press","key":"a"})", drive(), ON, "", true},
        GateCase{"unknown_type", R"({"type":"Click"})", observe(), HELP_OFF, "Click isn't available in the desktop app", false},
        GateCase{"no_type", R"({})", observe(), ON, " isn't available in the desktop app", false},
        GateCase{"type_not_text", R"({"type":5})", observe(), ON, " isn't available in the desktop app", false},
        GateCase{"action_null", "null", drive(), ON, " isn't available in the desktop app", false},
        GateCase{"action_array", R"(["click"])", drive(), ON, " isn't available in the desktop app", false}),
    [](const auto& info) { return info.param.name; });

struct GuardCase {
  const char* name;
  std::vector<platform::PointF> pointer;
  bool key_down;
  bool trusted;
  std::string error;  // "" when the action runs
};

class Guard : public DesktopTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guard, Samples) {
  const GuardCase& c = GetParam();
  d->pointer_script = c.pointer;
  d->key_down = c.key_down;
  d->input_trusted = c.trusted;
  auto r = run_action(J(R"({"type":"press","key":"a"})"), drive(), Switches{});
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(d->events().size(), 1u);
  } else {
    EXPECT_EQ(mc::test::failure_text(r), c.error);
    EXPECT_TRUE(d->events().empty());
    EXPECT_EQ(d->devices_created(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    ::testing::Values(
        GuardCase{"still", {{10, 10}, {10, 10}}, false, true, ""},
        GuardCase{"moved_x", {{10, 10}, {11, 10}}, false, true, ACTIVE},
        GuardCase{"moved_y", {{10, 10}, {10, 9}}, false, true, ACTIVE},
        GuardCase{"sub_point_move_ignored", {{10.2, 10.9}, {10.8, 10.1}}, false, true, ""},
        GuardCase{"key_held", {{10, 10}, {10, 10}}, true, true, ACTIVE},
        GuardCase{"not_trusted", {{10, 10}, {10, 10}}, false, false, AX}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopTest, GuardSamplesAroundItsPause) {
  // The pointer is read once before and once after the 150 ms pause.
  d->pointer_script = {{1, 1}, {1, 1}, {50, 50}};
  auto r = run_action(J(R"({"type":"press","key":"a"})"), drive(), Switches{});
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(d->sleeps(), (std::vector<std::uint64_t>{150}));
}

TEST_F(DesktopTest, Wait) {
  struct Case {
    const char* action;
    std::uint64_t ms;
  } cases[] = {
      {R"({"type":"wait","ms":45000})", 30000}, {R"({"type":"wait","ms":-5})", 1000},
      {R"({"type":"wait","ms":500.0})", 1000},  {R"({"type":"wait","ms":"500"})", 1000},
      {R"({"type":"wait"})", 1000},             {R"({"type":"wait","ms":0})", 0},
      {R"({"type":"wait","ms":1e3})", 1000},    {R"({"type":"wait","ms":250})", 250},
      {R"({"type":"wait","ms":18446744073709551615})", 30000},
  };
  for (auto& c : cases) {
    d->sleeps_.clear();
    auto r = run_action(J(c.action), observe(), Switches{true, false, false});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value(), J(R"({"ok":true})"));
    EXPECT_EQ(d->sleeps(), (std::vector<std::uint64_t>{c.ms})) << c.action;
  }
}

TEST_F(DesktopTest, SnapshotCombined) {
  scale(2);
  d->windows = std::vector<platform::WindowInfo>{fake::FakeDesktop::window(9, "Doc", "Editor", {0, 0, 400, 300})};
  auto window = make_element("frame", "Doc");
  window->add(make_element("push button", "OK", "", "", {100, 50, 30.25, 20}));
  d->focus_window(window);
  auto r = run_action(J(R"({"type":"snapshot"})"), observe(), Switches{});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), J(R"({
    "elements":[{"box":[0.0,0.0,0.0,0.0],"depth":0,"name":"Doc","ref":"e1","role":"frame"},
                {"box":[200.0,100.0,61.0,40.0],"depth":1,"name":"OK","ref":"e2","role":"push button"}],
    "error":null,
    "note":"Target an element with {ref:\"e3\"}, or a screenshot point with {point:[x,y]}.",
    "screen":{"height":900,"scale":2.0,"width":1440},
    "window":"Doc",
    "windows":[{"app":"Editor","height":300,"id":"9","title":"Doc","width":400,"x":0,"y":0}]})"));
}

TEST_F(DesktopTest, SnapshotWithFailingAccessibility) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeDesktop&)> set;
    std::string error;
  } cases[] = {
      {"no_focused_window", [](fake::FakeDesktop& f) { f.focus_window(nullptr); }, "No focused window"},
      {"no_focused_app", [](fake::FakeDesktop& f) { f.focused_app.reset(); }, "No focused app"},
      {"not_trusted", [](fake::FakeDesktop& f) { f.ax_trusted = false; }, AX},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(*d);
    auto r = run_action(J(R"({"type":"snapshot"})"), observe(), Switches{});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r.value()["window"].is_null());
    EXPECT_TRUE(r.value()["elements"].is_null());
    EXPECT_EQ(r.value()["error"], c.error);
    EXPECT_TRUE(r.value()["screen"].is_object());
    EXPECT_TRUE(r.value()["windows"].is_array());
    EXPECT_TRUE(r.value().contains("note"));
    d->ax_trusted = true;
  }
}

TEST_F(DesktopTest, SnapshotFailsAtScreenAfterReplacingElements) {
  d->displays.clear();
  auto window = make_element("frame", "Doc", "", "", {10, 20, 30, 40});
  d->focus_window(window);
  auto r = run_action(J(R"({"type":"snapshot"})"), observe(), Switches{});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(mc::test::failure_text(r), "No screen");
  // The table was replaced, with frames in points (origin 0, 0, scale 1).
  EXPECT_EQ(a11y::elements_copy(), (std::vector<a11y::ElementRect>{{10, 20, 30, 40}}));
}

TEST_F(DesktopTest, ObservationsPassThrough) {
  d->displays.clear();
  auto r = run_action(J(R"({"type":"screenshot"})"), observe(), Switches{});
  EXPECT_EQ(mc::test::failure_text(r), "No screen");
  d->ax_trusted = false;
  r = run_action(J(R"({"type":"read"})"), observe(), Switches{});
  EXPECT_EQ(mc::test::failure_text(r), AX);
}

TEST_F(DesktopTest, UnavailableDesktopReportsTexts) {
  platform::set_desktop(nullptr);
  struct Case {
    const char* action;
    std::string error;
  } cases[] = {
      {R"({"type":"screenshot"})", "CGGetActiveDisplayList failed: 1000"},
      {R"({"type":"read"})", AX},
      {R"({"type":"click","target":{"point":[1,1]}})", AX},
      {R"({"type":"focus","window":"1"})", AX},
  };
  for (auto& c : cases) EXPECT_EQ(mc::test::failure_text(run_action(J(c.action), drive(), Switches{})), c.error) << c.action;
  auto windows = run_action(J(R"({"type":"windows"})"), drive(), Switches{});
  EXPECT_TRUE(windows.ok());
  EXPECT_EQ(windows.value(), Json::array());
}

TEST_F(DesktopTest, SampleInput) {
  d->pointer = platform::PointF{-3.7, 2147483648.5};
  d->key_down = true;
  auto& poller = *platform::desktop()->input_state;
  ASSERT_TRUE(poller.is_trusted(true));
  platform::InputState now = poller.state();
  ASSERT_TRUE(now.pointer);
  EXPECT_EQ(to_i32(now.pointer->x), -3);
  EXPECT_EQ(to_i32(now.pointer->y), 2147483647);
  EXPECT_TRUE(now.key_down);
  d->input_trusted = false;
  EXPECT_FALSE(poller.is_trusted(true));
}

}  // namespace
}  // namespace mc::testing
