// The X11 backend's pure rules: keysyms, the keymap lookups, the typing plan through
// spare keycodes, UTF-8 decoding, the desktop scale and the main monitor; and where
// the accessibility side places a window's extents on the screen.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/atspi/atspi_backend.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/xsettings.hpp"

namespace x11 = mc::platform::x11;
using x11::KeyStroke;
using x11::KeyTable;

namespace {

// A small US-like mapping: keycode 10 = 1 !, 38 = a A, 39 = s S, 50 = Shift_L,
// 65 = space, 36 = Return, 87 = KP_End KP_1 (a keypad key), 90 = eacute (second
// column only), 91 and 92 empty (spare).
KeyTable small_table() {
  KeyTable t;
  t.min_keycode = 8;
  t.per_keycode = 2;
  t.syms.assign(static_cast<std::size_t>(92 - 8 + 1) * 2, NoSymbol);
  auto set = [&](int code, unsigned long a, unsigned long b) {
    t.syms[(code - 8) * 2] = a;
    t.syms[(code - 8) * 2 + 1] = b;
  };
  for (int code = 8; code <= 92; ++code) set(code, XK_F20, NoSymbol);  // occupied filler
  set(10, XK_1, XK_exclam);
  set(38, XK_a, XK_A);
  set(39, XK_s, XK_S);
  set(50, XK_Shift_L, NoSymbol);
  set(65, XK_space, NoSymbol);
  set(36, XK_Return, NoSymbol);
  set(87, XK_KP_End, XK_KP_1);
  set(90, NoSymbol, XK_eacute);
  set(91, NoSymbol, NoSymbol);
  set(92, NoSymbol, NoSymbol);
  return t;
}

TEST(KeymapTest, CharactersFindTheirKeyAndShift) {
  KeyTable t = small_table();
  struct Case {
    char32_t c;
    std::optional<KeyStroke> want;
  } cases[] = {
      {U'a', KeyStroke{38, false}}, {U'A', KeyStroke{38, true}},  {U'!', KeyStroke{10, true}},
      {U'1', KeyStroke{10, false}},  // the main row, not the keypad's KP_1
      {U' ', KeyStroke{65, false}}, {U'\n', KeyStroke{36, false}},
      {U'\u00e9', KeyStroke{90, true}},  // only in the Shift column
      {U'z', std::nullopt},             {U'\u4e16', std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(t.find_char(c.c), c.want) << static_cast<std::uint32_t>(c.c);
  EXPECT_EQ(t.spare_keycodes(), (std::vector<int>{92, 91}));
}

TEST(KeymapTest, KeysymsOfCharacters) {
  EXPECT_EQ(x11::char_keysym(U'a'), static_cast<unsigned long>(XK_a));
  EXPECT_EQ(x11::char_keysym(U'\r'), static_cast<unsigned long>(XK_Return));
  EXPECT_EQ(x11::char_keysym(U'\t'), static_cast<unsigned long>(XK_Tab));
  EXPECT_EQ(x11::char_keysym(U'\u00fc'), static_cast<unsigned long>(XK_udiaeresis));
  EXPECT_EQ(x11::char_keysym(U'\u4e16'), 0x1004e16ul);
  EXPECT_EQ(x11::char_keysym(U'\x01'), static_cast<unsigned long>(NoSymbol));
  EXPECT_EQ(x11::char_keysym(U'\x7f'), static_cast<unsigned long>(NoSymbol));
  EXPECT_EQ(x11::named_keysym(mc::platform::NamedKey::PageUp), static_cast<unsigned long>(XK_Prior));
  EXPECT_EQ(x11::named_keysym(mc::platform::NamedKey::Command), static_cast<unsigned long>(XK_Super_L));
}

// Characters the mapping lacks share one keymap change per batch: each distinct
// keysym gets its own spare keycode, repeats reuse it, and a new batch starts only
// when the spare keycodes run out.
TEST(KeymapTest, TypingPlanRemapsMissingCharactersTogether) {
  KeyTable t = small_table();
  std::vector<int> spares{92, 91};

  auto plan = x11::plan_typing(U"aZzZ", t, spares);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].remap, (std::vector<std::pair<int, unsigned long>>{{92, XK_Z}, {91, XK_z}}));
  EXPECT_EQ((*plan)[0].strokes,
            (std::vector<KeyStroke>{{38, false}, {92, false}, {91, false}, {92, false}}));

  // Three distinct missing characters with two spares: two batches, in text order.
  plan = x11::plan_typing(U"xyxza", t, spares);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].remap, (std::vector<std::pair<int, unsigned long>>{{92, XK_x}, {91, XK_y}}));
  EXPECT_EQ((*plan)[0].strokes, (std::vector<KeyStroke>{{92, false}, {91, false}, {92, false}}));
  EXPECT_EQ((*plan)[1].remap, (std::vector<std::pair<int, unsigned long>>{{92, XK_z}}));
  EXPECT_EQ((*plan)[1].strokes, (std::vector<KeyStroke>{{92, false}, {38, false}}));

  // Control characters are left out; a text the layout covers needs no remap.
  plan = x11::plan_typing(U"A\x01 !", t, spares);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_TRUE((*plan)[0].remap.empty());
  EXPECT_EQ((*plan)[0].strokes, (std::vector<KeyStroke>{{38, true}, {65, false}, {10, true}}));

  // No spare keycode for a missing character: the text cannot be typed.
  EXPECT_FALSE(x11::plan_typing(U"az", t, {}));
  EXPECT_TRUE(x11::plan_typing(U"as", t, {}));
}

TEST(DisplayRulesTest, ScaleFromTheEnvironment) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {{nullptr, 1.0}, {"", 1.0}, {"2", 2.0}, {"1", 1.0},  {"0", 1.0},
               {"-2", 1.0},    {"1.5", 1.0}, {"2x", 1.0}, {"99", 1.0}};
  for (const Case& c : cases) EXPECT_EQ(x11::scale_from_environment(c.value), c.want) << (c.value ? c.value : "null");
}

// The window at (133, 377), its frame (decorations included) at (132, 352).
TEST(DisplayRulesTest, WindowExtentsArePlacedOnTheScreen) {
  namespace atspi = mc::platform::atspi;
  using mc::platform::Rect;
  struct Case {
    const char* what;
    std::vector<std::int32_t> window;  // the window's own extents
    Rect frame;
    std::optional<Rect> client;
    double unit, origin_x, origin_y;
  } cases[] = {
      {"on the screen (GTK 3: its frame)", {132, 352, 502, 325}, {132, 352, 502, 325}, Rect{133, 377, 500, 300}, 1, 0, 0},
      {"relative to itself (GTK 4)", {0, 0, 500, 300}, {132, 352, 502, 325}, Rect{133, 377, 500, 300}, 1, 133, 377},
      {"relative to itself, logical units", {0, 0, 250, 150}, {132, 352, 502, 325}, Rect{133, 377, 500, 300}, 2, 133,
       377},
      {"a frame at the screen's corner reported as such", {0, 0, 502, 325}, {0, 0, 502, 325}, Rect{1, 25, 500, 300}, 1,
       0, 0},
      {"the window's own area unknown", {0, 0, 500, 300}, {132, 352, 502, 325}, std::nullopt, 1, 0, 0},
      {"no extents", {}, {132, 352, 502, 325}, Rect{133, 377, 500, 300}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    atspi::ExtentsPlacement p = atspi::extents_placement(c.window, c.frame, c.client);
    EXPECT_EQ(p.unit, c.unit) << c.what;
    EXPECT_EQ(p.origin_x, c.origin_x) << c.what;
    EXPECT_EQ(p.origin_y, c.origin_y) << c.what;
  }
  // A button at (17, 71) of a GTK 4 window, on a screen whose main monitor starts at
  // (100, 0) and is scaled by 2.
  Rect r = atspi::extents_in_points({17, 71, 466, 24}, {1, 133, 377}, {100, 0, 2});
  EXPECT_EQ(r, (Rect{25, 224, 233, 12}));
}

TEST(DisplayRulesTest, MainMonitorIsThePrimaryElseTheFirst) {
  using x11::Monitor;
  std::vector<Monitor> two{{7, false, 0, 0, 1280, 1024}, {9, true, 1280, 0, 1920, 1080}};
  EXPECT_EQ(x11::pick_main(two)->id, 9u);
  two[1].primary = false;
  EXPECT_EQ(x11::pick_main(two)->id, 7u);
  EXPECT_FALSE(x11::pick_main({}));

  mc::platform::CoordinateFrame f{1280, 0, 2.0};
  EXPECT_EQ(f.to_points_x(1280), 0.0);
  EXPECT_EQ(f.to_points_x(0), -640.0);
  EXPECT_EQ(f.to_root_x(-640), 0.0);
  EXPECT_EQ(f.to_points_y(200), 100.0);
}

}  // namespace

namespace {

// One XSETTINGS list as a settings manager writes it: an integer, a text and a colour.
std::vector<unsigned char> xsettings_bytes(bool msb, bool cut = false) {
  std::vector<unsigned char> b;
  auto n = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) {
      int shift = msb ? 8 * (size - 1 - i) : 8 * i;
      b.push_back(static_cast<unsigned char>(v >> shift));
    }
  };
  auto name = [&](const std::string& s) {
    n(static_cast<std::uint32_t>(s.size()), 2);
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
  };
  b.push_back(msb ? 1 : 0);
  b.insert(b.end(), 3, 0);
  n(7, 4);  // serial
  n(3, 4);  // settings
  b.push_back(0), b.push_back(0), name("Net/DoubleClickTime"), n(0, 4), n(250, 4);
  b.push_back(1), b.push_back(0), name("Net/ThemeName"), n(0, 4), n(5, 4);
  b.insert(b.end(), {'A', 'd', 'w', 'a', 'i'});
  while (b.size() % 4) b.push_back(0);
  b.push_back(2), b.push_back(0), name("Gtk/Color"), n(0, 4), n(1, 2), n(2, 2), n(3, 2), n(4, 2);
  if (cut) b.resize(b.size() - 3);
  return b;
}

}  // namespace

TEST(XSettings, ParsesBothByteOrdersAndStopsAtACutList) {
  for (bool msb : {false, true}) {
    auto s = x11::parse_xsettings(xsettings_bytes(msb));
    ASSERT_EQ(s.size(), 3u) << msb;
    EXPECT_EQ(std::get<std::int32_t>(s["Net/DoubleClickTime"]), 250);
    EXPECT_EQ(std::get<std::string>(s["Net/ThemeName"]), "Adwai");
    EXPECT_EQ(std::get<x11::XColor16>(s["Gtk/Color"]), (x11::XColor16{1, 3, 2, 4}));  // red, green, blue, alpha
    auto cut = x11::parse_xsettings(xsettings_bytes(msb, true));
    EXPECT_EQ(cut.size(), 2u) << "the settings before the cut";
  }
  EXPECT_TRUE(x11::parse_xsettings({}).empty());
  EXPECT_TRUE(x11::parse_xsettings({0, 0, 0}).empty());
}
