#include "platform/linux/linux_desktop.hpp"

#include "platform/atspi/atspi_backend.hpp"
#include "platform/atspi/status.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace mc::platform {

LinuxDesktop connect_linux_desktop() {
  LinuxDesktop out;
  auto note = [&out](std::string line) { out.problems.push_back(std::move(line)); };
  auto desktop = std::make_shared<Desktop>();
  out.desktop = desktop;

  Result<std::shared_ptr<x11::X11Backend>> connected = x11::X11Backend::connect();
  std::shared_ptr<x11::X11Backend> x = connected ? connected.value() : nullptr;
  if (x) {
    desktop->displays = x;
    desktop->windows = x;
    desktop->input_state = x;
    desktop->input = x;
    if (!x->has_xtest()) note("input: the X server has no XTEST extension");
  } else {
    const std::string& why = connected.error().message;
    note("display: " + why);
    Desktop none = unavailable_desktop(why);
    desktop->displays = none.displays;
    desktop->windows = none.windows;
    desktop->input_state = none.input_state;
    desktop->input = none.input;
  }

  // The accessibility side takes the front window's pid and the coordinates from
  // the X server, so both backends agree on what is in front and where.
  std::weak_ptr<x11::X11Backend> weak = x;
  atspi::Hooks hooks;
  hooks.frontmost_pid = [weak]() -> std::optional<std::int64_t> {
    auto b = weak.lock();
    return b ? b->frontmost_pid() : std::nullopt;
  };
  hooks.frame = [weak]() {
    auto b = weak.lock();
    return b ? b->frame() : CoordinateFrame{};
  };
  // Browsers and most toolkits other than GTK export their trees only while the
  // session's accessibility is on; it stays on while the program runs.
  hooks.front_window_rect = [weak]() -> std::optional<Rect> {
    auto b = weak.lock();
    if (!b) return std::nullopt;
    auto active = b->active_window();
    auto list = active ? b->window_list() : std::nullopt;
    if (!list) return std::nullopt;
    for (const WindowInfo& info : *list) {
      auto num = info.find(WINDOW_NUMBER);
      auto bounds = info.find(WINDOW_BOUNDS);
      if (num == info.end() || bounds == info.end() || std::get_if<std::int64_t>(&num->second) == nullptr ||
          *std::get_if<std::int64_t>(&num->second) != static_cast<std::int64_t>(*active))
        continue;
      const Rect* r = std::get_if<Rect>(&bounds->second);
      if (!r) return std::nullopt;
      CoordinateFrame f = b->frame();
      return Rect{f.to_root_x(r->x), f.to_root_y(r->y), r->width * f.scale, r->height * f.scale};
    }
    return std::nullopt;
  };
  hooks.front_window_client = [weak]() -> std::optional<Rect> {
    auto b = weak.lock();
    auto active = b ? b->active_window() : std::nullopt;
    return active ? b->client_area(*active) : std::nullopt;
  };
  auto session = atspi::SessionAccessibility::hold();
  desktop->restore_session = [session] { session->restore(); };
  auto a11y = atspi::AtspiBackend::create(std::move(hooks));
  if (Result<Done> reached = a11y->probe(); !reached) note("accessibility: " + reached.error().message);
  // Kept even when the bus is not there yet: it is looked for again on each use.
  desktop->accessibility = a11y;
  // The accessibility backend holds the X backend weakly; the desktop keeps it alive.
  return out;
}

}  // namespace mc::platform
