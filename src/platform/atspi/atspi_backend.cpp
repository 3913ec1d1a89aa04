#include "platform/atspi/atspi_backend.hpp"

#include <atspi/atspi.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/atspi/tree_walk.hpp"

namespace mc::platform::atspi {
namespace {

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

