// The walk, interesting nodes, boxes, the element table and the reading.
#include <gtest/gtest.h>

#include "a11y/a11y.hpp"
#include "support/fake_desktop_fixture.hpp"

namespace mc::testing {
namespace {

using a11y::AxNode;
using fake::FakeElement;
using fake::make_element;

Json J(const char* text) { return Json::parse(text); }

std::shared_ptr<FakeElement> window_with(std::vector<std::shared_ptr<FakeElement>> children,
                                         std::string title = "Window") {
  auto w = make_element("frame", std::move(title));
  for (auto& c : children) w->add(c);
  return w;
}

// --- the walk ----------------------------------------------------------------

TEST_F(DesktopTest, WalkStopsAtExactly400NodesInPreOrder) {
  auto w = window_with({});
  std::vector<std::shared_ptr<FakeElement>> all;
  for (int i = 0; i < 30; ++i) {
    auto group = make_element("panel", "g" + std::to_string(i));
    for (int k = 0; k < 20; ++k) {
      auto leaf = make_element("label", "l" + std::to_string(i) + "." + std::to_string(k));
      group->add(leaf);
      all.push_back(leaf);
    }
    w->add(group);
  }
  d->focus_window(w);
  auto tree = a11y::capture_focused_window();
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_EQ(tree->nodes.size(), 400u);
  EXPECT_EQ(tree->nodes[0].name, "Window");
  EXPECT_EQ(tree->nodes[1].name, "g0");
  EXPECT_EQ(tree->nodes[2].name, "l0.0");
  EXPECT_EQ(tree->nodes[22].name, "g1");
  // 1 + 19 * 21 = 400: the last node read is the last leaf of group 18.
  EXPECT_EQ(tree->nodes[399].name, "l18.19");
  EXPECT_EQ(all[19 * 20]->reads(), 0u) << "a node after the limit was read";
  EXPECT_EQ(tree->window, "Window");
}

TEST_F(DesktopTest, WalkDepthLimit) {
  auto w = window_with({});
  auto parent = w;
  for (int depth = 1; depth <= 32; ++depth) {
    auto child = make_element("panel", "d" + std::to_string(depth));
    parent->add(child);
    parent = child;
  }
  d->focus_window(w);
  auto tree = a11y::capture_focused_window();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->nodes.size(), 31u);  // depths 0 to 30
  EXPECT_EQ(tree->nodes.back().depth, 30u);
  EXPECT_EQ(tree->nodes.back().name, "d30");
}

TEST_F(DesktopTest, WalkSkipsMissingChildrenAndOddAttributes) {
  auto w = window_with({});
  w->add(nullptr);
  auto odd = std::make_shared<FakeElement>();
  odd->set("AXRole", platform::AxOther{});
  odd->set("AXTitle", platform::AxPoint{1, 2});
  odd->set("AXPosition", platform::AxSize{5, 5});  // wrong kind: 0, 0
  odd->set("AXSize", platform::AxSize{7, 8});
  odd->set("AXValue", std::string("v\xff"));
  w->add(odd);
  w->add(make_element("label", "after"));
  d->focus_window(w);
  auto tree = a11y::capture_focused_window();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->nodes.size(), 3u);
  const AxNode& n = tree->nodes[1];
  EXPECT_EQ(n.role, "");
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.value, "v\ufffd");
  EXPECT_EQ(n.x, 0);
  EXPECT_EQ(n.width, 7);
  EXPECT_EQ(tree->nodes[2].name, "after");
}

TEST_F(DesktopTest, CaptureErrors) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeDesktop&)> set;
    std::string error;
  } cases[] = {
      {"untrusted", [](fake::FakeDesktop& f) { f.ax_trusted = false; }, a11y::AX_PERMISSION_TEXT},
      {"no_app", [](fake::FakeDesktop& f) { f.focused_app.reset(); }, "No focused app"},
      {"no_window", [](fake::FakeDesktop& f) { f.focus_window(nullptr); }, "No focused window"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    d->ax_trusted = true;
    d->focus_window(window_with({}));
    c.set(*d);
    auto tree = a11y::capture_focused_window();
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, c.error);
    auto reading = a11y::read_text(Json(nullptr));
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().message, c.error);
  }
}

// --- names and interesting nodes ------------------------------------------------

TEST(Interesting, NamesAndRoles) {
  struct Case {
    const char* role;
    const char* title;
    const char* description;
    const char* value;
    const char* name;
    bool interesting;
  } cases[] = {
      {"AXGroup", "", "desc", "", "desc", true},
      {"AXGroup", "Title", "desc", "", "Title", true},
      {"AXGroup", " ", "desc", "", " ", false},
      {"AXButton", " ", "", "", " ", true},
      {"AXButton", "", "", "", "", true},
      {"AXGroup", "", "", "", "", false},
      {"AXGroup", "", "", "  ", "", false},
      {"AXGroup", "", "", "\u00a0\u3000", "", false},
      {"AXGroup", "", "", "x", "", true},
      {"AXTextField", "", "", "", "", true},
      {"push button", "", "", "", "", true},
      {"Check Box", "", "", "", "", true},
      {"checkbox", "", "", "", "", true},
      {"menu item", "", "", "", "", true},
      {"combo box", "", "", "", "", true},
      {"entry", "", "", "", "", true},
      {"CHEC\u212A BOX", "", "", "", "", true},  // Kelvin sign lower-cases to k
      {"label", "", "", "", "", false},
      {"push button ", "", "", "", "", false},
      {"menu", "", "", "", "", false},
  };
  for (auto& c : cases) {
    auto d = fake::FakeDesktop::create();
    platform::set_desktop(d->desktop());
    auto w = make_element("frame", "W");
    w->add(make_element(c.role, c.title, c.description, c.value));
    d->focus_window(w);
    auto tree = a11y::capture_focused_window();
    ASSERT_TRUE(tree);
    const AxNode& n = tree->nodes[1];
    EXPECT_EQ(n.name, c.name) << c.role << "/" << c.title;
    EXPECT_EQ(a11y::is_interesting(n), c.interesting) << c.role << "/" << c.title << "/" << c.value;
  }
  platform::set_desktop(nullptr);
}

// --- the snapshot -------------------------------------------------------------

TEST_F(DesktopTest, SnapshotBoxesAtScale2) {
  scale(2);
  auto w = window_with({make_element("AXGroup"),  // not interesting: gets no number
                        make_element("AXButton", "", "", "", {100, 50, 30.25, 20}),
                        make_element("AXGroup", "", "", "", {1, 1, 1, 1}),
                        make_element("text", "Hi", "", "Hi", {-10.25, 0.75, 1.25, 2.25})});
  d->focus_window(w);
  auto snap = a11y::ax_snapshot();
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ((*snap)["note"], "Target an element with {ref:\"e3\"} in click/type/scroll.");
  EXPECT_EQ((*snap)["window"], "Window");
  const Json& els = (*snap)["elements"];
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(els[1], J(R"({"box":[200.0,100.0,61.0,40.0],"depth":1,"name":"","ref":"e2","role":"AXButton"})"));
  for (const Json& v : els[1]["box"]) EXPECT_TRUE(v.is_number_float());
  // Halves round away from zero: -20.5 -> -21, 1.5 -> 2, 2.5 -> 3, 4.5 -> 5.
  EXPECT_EQ(els[2], J(R"({"box":[-21.0,2.0,3.0,5.0],"depth":1,"name":"Hi","ref":"e3","role":"text","value":"Hi"})"));
  auto table = a11y::elements_copy();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], (a11y::ElementRect{200, 100, 60.5, 40}));
}

TEST_F(DesktopTest, SnapshotOriginAndNonFiniteScale) {
  // The main display is not at the origin: boxes are counted from its corner.
  d->displays[0].bounds = {100.9, -50, 1440, 900};
  d->focus_window(window_with({make_element("button", "b", "", "", {150, 0, 10, 10})}));
  auto snap = a11y::ax_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["elements"][1]["box"], J("[50.0,50.0,10.0,10.0]"));
  // A display 0 points wide: the scale is infinite and the boxes are null.
  d->displays[0].bounds = {0, 0, 0, 900};
  snap = a11y::ax_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["elements"][1]["box"], J("[null,null,null,null]"));
}

TEST_F(DesktopTest, SnapshotValueCut) {
  std::string value;
  for (int i = 0; i < 600; ++i) value += "\xc3\xa9";  // 600 two-byte characters
  d->focus_window(window_with({make_element("entry", "", "", value)}));
  auto snap = a11y::ax_snapshot();
  ASSERT_TRUE(snap);
  std::string cut = (*snap)["elements"][1]["value"];
  EXPECT_EQ(cut, value.substr(0, 1000));
  auto reading = a11y::read_text(Json(nullptr));
  ASSERT_TRUE(reading);
  EXPECT_EQ((*reading)["text"], "Window\n: " + value);
}

TEST_F(DesktopTest, FailedSnapshotKeepsTable) {
  a11y::replace_elements({{1, 2, 3, 4}});
  d->focus_window(nullptr);
  EXPECT_FALSE(a11y::ax_snapshot());
  EXPECT_EQ(a11y::elements_copy(), (std::vector<a11y::ElementRect>{{1, 2, 3, 4}}));
  // A snapshot with nothing interesting empties it.
  auto w = make_element("AXGroup");
  d->focus_window(w);
  ASSERT_TRUE(a11y::ax_snapshot());
  EXPECT_TRUE(a11y::elements_copy().empty());
}

TEST_F(DesktopTest, SnapshotOrError) {
  EXPECT_EQ(a11y::snapshot_or_error(mc::Failure{"No focused window"}), J(R"({"error":"No focused window"})"));
  EXPECT_EQ(a11y::snapshot_or_error(Json::object({{"window", "W"}})), J(R"({"window":"W"})"));
}

// --- the reading ----------------------------------------------------------------

TEST_F(DesktopTest, ReadingLinesAndRefs) {
  d->focus_window(window_with({
      make_element("AXButton"),                 // interesting by role only: no line
      make_element("label", "Same", "", "Same"),  // value equal to name
      make_element("entry", "", "", "typed"),   // empty name
      make_element("label", "Name", "", "Val"),
      make_element("label", " ", "", ""),       // blank: not interesting
  }));
  struct Case {
    const char* target;
    std::string result;  // JSON, or the error text when it starts with '!'
  } cases[] = {
      {"null", R"({"text":"Window\nSame\n: typed\nName: Val","window":"Window"})"},
      {R"({"ref":2})", R"({"text":"Window\nSame\n: typed\nName: Val","window":"Window"})"},
      {R"({"point":[1,2]})", R"({"text":"Window\nSame\n: typed\nName: Val","window":"Window"})"},
      {R"({"ref":"e2"})", R"({"text":"Same"})"},
      {R"({"ref":"2"})", R"({"text":"Same"})"},
      {R"({"ref":"ee2"})", R"({"text":"Same"})"},
      {R"({"ref":"e4"})", R"({"text":"Name: Val"})"},
      {R"({"ref":"E2"})", "!Bad ref E2"},
      {R"({"ref":"e0"})", "!No element e0"},
      {R"({"ref":"e5"})", "!No element e5"},
  };
  for (auto& c : cases) {
    auto r = a11y::read_text(J(c.target));
    if (c.result[0] == '!') {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().message, c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << c.target << r.error().message;
      EXPECT_EQ(*r, J(c.result.c_str())) << c.target;
    }
  }
  // A reading never touches the element table.
  EXPECT_TRUE(a11y::elements_copy().empty());
}

TEST_F(DesktopTest, ReadingOfEmptyWindow) {
  d->focus_window(make_element("AXGroup"));
  auto r = a11y::read_text(Json(nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, J(R"({"text":"","window":""})"));
}

}  // namespace
}  // namespace mc::testing
