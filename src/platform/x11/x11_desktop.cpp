// X headers first: they declare with Xlib's Status macro, which ours removes.
#include <X11/Xlib.h>
#undef Status

#include "platform/x11/x11_desktop.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/x11/property.hpp"
#include "platform/x11/xsettings.hpp"

namespace mc::platform::x11 {

X11Backend::X11Backend(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), hold_(std::make_shared<DisplayHold>()) {
  Connection::Session s(*conn_);
  if (!s.alive()) return;
  gtk_frame_extents_ = XInternAtom(s.dpy(), "_GTK_FRAME_EXTENTS", False);
}

Result<std::shared_ptr<X11Backend>> X11Backend::connect() {
  auto conn = Connection::open();
  if (!conn) return conn.error();
  return std::shared_ptr<X11Backend>(new X11Backend(std::move(conn.value())));
}

std::vector<Monitor> X11Backend::monitors(Connection::Session& s) { return hold_->read(s); }

std::shared_ptr<void> X11Backend::hold_displays() {
  {
    std::lock_guard lock(hold_->m);
    ++hold_->holds;
  }
  auto hold = hold_;
  return std::shared_ptr<void>(nullptr, [hold](void*) {
    std::lock_guard lock(hold->m);
    if (--hold->holds == 0) hold->kept.reset();
  });
}

std::optional<XSettings> X11Backend::read_settings(Connection::Session& s) {
  const auto& atoms = conn_->atoms();
  Window owner = XGetSelectionOwner(s.dpy(), atoms.xsettings_selection);
  if (owner == None) return std::nullopt;
  // Watched before it is read: a change after the reading is announced.
  conn_->watch_settings_owner(owner);
  auto p = read_property(s, owner, atoms.xsettings_settings, atoms.xsettings_settings);
  if (!p || p->format != 8) return std::nullopt;
  return parse_xsettings(p->bytes);
}

double X11Backend::scale(Connection::Session& s) {
  if (conn_->scale_fixed()) return conn_->scale();
  s.take_events();
  const std::uint64_t changes = conn_->settings_changes();
  if (settings_scale_ && settings_scale_changes_ == changes) return *settings_scale_;
  double out = 1.0;
  if (auto settings = read_settings(s))
    if (auto it = settings->find("Gdk/WindowScalingFactor"); it != settings->end())
      if (auto* f = std::get_if<std::int32_t>(&it->second); f && *f >= 1 && *f <= 16) out = *f;
  // A reading that met an error (the manager went away meanwhile) is not kept.
  if (s.sync_errors() == 0) {
    settings_scale_ = out;
    settings_scale_changes_ = changes;
  } else {
    settings_scale_.reset();
  }
  return out;
}

DoubleClick X11Backend::double_click() {
  Connection::Session s(*conn_);
  if (!s.alive()) return {};
  // Kept from the last reading until the settings manager announces a change.
  s.take_events();
  const std::uint64_t changes = conn_->settings_changes();
  if (double_click_ && double_click_changes_ == changes) return *double_click_;
  DoubleClick out;
  if (auto settings = read_settings(s)) {
    if (auto it = settings->find("Net/DoubleClickTime"); it != settings->end())
      if (auto* ms = std::get_if<std::int32_t>(&it->second); ms && *ms > 0)
        out.interval_ms = std::min(static_cast<std::uint64_t>(*ms), DOUBLE_CLICK_MAX_MS);
    if (auto it = settings->find("Net/DoubleClickDistance"); it != settings->end())
      if (auto* px = std::get_if<std::int32_t>(&it->second); px && *px >= 0) out.distance = *px / scale(s);
  }
  // A reading that met an error (the manager went away meanwhile) is not kept.
  if (s.sync_errors() == 0) {
    double_click_ = out;
    double_click_changes_ = changes;
  } else {
    double_click_.reset();
  }
  return out;
}

CoordinateFrame X11Backend::frame() {
  Connection::Session s(*conn_);
  return frame_of(monitors(s), scale(s));
}

}  // namespace mc::platform::x11
