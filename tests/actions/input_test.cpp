// Targets, key names, chords and the six input actions.
#include <gtest/gtest.h>

#include "a11y/a11y.hpp"
#include "actions/input.hpp"
#include "support/fake_desktop_fixture.hpp"

namespace mc::testing {
namespace {

using actions::parse_key;
using actions::resolve_target;
using fake::EventKind;
using fake::InputEvent;
using platform::InputKey;
using platform::MouseButton;
using platform::NamedKey;
using platform::ScreenPoint;

Json J(const char* text) { return Json::parse(text); }

InputEvent move(int x, int y) { return {.kind = EventKind::Move, .point = {x, y}}; }
InputEvent click(MouseButton b = MouseButton::Left) { return {.kind = EventKind::Click, .button = b}; }
InputEvent down(InputKey k) { return {.kind = EventKind::KeyDown, .key = k}; }
InputEvent up(InputKey k) { return {.kind = EventKind::KeyUp, .key = k}; }
InputEvent tap(InputKey k) { return {.kind = EventKind::KeyClick, .key = k}; }
InputEvent type(std::string t) { return {.kind = EventKind::Type, .text = std::move(t)}; }
InputEvent scroll(int lines) { return {.kind = EventKind::Scroll, .lines = lines}; }

// Events without the device number, for comparison.
std::vector<InputEvent> plain(std::vector<InputEvent> events) {
  for (auto& e : events) e.device = 0;
  return events;
}

// --- references and targets -------------------------------------------------

TEST(Refs, Parse) {
  struct Case {
    const char* ref;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"e3", 3}, {"ee3", 3}, {"3", 3}, {"e+3", 3}, {"e0", 0}, {"e007", 7},
      {"e18446744073709551615", 18446744073709551615ull},
      {"e", {}}, {"E3", {}}, {"e-1", {}}, {"e3 ", {}}, {" e3", {}}, {"e+", {}}, {"e++3", {}},
      {"e18446744073709551616", {}}, {"e3e", {}}, {"", {}}, {"e\xd9\xa3", {}},
  };
  for (auto& c : cases) {
    auto got = a11y::parse_ref(c.ref);
    if (c.n) {
      ASSERT_TRUE(got) << c.ref;
      EXPECT_EQ(*got, *c.n) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().message, std::string("Bad ref ") + c.ref);
    }
  }
}

struct TargetCase {
  const char* name;
  const char* target;
  double scale;
  std::optional<ScreenPoint> point;
  std::string error;
};

class Targets : public DesktopTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, Resolve) {
  const TargetCase& c = GetParam();
  scale(c.scale);
  a11y::replace_elements({{0, 0, 10, 10}, {100, 200, 50, 21}, {-10, -10, 3, 3}});
  auto got = resolve_target(J(c.target));
  if (c.point) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.point);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
}

const char* HELP = "Desktop targets are {ref} from a snapshot or {point:[x,y]} from a screenshot";

INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    ::testing::Values(
        TargetCase{"ref_centre", R"({"ref":"e2"})", 1, ScreenPoint{125, 211}, ""},
        TargetCase{"ref_centre_scale2", R"({"ref":"e2"})", 2, ScreenPoint{63, 105}, ""},
        TargetCase{"ref_wins_over_point", R"({"ref":"e2","point":[1,2]})", 1, ScreenPoint{125, 211}, ""},
        TargetCase{"ref_beyond_table", R"({"ref":"e4"})", 1, std::nullopt, "No element e4; take a fresh snapshot"},
        TargetCase{"ref_zero", R"({"ref":"e0"})", 1, std::nullopt, "No element e0; take a fresh snapshot"},
        TargetCase{"ref_upper_e", R"({"ref":"E3"})", 1, std::nullopt, "Bad ref E3"},
        TargetCase{"ref_number", R"({"ref":3})", 1, std::nullopt, HELP},
        TargetCase{"ref_number_point_used", R"({"ref":3,"point":[4,6]})", 1, ScreenPoint{4, 6}, ""},
        TargetCase{"point_scale2", R"({"point":[101,51]})", 2, ScreenPoint{51, 26}, ""},
        TargetCase{"point_negative_half", R"({"point":[-3,0]})", 2, ScreenPoint{-2, 0}, ""},
        TargetCase{"point_fraction", R"({"point":[10.5,20.49]})", 1, ScreenPoint{11, 20}, ""},
        TargetCase{"point_extra_ignored", R"({"point":[10,20,30]})", 1, ScreenPoint{10, 20}, ""},
        TargetCase{"point_huge_saturates", R"({"point":[1e300,-1e300]})", 1, ScreenPoint{2147483647, -2147483648}, ""},
        TargetCase{"point_empty", R"({"point":[]})", 1, std::nullopt, "bad x"},
        TargetCase{"point_one", R"({"point":[10]})", 1, std::nullopt, "bad y"},
        TargetCase{"point_texts", R"({"point":["10","20"]})", 1, std::nullopt, "bad x"},
        TargetCase{"point_not_array", R"({"point":{"x":1}})", 1, std::nullopt, HELP},
        TargetCase{"null", "null", 1, std::nullopt, HELP},
        TargetCase{"array", "[1,2]", 1, std::nullopt, HELP}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopTest, TargetScaleFallbacks) {
  a11y::replace_elements({});
  auto r = resolve_target(J(R"({"ref":"e1"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No element e1; take a fresh snapshot");
  // No readable display: scale 1.
  d->displays.clear();
  EXPECT_EQ(*resolve_target(J(R"({"point":[101,51]})")), (ScreenPoint{101, 51}));
  // Scale 0 (no mode): the quotient is infinite and saturates; 0/0 gives 0.
  d->displays.push_back(fake::FakeDisplay{.id = 1, .bounds = {0, 0, 100, 100}, .pixel_width = 0, .main = true});
  EXPECT_EQ(*resolve_target(J(R"({"point":[5,0]})")), (ScreenPoint{2147483647, 0}));
}

// --- key names and chords ----------------------------------------------------

TEST(Keys, Parse) {
  struct Case {
    const char* name;
    std::optional<InputKey> key;
    std::string error;
  } cases[] = {
      {"Enter", NamedKey::Return, ""},     {"return", NamedKey::Return, ""},
      {"ESC", NamedKey::Escape, ""},       {"del", NamedKey::Delete, ""},
      {"ArrowLeft", NamedKey::Left, ""},   {"pagedown", NamedKey::PageDown, ""},
      {"option", NamedKey::Option, ""},    {"win", NamedKey::Command, ""},
      {"META", NamedKey::Command, ""},     {"F12", NamedKey::F12, ""},
      {"f1", NamedKey::F1, ""},            {"A", InputKey(U'a'), ""},
      {"+", InputKey(U'+'), ""},           {"\xc3\xa9", InputKey(U'\u00e9'), ""},
      {"\xc3\x89", InputKey(U'\u00c9'), ""},  // only ASCII letters are lower-cased
      {" ", InputKey(U' '), ""},
      {"ENTER ", std::nullopt, "Unknown key enter "},
      {"f13", std::nullopt, "Unknown key f13"},
      {"", std::nullopt, "Unknown key "},
      {"ab", std::nullopt, "Unknown key ab"},
  };
  for (auto& c : cases) {
    auto got = parse_key(c.name);
    if (c.key) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.key) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(Keys, SplitChord) {
  using V = std::vector<std::string>;
  EXPECT_EQ(actions::split_chord("cmd+shift+t"), (V{"cmd", "shift", "t"}));
  EXPECT_EQ(actions::split_chord("  Ctrl + C "), (V{"Ctrl", "C"}));
  EXPECT_EQ(actions::split_chord("ctrl++a"), (V{"ctrl", "", "a"}));
  EXPECT_EQ(actions::split_chord("a+"), (V{"a", ""}));
  EXPECT_EQ(actions::split_chord("+"), (V{"", ""}));
  EXPECT_EQ(actions::split_chord("a\u3000+\u00a0b"), (V{"a", "b"}));
}

// --- the actions -----------------------------------------------------------

struct ActionCase {
  const char* name;
  std::function<Result<Json>(const Json&)> run;
  const char* action;
  std::vector<InputEvent> events;
  std::string error;                  // "" for {"ok": true}
  std::vector<std::uint64_t> sleeps = {};
  std::optional<EventKind> failing = {};
  bool device_fails = false;
};

class Actions : public DesktopTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(Actions, Run) {
  const ActionCase& c = GetParam();
  actions::forget_clicks();
  scale(2);
  a11y::replace_elements({{200, 100, 60, 40}});
  d->windows = std::vector<platform::WindowInfo>{
      fake::FakeDesktop::window(77, "Small", "Tool", {300, 40, 41, 30}),
      fake::FakeDesktop::window(123, "Doc", "Editor", {100, 200, 801, 600})};
  d->failing_event = c.failing;
  d->device_fails = c.device_fails;
  auto got = c.run(J(c.action));
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, J(R"({"ok":true})"));
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
  EXPECT_EQ(plain(d->events()), c.events);
  EXPECT_EQ(d->sleeps(), c.sleeps);
  EXPECT_TRUE(d->keys_held().empty()) << "a key was left down";
  EXPECT_EQ(d->devices_alive(), 0) << "a driver was not released";
}

using actions::click_action;
using actions::focus_action;
using actions::keys_action;
using actions::press_action;
using actions::scroll_action;
using actions::type_action;
const InputKey CMD = NamedKey::Command, SHIFT = NamedKey::Shift, CTRL = NamedKey::Control;
const std::string MOVE_FAIL = "simulating input failed: (failed creating event to move the mouse)";
const std::string NO_DRIVER = "no connection could be established: (failed creating event source)";

INSTANTIATE_TEST_SUITE_P(
    Cases, Actions,
    ::testing::Values(
        // click
        ActionCase{"click_ref", click_action, R"({"target":{"ref":"e1"}})", {move(115, 60), click()}, "", {60}},
        ActionCase{"click_right", click_action, R"({"target":{"point":[10,10]},"button":"right"})", {move(5, 5), click(MouseButton::Right)}, "", {60}},
        ActionCase{"click_Right_is_left", click_action, R"({"target":{"point":[10,10]},"button":"Right"})", {move(5, 5), click()}, "", {60}},
        ActionCase{"click_no_target", click_action, R"({})", {}, HELP},
        ActionCase{"click_target_before_driver", click_action, R"({"target":{"point":[]}})", {}, "bad x", {}, {}, true},
        ActionCase{"click_no_driver", click_action, R"({"target":{"point":[1,1]}})", {}, NO_DRIVER, {}, {}, true},
        ActionCase{"click_move_fails", click_action, R"({"target":{"point":[1,1]}})", {}, MOVE_FAIL, {}, EventKind::Move},
        ActionCase{"click_button_fails", click_action, R"({"target":{"point":[1,1]}})", {move(1, 1)},
                   "simulating input failed: (failed creating event to enter mouse button)", {60}, EventKind::Click},
        // press
        ActionCase{"press_enter", press_action, R"({"key":"Enter"})", {tap(NamedKey::Return)}, ""},
        ActionCase{"press_letter", press_action, R"({"key":"A"})", {tap(U'a')}, ""},
        ActionCase{"press_unknown", press_action, R"({"key":"ENTER "})", {}, "Unknown key enter "},
        ActionCase{"press_no_key", press_action, R"({"key":5})", {}, "Unknown key "},
        ActionCase{"press_driver_before_key", press_action, R"({"key":"nope"})", {}, NO_DRIVER, {}, {}, true},
        ActionCase{"press_fails", press_action, R"({"key":"a"})", {}, "simulating input failed: (failed creating event to press the key)", {}, EventKind::KeyClick},
        // type
        ActionCase{"type_plain", type_action, R"({"text":"héllo ✓"})", {type("héllo ✓")}, ""},
        ActionCase{"type_target_submit", type_action, R"({"target":{"point":[20,40]},"text":"x","submit":true})",
                   {move(10, 20), click(), type("x"), tap(NamedKey::Return)}, "", {120}},
        ActionCase{"type_submit_text_true", type_action, R"({"text":"x","submit":"true"})", {type("x")}, ""},
        ActionCase{"type_nothing", type_action, R"({})", {}, ""},
        ActionCase{"type_null_point", type_action, R"({"target":{"point":null},"text":"x"})", {}, HELP},
        ActionCase{"type_target_without_keys", type_action, R"({"target":{"x":1},"text":"x"})", {type("x")}, ""},
        ActionCase{"type_fails", type_action, R"({"text":"x"})", {}, "simulating input failed: (failed creating event to enter the text)", {}, EventKind::Type},
        // scroll
        ActionCase{"scroll_100", scroll_action, R"({"dy":100})", {scroll(-3)}, ""},
        ActionCase{"scroll_minus_60", scroll_action, R"({"dy":-60})", {scroll(2)}, ""},
        ActionCase{"scroll_19", scroll_action, R"({"dy":19})", {scroll(0)}, ""},
        ActionCase{"scroll_text", scroll_action, R"({"dy":"100"})", {scroll(-10)}, ""},
        ActionCase{"scroll_default", scroll_action, R"({})", {scroll(-10)}, ""},
        // At most 1000 lines, in bursts of 20.
        ActionCase{"scroll_huge", scroll_action, R"({"dy":-1e300})", std::vector<InputEvent>(50, scroll(20)), ""},
        ActionCase{"scroll_in_bursts", scroll_action, R"({"dy":1800})", {scroll(-20), scroll(-20), scroll(-5)}, ""},
        ActionCase{"scroll_at_ref", scroll_action, R"({"target":{"ref":"ee1"},"dy":40})", {move(115, 60), scroll(-1)}, ""},
        ActionCase{"scroll_bad_target", scroll_action, R"({"target":{"ref":"e9"}})", {}, "No element e9; take a fresh snapshot"},
        ActionCase{"scroll_fails", scroll_action, R"({})", {}, "simulating input failed: (failed creating event to scroll)", {}, EventKind::Scroll},
        // focus
        ActionCase{"focus_window", focus_action, R"({"window":"123"})", {move(500, 212), click()}, ""},
        ActionCase{"focus_small_window", focus_action, R"({"window":"77"})", {move(320, 52), click()}, ""},
        ActionCase{"focus_number", focus_action, R"({"window":123})", {}, "No such window"},
        ActionCase{"focus_leading_zero", focus_action, R"({"window":"0123"})", {}, "No such window"},
        ActionCase{"focus_lookup_before_driver", focus_action, R"({"window":"9"})", {}, "No such window", {}, {}, true},
        // keys
        ActionCase{"keys_chord", keys_action, R"({"keys":"cmd+shift+t"})", {down(CMD), down(SHIFT), tap(U't'), up(SHIFT), up(CMD)}, ""},
        ActionCase{"keys_blanks", keys_action, R"({"keys":"  Ctrl + C "})", {down(CTRL), tap(U'c'), up(CTRL)}, ""},
        ActionCase{"keys_single", keys_action, R"({"keys":"pagedown"})", {tap(NamedKey::PageDown)}, ""},
        ActionCase{"keys_letters", keys_action, R"({"keys":"a+b"})", {down(U'a'), tap(U'b'), up(U'a')}, ""},
        // A refused chord presses nothing, whichever part is unknown.
        ActionCase{"keys_unknown_last", keys_action, R"({"keys":"ctrl+foo"})", {}, "Unknown key foo"},
        ActionCase{"keys_unknown_after_cmd", keys_action, R"({"keys":"cmd+bogus"})", {}, "Unknown key bogus"},
        ActionCase{"keys_unknown_after_two", keys_action, R"({"keys":"alt+shift+NoSuchKey"})", {}, "Unknown key nosuchkey"},
        ActionCase{"keys_unknown_middle", keys_action, R"({"keys":"ctrl+foo+a"})", {}, "Unknown key foo"},
        ActionCase{"keys_empty_last", keys_action, R"({"keys":"shift+"})", {}, "Unknown key "},
        ActionCase{"keys_unknown_first", keys_action, R"({"keys":"foo+a"})", {}, "Unknown key foo"},
        ActionCase{"keys_ctrl_plus_plus", keys_action, R"({"keys":"ctrl++"})", {}, "Unknown key "},
        ActionCase{"keys_plus", keys_action, R"({"keys":"+"})", {}, "Unknown key "},
        ActionCase{"keys_empty", keys_action, R"({"keys":""})", {}, "Empty chord"},
        ActionCase{"keys_blank", keys_action, R"({"keys":" \t "})", {}, "Empty chord"},
        ActionCase{"keys_none", keys_action, R"({})", {}, "Empty chord"},
        ActionCase{"keys_empty_before_driver", keys_action, R"({"keys":""})", {}, "Empty chord", {}, {}, true},
        ActionCase{"keys_driver_before_name", keys_action, R"({"keys":"foo"})", {}, NO_DRIVER, {}, {}, true},
        ActionCase{"keys_click_fails_releases", keys_action, R"({"keys":"ctrl+shift+x"})", {down(CTRL), down(SHIFT), up(SHIFT), up(CTRL)},
                   "simulating input failed: (failed creating event to press the key)", {}, EventKind::KeyClick}),
    [](const auto& info) { return info.param.name; });

// A key that the device cannot press (no key produces a control character) is found
// before the first press, as an unknown name is.
TEST_F(DesktopTest, KeysTheDeviceCannotPressPressNothing) {
  d->unpressable = {InputKey(U'\x01')};
  for (const char* chord : {"cmd+\x01", "alt+shift+\x01", "\x01+a", "\x01"}) {
    auto r = actions::keys_action(Json{{"keys", chord}});
    ASSERT_FALSE(r) << chord;
    EXPECT_EQ(r.error().message, "simulating input failed: (failed creating event to press the key)") << chord;
    EXPECT_EQ(d->events(), std::vector<InputEvent>{}) << chord;
  }
  EXPECT_EQ(d->devices_alive(), 0);
}

TEST_F(DesktopTest, KeysPressFailureReleasesHeldKeys) {
  // The second key down fails: the first is let go by the driver's release.
  d->failing_event = EventKind::KeyDown;
  d->failing_event_nth = 2;
  auto r = actions::keys_action(J(R"({"keys":"ctrl+shift+x"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "simulating input failed: (failed creating event to press the key)");
  EXPECT_EQ(plain(d->events()), (std::vector<InputEvent>{down(CTRL), up(CTRL)}));
  EXPECT_TRUE(d->keys_held().empty());
}

// A chord holds at most 16 keys; a longer one, however long, is refused before the
// driver is made and anything is pressed.
TEST_F(DesktopTest, KeysRefusesAChordOfMoreThanSixteenKeys) {
  auto chord = [](std::size_t parts) {
    std::string text = "a";
    for (std::size_t i = 1; i < parts; ++i) text += "+" + std::string(1, char('a' + i % 26));
    return Json{{"keys", text}};
  };
  auto r = actions::keys_action(chord(16));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(d->events().size(), 31u) << "15 down, one click, 15 up";
  EXPECT_TRUE(d->keys_held().empty());
  for (std::size_t parts : {17, 200000}) {
    SCOPED_TRACE(parts);
    d->events_.clear();
    d->device_fails = true;
    auto refused = actions::keys_action(chord(parts));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Too many keys in one chord (at most 16)");
    EXPECT_TRUE(d->events().empty());
  }
}

// The person moving the pointer between two presses of a chord stops it there: the
// keys held go up, the last key is not clicked.
TEST_F(DesktopTest, KeysStopsWhenThePersonMovesThePointer) {
  d->pointer_script = {{5, 5}, {5, 5}, {40, 40}};
  auto r = actions::keys_action(J(R"({"keys":"ctrl+shift+alt+x"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, actions::ACTIVE_TEXT);
  EXPECT_EQ(plain(d->events()), (std::vector<InputEvent>{down(CTRL), down(SHIFT), up(CTRL), up(SHIFT)}));
  EXPECT_TRUE(d->keys_held().empty());
}

TEST_F(DesktopTest, KeysReleaseFailureRetriedAtDriverRelease) {
  d->failing_event = EventKind::KeyUp;
  d->failing_event_nth = 1;
  auto r = actions::keys_action(J(R"({"keys":"ctrl+x"})"));
  ASSERT_TRUE(r) << r.error().message;  // release failures are ignored
  EXPECT_EQ(plain(d->events()), (std::vector<InputEvent>{down(CTRL), tap(U'x'), up(CTRL)}));
  EXPECT_TRUE(d->keys_held().empty());
}

TEST_F(DesktopTest, TypeWithTargetUsesTwoDrivers) {
  auto r = actions::type_action(J(R"({"target":{"point":[4,4]},"text":"hi"})"));
  ASSERT_TRUE(r);
  auto events = d->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].device, 1);
  EXPECT_EQ(events[1].device, 1);
  EXPECT_EQ(events[2].device, 2);
  EXPECT_EQ(d->devices_created(), 2);
}

TEST(TypeBatches, SplitAtCharactersAndJoinCrLf) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    std::size_t chars;
    V batches;
  } cases[] = {
      {"", 3, {}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"a\r\nb", 3, {"a\nb"}},          // one Return, not two
      {"a\rb\n", 8, {"a\rb\n"}},       // a lone carriage return stays (it is Return too)
      {"\r\n\r\n", 1, {"\n", "\n"}},
      {"h\u00e9\u4e16\U0001F600x", 2, {"h\u00e9", "\u4e16\U0001F600", "x"}},  // never inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(actions::type_batches(c.text, c.chars), c.batches) << c.text;
}

TEST_F(DesktopTest, LongTextIsTypedInBursts) {
  std::string text(2 * actions::TYPE_BATCH_CHARS + 2, 'q');
  auto r = actions::type_action(Json{{"text", text}});
  ASSERT_TRUE(r) << r.error().message;
  std::string b(actions::TYPE_BATCH_CHARS, 'q');
  EXPECT_EQ(plain(d->events()), (std::vector<InputEvent>{type(b), type(b), type("qq")}));
}

// The person moving the pointer, or pressing a key, while a long text is typed ends
// the typing before the next burst.
TEST_F(DesktopTest, ThePersonStopsALongType) {
  std::string text(3 * actions::TYPE_BATCH_CHARS, 'q');
  std::string b(actions::TYPE_BATCH_CHARS, 'q');
  d->pointer_script = {{0, 0}, {0, 0}, {7, 3}};
  auto r = actions::type_action(Json{{"text", text}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, actions::ACTIVE_TEXT);
  EXPECT_EQ(plain(d->events()), (std::vector<InputEvent>{type(b), type(b)}));

  d->events_.clear();
  d->pointer_script.clear();
  d->key_down = true;
  r = actions::type_action(Json{{"text", text}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(d->events().empty());
}

// A second click near the first waits out the double-click time, so that both stay
// single clicks; far away, with the other button or later, it does not.
TEST_F(DesktopTest, ClicksNeverMakeADoubleClick) {
  d->double_click = {.interval_ms = 500, .distance = 4};
  struct Case {
    const char* second;
    bool waits;
  } cases[] = {
      {R"({"target":{"point":[100,100]}})", true},
      {R"({"target":{"point":[103,98]}})", true},    // 3 and 2 points away (scale 1)
      {R"({"target":{"point":[110,100]}})", false},  // 10 points away
      {R"({"target":{"point":[100,100]},"button":"right"})", false},
  };
  for (const Case& c : cases) {
    actions::forget_clicks();
    ASSERT_TRUE(actions::click_action(J(R"({"target":{"point":[100,100]}})")));
    d->sleeps_.clear();
    ASSERT_TRUE(actions::click_action(J(c.second)));
    auto sleeps = d->sleeps();
    ASSERT_GE(sleeps.size(), 1u) << c.second;
    EXPECT_EQ(sleeps[0], actions::CLICK_SETTLE_MS);
    if (c.waits) {
      ASSERT_EQ(sleeps.size(), 2u) << c.second;
      // The fake sleeps take no time: nearly the whole interval is left.
      EXPECT_GT(sleeps[1], 400u);
      EXPECT_LE(sleeps[1], 500 + actions::DOUBLE_CLICK_MARGIN_MS);
    } else {
      EXPECT_EQ(sleeps.size(), 1u) << c.second;
    }
  }
}

TEST_F(DesktopTest, FocusWindowGoneAfterListing) {
  auto w = fake::FakeDesktop::window(123, "Doc", "Editor", {0, 0, 400, 300});
  d->window_script = {std::vector<platform::WindowInfo>{w}, std::vector<platform::WindowInfo>{}};
  auto r = actions::focus_action(J(R"({"window":"123"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Window not found");
  EXPECT_TRUE(d->events().empty());
}

TEST_F(DesktopTest, FocusBoundsUnreadable) {
  auto w = fake::FakeDesktop::window(5, "Doc", "Editor", {0, 0, 400, 300});
  w.erase(std::string(platform::WINDOW_BOUNDS));
  d->windows = std::vector<platform::WindowInfo>{w};
  auto r = actions::focus_action(J(R"({"window":"5"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get CFDictionary kCGWindowBounds value failed");
}

}  // namespace
}  // namespace mc::testing
