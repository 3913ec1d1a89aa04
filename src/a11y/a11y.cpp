#include "a11y/a11y.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include "screen/screen.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"

namespace mc::a11y {

namespace {

constexpr const char* INTERESTING_ROLES[] = {
    "edit",   "text",      "link",      "entry",     "button",    "checkbox",
    "axbutton", "check box", "combo box", "menu item", "push button", "axtextfield"};

std::mutex g_elements_mutex;
std::vector<ElementRect> g_elements;

}  // namespace

void replace_elements(std::vector<ElementRect> rects) {
  std::lock_guard lock(g_elements_mutex);
  g_elements.swap(rects);
}

std::optional<ElementRect> element(std::uint64_t number) {
  std::lock_guard lock(g_elements_mutex);
  if (number == 0 || number > g_elements.size()) return std::nullopt;
  return g_elements[number - 1];
}

std::vector<ElementRect> elements_copy() {
  std::lock_guard lock(g_elements_mutex);
  return g_elements;
}

std::string_view strip_ref_prefix(std::string_view ref) {
  std::size_t i = 0;
  while (i < ref.size() && ref[i] == 'e') ++i;
  return ref.substr(i);
}

Result<std::uint64_t> parse_ref(std::string_view ref) {
  std::string_view rest = strip_ref_prefix(ref);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t n = 0;
  bool digits = !rest.empty();
  for (char c : rest)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc() && end == rest.data() + rest.size()) return n;
  }
  return fail("Bad ref " + std::string(ref));
}

Result<AxTree> capture_focused_window() {
  auto desk = platform::desktop();
  auto& ax = *desk->accessibility;
  if (!ax.is_trusted()) return fail(AX_PERMISSION_TEXT);
  platform::AxElementRef system = ax.system_wide();
  platform::AxElementRef app;
  if (system) {
    platform::AxValue v = system->copy_attribute(platform::AX_FOCUSED_APPLICATION);
    if (auto* e = std::get_if<platform::AxElementRef>(&v)) app = *e;
  }
  if (!app) return fail("No focused app");
  platform::AxElementRef window;
  {
    platform::AxValue v = app->copy_attribute(platform::AX_FOCUSED_WINDOW);
    if (auto* e = std::get_if<platform::AxElementRef>(&v)) window = *e;
  }
  if (!window) return fail("No focused window");

  AxTree tree;
  std::vector<platform::AxRawNode> raw = ax.walk(window, MAX_NODES, MAX_DEPTH);
  tree.nodes.reserve(raw.size());
  for (platform::AxRawNode& r : raw) {
    AxNode n;
    n.role = valid_utf8(r.role);
    n.name = valid_utf8(!r.title.empty() ? r.title : r.description);
    n.value = valid_utf8(r.value);
    n.depth = r.depth;
    n.x = r.x;
    n.y = r.y;
    n.width = r.width;
    n.height = r.height;
    tree.nodes.push_back(std::move(n));
  }
  tree.window = valid_utf8(platform::ax_text(*window, platform::AX_TITLE));
  return tree;
}

bool is_interesting(const AxNode& node) {
  if (!mc::trim_white(node.name).empty()) return true;
  if (!mc::trim_white(node.value).empty()) return true;
  for (const char* role : INTERESTING_ROLES)
    if (mc::lowercases_to(node.role, role)) return true;
  return false;
}

namespace {

struct Placement {
  double origin_x = 0, origin_y = 0, scale = 1.0;
};

// The main display's origin and scale; (0, 0) and 1.0 when no display can be read.
Placement main_placement() {
  Placement p;
  auto display = screen::main_display();
  if (!display) return p;
  platform::Rect r = platform::desktop()->displays->bounds(*display);
  p.origin_x = mc::to_i32(r.x);
  p.origin_y = mc::to_i32(r.y);
  p.scale = screen::display_scale_factor(*display);
  return p;
}

Json box_value(double v) {
  double r = std::round(v);
  return std::isfinite(r) ? Json(r) : Json(nullptr);
}

}  // namespace

Result<Json> ax_snapshot() {
  auto tree = capture_focused_window();
  if (!tree) return tree.error();
  // The display is read once for the whole snapshot: the boxes of one snapshot share
  // one origin and scale.
  Placement place = main_placement();
  std::vector<ElementRect> rects;
  Json elements = Json::array();
  std::uint64_t n = 0;
  for (const AxNode& node : tree->nodes) {
    if (!is_interesting(node)) continue;
    ++n;
    ElementRect rect{(node.x - place.origin_x) * place.scale, (node.y - place.origin_y) * place.scale,
                     node.width * place.scale, node.height * place.scale};
    rects.push_back(rect);
    Json e = Json::object();
    e["box"] = Json::array({box_value(rect.x), box_value(rect.y), box_value(rect.width),
                            box_value(rect.height)});
    e["depth"] = node.depth;
    e["name"] = node.name;
    e["ref"] = "e" + std::to_string(n);
    e["role"] = node.role;
    if (!node.value.empty()) e["value"] = std::string(mc::first_chars(node.value, VALUE_MAX_CHARS));
    elements.push_back(std::move(e));
  }
  replace_elements(std::move(rects));
  Json out = Json::object();
  out["elements"] = std::move(elements);
  out["note"] = AX_SNAPSHOT_NOTE;
  out["window"] = tree->window;
  return out;
}

Json snapshot_or_error(const Result<Json>& snapshot) {
  if (snapshot) return *snapshot;
  Json out = Json::object();
  out["error"] = snapshot.error().message;
  return out;
}

std::vector<std::string> read_lines(const std::vector<AxNode>& nodes) {
  std::vector<std::string> lines;
  for (const AxNode& node : nodes) {
    if (!is_interesting(node)) continue;
    std::string line = (node.value.empty() || node.value == node.name)
                           ? node.name
                           : node.name + ": " + node.value;
    if (mc::trim_white(line).empty()) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<Json> read_text(const Json& target) {
  auto tree = capture_focused_window();
  if (!tree) return tree.error();
  std::vector<std::string> lines = read_lines(tree->nodes);
  if (auto ref = get_text(target, "ref")) {
    auto n = parse_ref(*ref);
    if (!n) return n.error();
    if (*n == 0 || *n > lines.size()) return fail("No element " + *ref);
    Json out = Json::object();
    out["text"] = lines[*n - 1];
    return out;
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  Json out = Json::object();
  out["text"] = std::move(text);
  out["window"] = tree->window;
  return out;
}

}  // namespace mc::a11y
