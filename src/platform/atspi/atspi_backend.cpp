#include "platform/atspi/atspi_backend.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace mc::platform::atspi {
namespace {

constexpr int CALL_TIMEOUT_MS = 3000;
// The focus look-up asks the front window's application first; the other
// applications are asked only when that finds nothing, with a shorter wait each, so
// an application that hangs costs at most a bounded time and only then.
constexpr int FRONT_APP_TIMEOUT_MS = 1000;
constexpr int SCAN_TIMEOUT_MS = 400;
// How long a walk waits for parts of a tree the application is still building.
constexpr int BUILD_WAIT_MS = 2000;
constexpr int BUILD_RETRY_MS = 150;
constexpr std::size_t MAX_EMPTY_DOCUMENTS = 256;

constexpr const char* REGISTRY = "org.a11y.atspi.Registry";
constexpr const char* ROOT_PATH = "/org/a11y/atspi/accessible/root";
constexpr const char* ACCESSIBLE = "org.a11y.atspi.Accessible";
constexpr const char* COMPONENT = "org.a11y.atspi.Component";
constexpr const char* TEXT = "org.a11y.atspi.Text";
constexpr const char* VALUE = "org.a11y.atspi.Value";

constexpr std::uint32_t SCREEN_COORDS = 0;  // ATSPI_COORD_TYPE_SCREEN

bool has_state(const std::vector<std::uint32_t>& states, unsigned bit) {
  std::size_t word = bit / 32;
  return word < states.size() && (states[word] >> (bit % 32)) & 1u;
}

bool is_document(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
      return true;
    default:
      return false;
  }
}

bool is_menu(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

bool has_interface(const std::vector<std::string>& ifaces, std::string_view name) {
  return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
}

Message property_get(const Ref& r, const char* iface, const char* prop) {
  Message m = method_call(r.bus, r.path, DBUS_INTERFACE_PROPERTIES, "Get");
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  return m;
}

Message get_extents(const Ref& r) {
  Message m = method_call(r.bus, r.path, COMPONENT, "GetExtents");
  dbus_uint32_t coords = SCREEN_COORDS;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &coords, DBUS_TYPE_INVALID);
  return m;
}

Message get_text(const Ref& r) {
  Message m = method_call(r.bus, r.path, TEXT, "GetText");
  dbus_int32_t start = 0, end = -1;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
  return m;
}

// Hypertext containers (browsers' panels, documents, paragraphs with links) hold one
// U+FFFC in their text for each embedded child; the children are nodes of their own,
// so the stand-ins are no part of the value.
std::string without_embedded_objects(std::string text) {
  static constexpr std::string_view OBJECT = "\xEF\xBF\xBC";
  std::size_t at = text.find(OBJECT);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(OBJECT, from)) {
    out.append(text, from, at - from);
    from = at + OBJECT.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string number_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

// What one element of a walk needs, filled in stages.
struct WalkNode {
  Ref ref;
  std::uint64_t depth = 0;
  std::optional<std::uint32_t> role;
  std::string name;
  std::string description;
  std::vector<std::string> interfaces;
};

class NodeElement : public AxElement {
 public:
  NodeElement(std::weak_ptr<AtspiBackend> backend, Ref ref, std::shared_ptr<AtspiBackend::Window> window = nullptr)
      : backend_(std::move(backend)), ref_(std::move(ref)), window_(std::move(window)) {}
  AxValue copy_attribute(std::string_view name) override {
    auto b = backend_.lock();
    if (!b) return AxNone{};
    return b->read(ref_, name, window_);
  }
  const Ref& ref() const { return ref_; }
  // The window's frame on the display server, in root pixels, when it is known.
  std::optional<Rect> root_frame() const { return window_ ? window_->root_frame : std::nullopt; }
  std::optional<Rect> client_area() const { return window_ ? window_->client_area : std::nullopt; }

 protected:
  std::weak_ptr<AtspiBackend> backend_;
  Ref ref_;
  std::shared_ptr<AtspiBackend::Window> window_;
};

class AppElement final : public NodeElement {
 public:
  AppElement(std::weak_ptr<AtspiBackend> backend, AtspiBackend::Focus focus)
      : NodeElement(std::move(backend), focus.app), focus_(std::move(focus)) {}
  AxValue copy_attribute(std::string_view name) override {
    if (name == AX_FOCUSED_WINDOW) {
      if (!focus_.window) return AxNone{};
      auto window = std::make_shared<AtspiBackend::Window>();
      window->ref = *focus_.window;
      window->root_frame = focus_.root_frame;
      window->client_area = focus_.client_area;
      return AxElementRef(std::make_shared<NodeElement>(backend_, *focus_.window, std::move(window)));
    }
    return NodeElement::copy_attribute(name);
  }

 private:
  AtspiBackend::Focus focus_;
};

class SystemWideElement final : public AxElement {
 public:
  explicit SystemWideElement(std::weak_ptr<AtspiBackend> backend) : backend_(std::move(backend)) {}
  AxValue copy_attribute(std::string_view name) override {
    if (name != AX_FOCUSED_APPLICATION) return AxNone{};
    auto b = backend_.lock();
    if (!b) return AxNone{};
    auto focus = b->find_focus();
    if (!focus) return AxNone{};
    return AxElementRef(std::make_shared<AppElement>(backend_, std::move(*focus)));
  }

 private:
  std::weak_ptr<AtspiBackend> backend_;
};

}  // namespace

std::string role_name(std::uint32_t role) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int r = 0; r < ATSPI_ROLE_COUNT; ++r) {
      gchar* n = atspi_role_get_name(static_cast<AtspiRole>(r));
      v.emplace_back(n ? n : "");
      g_free(n);
    }
    return v;
  }();
  return role < names.size() ? names[role] : std::string();
}

double extents_unit(double extents_width, double extents_height, const Rect& root_frame) {
  if (!(extents_width > 0) || !(extents_height > 0) || !(root_frame.width > 0) || !(root_frame.height > 0)) return 1.0;
  double across = std::round(root_frame.width / extents_width);
  double down = std::round(root_frame.height / extents_height);
  if (across != down || across < 1 || across > 8) return 1.0;
  return across;
}

ExtentsPlacement extents_placement(const std::vector<std::int32_t>& window_extents, const Rect& root_frame,
                                   const std::optional<Rect>& client_area) {
  ExtentsPlacement p;
  if (window_extents.size() != 4) return p;
  p.unit = extents_unit(window_extents[2], window_extents[3], root_frame);
  if (!client_area || window_extents[0] != 0 || window_extents[1] != 0) return p;
  // The size tells a window that reports its own area from one that reports its
  // frame: within one unit, as the toolkit rounds its logical size.
  const bool own_area = std::abs(window_extents[2] * p.unit - client_area->width) <= p.unit &&
                        std::abs(window_extents[3] * p.unit - client_area->height) <= p.unit;
  if (own_area) {
    p.origin_x = client_area->x;
    p.origin_y = client_area->y;
  }
  return p;
}

Rect extents_in_points(const std::vector<std::int32_t>& e, const ExtentsPlacement& p, const CoordinateFrame& f) {
  if (e.size() != 4) return {};
  return Rect{(e[0] * p.unit + p.origin_x - f.origin_x) / f.scale, (e[1] * p.unit + p.origin_y - f.origin_y) / f.scale,
              e[2] * p.unit / f.scale, e[3] * p.unit / f.scale};
}

std::shared_ptr<AtspiBackend> AtspiBackend::create(Hooks hooks) {
  return std::shared_ptr<AtspiBackend>(new AtspiBackend(std::move(hooks)));
}

Result<std::shared_ptr<Bus>> AtspiBackend::reach_bus() {
  std::lock_guard lock(mutex_);
  if (bus_ && bus_->connected()) return bus_;
  bus_.reset();
  auto connected = Bus::connect();
  if (!connected) return connected.error();
  std::unique_ptr<Bus> fresh = std::move(connected.value());
  // Applications keep their object cache (org.a11y.atspi.Cache) only while some
  // client listens for events; registering one lets the walk read the tree in one
  // call. No match rule is added, so no event is delivered to this connection.
  const char* event = "object:children-changed";
  const char* app = "";
  Message reg = method_call(REGISTRY, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent");
  if (reg) {
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(reg.get(), &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &event);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app);
    fresh->call(std::move(reg), CALL_TIMEOUT_MS);
  }
  bus_ = std::shared_ptr<Bus>(std::move(fresh));
  return bus_;
}

std::shared_ptr<Bus> AtspiBackend::bus() {
  Result<std::shared_ptr<Bus>> reached = reach_bus();
  return reached ? reached.value() : nullptr;
}

Result<Done> AtspiBackend::probe() {
  if (Result<std::shared_ptr<Bus>> reached = reach_bus(); !reached) return reached.error();
  if (!is_trusted()) return fail("the accessibility registry does not answer");
  return done();
}

CoordinateFrame AtspiBackend::frame() const { return hooks_.frame ? hooks_.frame() : CoordinateFrame{}; }

bool AtspiBackend::is_trusted() {
  auto b = bus();
  if (!b) return false;
  Message ping = method_call(REGISTRY, ROOT_PATH, "org.freedesktop.DBus.Peer", "Ping");
  return b->call(std::move(ping), CALL_TIMEOUT_MS) != nullptr;
}

AxElementRef AtspiBackend::system_wide() { return std::make_shared<SystemWideElement>(weak_from_this()); }

std::optional<AtspiBackend::Focus> AtspiBackend::find_focus() {
  auto b = bus();
  if (!b) return std::nullopt;
  auto apps = read_refs(b->call(method_call(REGISTRY, ROOT_PATH, ACCESSIBLE, "GetChildren"), CALL_TIMEOUT_MS).get());
  if (!apps || apps->empty()) return std::nullopt;

  // Each application's pid, from the bus itself: no application is asked.
  std::vector<Message> pid_calls;
  for (const Ref& app : *apps) {
    Message pid = method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID");
    const char* name = app.bus.c_str();
    if (pid) dbus_message_append_args(pid.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    pid_calls.push_back(std::move(pid));
  }
  auto pid_replies = b->call_all(std::move(pid_calls), CALL_TIMEOUT_MS);
  std::vector<std::optional<std::uint32_t>> pids;
  for (const auto& r : pid_replies) pids.push_back(read_uint32(r.get()));

  // The top-level windows of the given applications that say they are active, in
  // application order: (application index, window).
  auto active_windows = [&](const std::vector<std::size_t>& which, int timeout_ms) {
    std::vector<Message> calls;
    for (std::size_t i : which) calls.push_back(method_call((*apps)[i].bus, (*apps)[i].path, ACCESSIBLE, "GetChildren"));
    auto replies = b->call_all(std::move(calls), timeout_ms);
    std::vector<std::pair<std::size_t, Ref>> windows;
    for (std::size_t k = 0; k < which.size(); ++k)
      if (auto kids = read_refs(replies[k].get()))
        for (Ref& w : *kids)
          if (!w.null()) windows.emplace_back(which[k], std::move(w));
    std::vector<Message> state_calls;
    for (const auto& [app, w] : windows) state_calls.push_back(method_call(w.bus, w.path, ACCESSIBLE, "GetState"));
    auto states = b->call_all(std::move(state_calls), timeout_ms);
    std::vector<std::pair<std::size_t, Ref>> active;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      auto st = read_uint32s(states[k].get());
      if (st && has_state(*st, ATSPI_STATE_ACTIVE)) active.push_back(std::move(windows[k]));
    }
    return active;
  };

  std::optional<std::int64_t> pid = hooks_.frontmost_pid ? hooks_.frontmost_pid() : std::nullopt;
  if (pid) {
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < apps->size(); ++i)
      if (pids[i] && static_cast<std::int64_t>(*pids[i]) == *pid) front.push_back(i);
    if (!front.empty()) {
      auto active = active_windows(front, FRONT_APP_TIMEOUT_MS);
      if (!active.empty()) {
        std::optional<Rect> root_frame = hooks_.front_window_rect ? hooks_.front_window_rect() : std::nullopt;
        std::optional<Rect> client = hooks_.front_window_client ? hooks_.front_window_client() : std::nullopt;
        return Focus{(*apps)[active.front().first], std::move(active.front().second), root_frame, client};
      }
      return Focus{(*apps)[front.front()], std::nullopt, std::nullopt, std::nullopt};
    }
  }
  // No pid, or the front window's application is not on the accessibility bus:
  // the first window that says it is active.
  std::vector<std::size_t> all(apps->size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto active = active_windows(all, SCAN_TIMEOUT_MS);
  if (active.empty()) return std::nullopt;
  return Focus{(*apps)[active.front().first], std::move(active.front().second), std::nullopt, std::nullopt};
}

AxValue AtspiBackend::read(const Ref& object, std::string_view attribute, const std::shared_ptr<Window>& window) {
  if (object.null()) return AxNone{};
  auto b = bus();
  if (!b) return AxNone{};
  if (attribute == AX_POSITION || attribute == AX_SIZE) {
    ExtentsPlacement place;
    if (window) {
      std::call_once(window->placed, [&] {
        if (!window->root_frame) return;
        if (auto w = read_extents(b->call(get_extents(window->ref), CALL_TIMEOUT_MS).get()))
          window->place = extents_placement(*w, *window->root_frame, window->client_area);
      });
      place = window->place;
    }
    auto e = read_extents(b->call(get_extents(object), CALL_TIMEOUT_MS).get());
    if (!e) return AxNone{};
    Rect r = extents_in_points(*e, place, frame());
    if (attribute == AX_POSITION) return AxPoint{r.x, r.y};
    return AxSize{r.width, r.height};
  }
  if (attribute == AX_TITLE || attribute == AX_DESCRIPTION) {
    auto s = read_string(
        b->call(property_get(object, ACCESSIBLE, attribute == AX_TITLE ? "Name" : "Description"), CALL_TIMEOUT_MS)
            .get());
    if (!s) return AxNone{};
    return *s;
  }
  if (attribute == AX_ROLE) {
    auto r = read_uint32(b->call(method_call(object.bus, object.path, ACCESSIBLE, "GetRole"), CALL_TIMEOUT_MS).get());
    if (!r) return AxNone{};
    std::string name = role_name(*r);
    if (name.empty() || *r == ATSPI_ROLE_EXTENDED) {
      if (auto s = read_string(
              b->call(method_call(object.bus, object.path, ACCESSIBLE, "GetRoleName"), CALL_TIMEOUT_MS).get()))
        name = *s;
    }
    return name;
  }
  if (attribute == AX_VALUE) {
    // Asked only of an object that offers it, as the walk does: GTK complains of
    // calls to interfaces an object lacks.
    auto ifaces = read_strings(
        b->call(method_call(object.bus, object.path, ACCESSIBLE, "GetInterfaces"), CALL_TIMEOUT_MS).get());
    if (!ifaces) return AxNone{};
    if (has_interface(*ifaces, TEXT)) {
      if (auto t = read_string(b->call(get_text(object), CALL_TIMEOUT_MS).get())) return without_embedded_objects(*t);
    } else if (has_interface(*ifaces, VALUE)) {
      if (auto v = read_variant_double(b->call(property_get(object, VALUE, "CurrentValue"), CALL_TIMEOUT_MS).get()))
        return number_text(*v);
    }
    return AxNone{};
  }
  if (attribute == AX_CHILDREN) {
    auto kids =
        read_refs(b->call(method_call(object.bus, object.path, ACCESSIBLE, "GetChildren"), CALL_TIMEOUT_MS).get());
    if (!kids) return AxNone{};
    std::vector<AxElementRef> out;
    for (Ref& k : *kids)
      out.push_back(k.null() ? nullptr : std::make_shared<NodeElement>(weak_from_this(), std::move(k), window));
    return out;
  }
  return AxNone{};
}

namespace {

// One walk of the tree below `root`. `incomplete` tells whether it met parts that the
// application had not built yet (a child list holding the null object); `documents`
// gets each web document walked, true when it has no children (yet).
std::vector<AxRawNode> walk_tree(const std::shared_ptr<Bus>& b, const Ref& root, const std::optional<Rect>& root_frame,
                                 const std::optional<Rect>& client_area, const CoordinateFrame& f, std::size_t max_nodes,
                                 std::uint64_t max_depth, bool& incomplete, std::map<Ref, bool>& documents) {
  incomplete = false;

  // The application's own cache: shape, names, roles, interfaces.
  std::map<Ref, CacheItem> cached;
  std::map<Ref, std::vector<Ref>> children;  // known child lists
  if (auto items = read_cache_items(
          b->call(method_call(root.bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems"), CALL_TIMEOUT_MS)
              .get())) {
    std::map<Ref, std::map<std::int32_t, Ref>> by_parent;
    for (CacheItem& item : *items) {
      by_parent[item.parent][item.index] = item.self;
      Ref self = item.self;
      cached.emplace(std::move(self), std::move(item));
    }
    for (const auto& [ref, item] : cached) {
      if (has_state(item.states, ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      auto it = by_parent.find(ref);
      std::size_t have = it == by_parent.end() ? 0 : it->second.size();
      if (item.child_count < 0 || have != static_cast<std::size_t>(item.child_count)) continue;
      std::vector<Ref> list;
      bool contiguous = true;
      if (it != by_parent.end()) {
        std::int32_t expect = 0;
        for (const auto& [index, child] : it->second) {
          if (index != expect++) contiguous = false;
          list.push_back(child);
        }
      }
      if (contiguous) children.emplace(ref, std::move(list));
    }
  }

  // States, for what the person sees: a node that is hidden (not "visible"; one
  // merely scrolled out of view still is), in a tree whose window says it is visible,
  // is not read, nor anything below it. Browsers keep hidden menus, popups and
  // buttons in their trees, which would otherwise spend the node limit before the
  // page is reached. A toolkit that never says "visible" is walked whole.
  std::map<Ref, std::vector<std::uint32_t>> states;
  std::map<Ref, std::uint32_t> roles;
  for (const auto& [ref, item] : cached) {
    states.emplace(ref, item.states);
    roles.emplace(ref, item.role);
  }
  if (!states.count(root))
    if (auto st = read_uint32s(b->call(method_call(root.bus, root.path, ACCESSIBLE, "GetState"), CALL_TIMEOUT_MS).get()))
      states.emplace(root, std::move(*st));
  const bool prune_hidden = states.count(root) && has_state(states[root], ATSPI_STATE_VISIBLE);
  // Not "showing" alone also marks rows scrolled out of view, which are kept: only a
  // document (a browser's background tab), a menu or menu item and what a menu holds
  // (a closed one) are left out for it, in a tree whose window says it is showing.
  const bool prune_unseen = prune_hidden && has_state(states[root], ATSPI_STATE_SHOWING);

  // The pre-order with the limits over what is known; nodes whose children or
  // states are unknown are fetched together, then the order is worked out again.
  std::vector<WalkNode> order;
  std::set<Ref> asked, state_asked;
  for (;;) {
    order.clear();
    std::vector<Ref> frontier, state_frontier;
    struct Item {
      Ref ref;
      std::uint64_t depth;
      bool in_menu = false;
    };
    std::vector<Item> stack{{root, 0}};
    while (!stack.empty() && order.size() < max_nodes) {
      Item cur = std::move(stack.back());
      stack.pop_back();
      if (cur.depth > max_depth) continue;
      bool state_unknown = false;
      if (prune_hidden && cur.depth > 0) {
        auto st = states.find(cur.ref);
        if (st != states.end() && !has_state(st->second, ATSPI_STATE_VISIBLE)) continue;
        if (prune_unseen && st != states.end() && !has_state(st->second, ATSPI_STATE_SHOWING)) {
          auto role = roles.find(cur.ref);
          if (cur.in_menu || (role != roles.end() && (is_document(role->second) || is_menu(role->second)))) continue;
        }
        // Unknown: asked for now; one that cannot be read counts as visible.
        if (st == states.end() && !state_asked.count(cur.ref)) {
          state_frontier.push_back(cur.ref);
          state_unknown = true;
        }
      }
      WalkNode n;
      n.ref = cur.ref;
      n.depth = cur.depth;
      order.push_back(std::move(n));
      if (state_unknown) continue;
      auto kids = children.find(cur.ref);
      if (kids == children.end()) {
        if (cur.depth < max_depth && order.size() < max_nodes && !asked.count(cur.ref))
          frontier.push_back(cur.ref);
        continue;
      }
      auto role = roles.find(cur.ref);
      bool menu = role != roles.end() && is_menu(role->second);
      for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it)
        if (!it->null()) stack.push_back({*it, cur.depth + 1, menu});
    }
    if (frontier.empty() && state_frontier.empty()) break;
    std::vector<Message> calls;
    for (const Ref& r : frontier) calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetChildren"));
    for (const Ref& r : state_frontier) {
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetState"));
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetRole"));
    }
    auto replies = b->call_all(std::move(calls), CALL_TIMEOUT_MS);
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      asked.insert(frontier[i]);
      auto kids = read_refs(replies[i].get());
      if (kids)
        for (const Ref& k : *kids)
          if (k.null()) incomplete = true;
      children[frontier[i]] = kids ? std::move(*kids) : std::vector<Ref>{};
    }
    for (std::size_t i = 0; i < state_frontier.size(); ++i) {
      state_asked.insert(state_frontier[i]);
      if (auto st = read_uint32s(replies[frontier.size() + 2 * i].get())) states[state_frontier[i]] = std::move(*st);
      if (auto role = read_uint32(replies[frontier.size() + 2 * i + 1].get())) roles[state_frontier[i]] = *role;
    }
  }

  // Role, name, description and interfaces of nodes the cache does not hold.
  std::vector<std::size_t> uncached;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = cached.find(order[i].ref);
    if (it == cached.end()) {
      uncached.push_back(i);
      continue;
    }
    order[i].role = it->second.role;
    order[i].name = it->second.name;
    order[i].description = it->second.description;
    order[i].interfaces = it->second.interfaces;
  }
  if (!uncached.empty()) {
    // One property per Get: Qt 5's adaptor reads a property name that GetAll does not
    // carry and crashes the application.
    std::vector<Message> calls;
    for (std::size_t i : uncached) {
      const Ref& r = order[i].ref;
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetRole"));
      calls.push_back(property_get(r, ACCESSIBLE, "Name"));
      calls.push_back(property_get(r, ACCESSIBLE, "Description"));
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetInterfaces"));
    }
    auto replies = b->call_all(std::move(calls), CALL_TIMEOUT_MS);
    for (std::size_t k = 0; k < uncached.size(); ++k) {
      WalkNode& n = order[uncached[k]];
      if (auto role = read_uint32(replies[4 * k].get())) n.role = *role;
      if (auto name = read_string(replies[4 * k + 1].get())) n.name = std::move(*name);
      if (auto description = read_string(replies[4 * k + 2].get())) n.description = std::move(*description);
      if (auto ifaces = read_strings(replies[4 * k + 3].get())) n.interfaces = std::move(*ifaces);
    }
  }

  // Extents and text (or value) of every node, all in flight at once.
  enum class Ask { Extents, Text, Value };
  std::vector<std::pair<std::size_t, Ask>> asks;
  std::vector<Message> calls;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const WalkNode& n = order[i];
    if (has_interface(n.interfaces, COMPONENT)) {
      asks.emplace_back(i, Ask::Extents);
      calls.push_back(get_extents(n.ref));
    }
    if (has_interface(n.interfaces, TEXT)) {
      asks.emplace_back(i, Ask::Text);
      calls.push_back(get_text(n.ref));
    } else if (has_interface(n.interfaces, VALUE)) {
      asks.emplace_back(i, Ask::Value);
      calls.push_back(property_get(n.ref, VALUE, "CurrentValue"));
    }
  }
  auto replies = b->call_all(std::move(calls), CALL_TIMEOUT_MS);

  // Where this window's extents lie, from the window (the first node).
  ExtentsPlacement place;
  if (root_frame)
    for (std::size_t k = 0; k < asks.size() && asks[k].first == 0; ++k)
      if (asks[k].second == Ask::Extents)
        if (auto e = read_extents(replies[k].get())) place = extents_placement(*e, *root_frame, client_area);
  std::vector<AxRawNode> out(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const WalkNode& n = order[i];
    AxRawNode& raw = out[i];
    raw.depth = n.depth;
    raw.title = n.name;
    raw.description = n.description;
    if (!n.role) continue;  // unreadable: the role stays ""
    if (*n.role == ATSPI_ROLE_DOCUMENT_WEB) {
      auto kids = children.find(n.ref);
      documents[n.ref] = kids != children.end() && kids->second.empty();
    }
    raw.role = role_name(*n.role);
    if (raw.role.empty() || *n.role == ATSPI_ROLE_EXTENDED) {
      if (auto s = read_string(b->call(method_call(n.ref.bus, n.ref.path, ACCESSIBLE, "GetRoleName"), CALL_TIMEOUT_MS)
                                   .get()))
        raw.role = *s;
    }
  }
  for (std::size_t k = 0; k < asks.size(); ++k) {
    AxRawNode& raw = out[asks[k].first];
    DBusMessage* reply = replies[k].get();
    switch (asks[k].second) {
      case Ask::Extents:
        if (auto e = read_extents(reply)) {
          Rect r = extents_in_points(*e, place, f);
          raw.x = r.x;
          raw.y = r.y;
          raw.width = r.width;
          raw.height = r.height;
        }
        break;
      case Ask::Text:
        if (auto t = read_string(reply)) raw.value = without_embedded_objects(std::move(*t));
        break;
      case Ask::Value:
        if (auto v = read_variant_double(reply)) raw.value = number_text(*v);
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<AxRawNode> AtspiBackend::walk(const AxElementRef& window, std::size_t max_nodes,
                                          std::uint64_t max_depth) {
  auto* start = dynamic_cast<NodeElement*>(window.get());
  auto b = start ? bus() : nullptr;
  if (!start || !b || start->ref().null()) return walk_by_attributes(window, max_nodes, max_depth);
  const Ref root = start->ref();
  // Chromium builds its tree only for a client that reads an object's attributes,
  // as screen readers do, and then builds it in the background: the window's
  // attributes are asked for first, and a walk that meets unbuilt parts is repeated
  // for a bounded time.
  b->call(method_call(root.bus, root.path, ACCESSIBLE, "GetAttributes"), CALL_TIMEOUT_MS);
  // A web document without children may still be loading; one that stayed empty
  // through a whole wait (a blank tab) is not waited for again while it stays empty.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUILD_WAIT_MS);
  for (;;) {
    bool incomplete = false;
    std::map<Ref, bool> documents;
    auto nodes = walk_tree(b, root, start->root_frame(), start->client_area(), frame(), max_nodes, max_depth, incomplete,
                           documents);
    bool waiting = incomplete;
    {
      std::lock_guard lock(empty_documents_mutex_);
      for (const auto& [doc, empty] : documents)
        if (empty && !empty_documents_.count(doc)) waiting = true;
      if (!waiting || std::chrono::steady_clock::now() >= until) {
        for (const auto& [doc, empty] : documents) {
          if (!empty) {
            empty_documents_.erase(doc);
            continue;
          }
          // Closed tabs leave their documents behind; the set stays small.
          if (empty_documents_.size() >= MAX_EMPTY_DOCUMENTS) empty_documents_.clear();
          empty_documents_.insert(doc);
        }
        return nodes;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(BUILD_RETRY_MS));
  }
}

}  // namespace mc::platform::atspi
