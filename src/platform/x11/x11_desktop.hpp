// The X11 backend: displays (XRandR), capture (XShm, else XGetImage), the window
// list (EWMH), the frontmost application, the input state (XQueryPointer,
// XQueryKeymap) and synthetic input (XTest). One class, one file per facility:
// x11_displays.cpp, x11_windows.cpp, x11_input_state.cpp, x11_xtest.cpp; the
// settings, the scale and the display hold they share are in x11_desktop.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/displays.hpp"
#include "platform/input_device.hpp"
#include "platform/windows.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/xsettings.hpp"

namespace mc::platform::x11 {

class X11Backend final : public Displays,
                         public Windows,
                         public InputStatePoller,
                         public InputSynthesis,
                         public std::enable_shared_from_this<X11Backend> {
 public:
  // Opens $DISPLAY; fails with the reason when it does not open.
  static Result<std::shared_ptr<X11Backend>> connect();

  // Displays
  Result<std::vector<DisplayId>> active_displays(std::size_t max) override;
  bool is_main(DisplayId display) override;
  DisplayId main_display_id() override;
  Rect bounds(DisplayId display) override;
  std::uint64_t mode_pixel_width(DisplayId display) override;
  Result<RawImage> capture(DisplayId display) override;

  // Windows
  std::optional<std::vector<WindowInfo>> window_list() override;
  std::optional<std::int64_t> frontmost_pid() override;

  // InputStatePoller
  bool is_trusted(bool prompt) override;
  std::optional<PointF> pointer() override;
  bool any_key_down() override;
  InputState state() override;

  // InputSynthesis
  Result<std::unique_ptr<InputDevice>> create_device() override;
  DoubleClick double_click() override;
  std::shared_ptr<void> hold_displays() override;

  // Beyond the facilities: the main display's frame now (for the accessibility
  // backend's coordinates), and the window manager's active window.
  CoordinateFrame frame();
  std::optional<std::uint32_t> active_window();
  // The window's own area on the screen in root pixels (its decorations and, where it
  // draws them itself, its shadow left out), if it exists.
  std::optional<Rect> client_area(std::uint32_t window);
  // Asks the window manager to activate (raise and focus) the window; without a
  // window manager raises it and gives it the input focus. False when the window
  // does not exist.
  bool activate_window(std::uint32_t window);

  // The desktop's scale: GDK_SCALE when it is set (GTK then ignores the desktop's
  // settings), else the settings manager's Gdk/WindowScalingFactor (GNOME's way),
  // else 1. Kept from the last reading until the manager announces a change.
  double scale(Connection::Session& s);

  bool has_xtest() const { return conn_->has_xtest(); }
  const std::shared_ptr<Connection>& connection() const { return conn_; }

  // One reading of the display list shared while a hold lives (hold_displays).
  struct DisplayHold {
    std::mutex m;
    int holds = 0;
    std::optional<std::vector<Monitor>> kept;

    // The monitors now, or the reading kept while a hold lives. Session held.
    std::vector<Monitor> read(Connection::Session& s) {
      std::lock_guard lock(m);
      if (holds == 0) return s.current_monitors();
      if (!kept) kept = s.current_monitors();
      return *kept;
    }
  };

 private:
  explicit X11Backend(std::shared_ptr<Connection> conn);
  std::vector<Monitor> monitors(Connection::Session& s);
  Rect inside_frame_extents(Connection::Session& s, Window w, Rect r);
  // The settings manager's settings now, if there is one.
  std::optional<XSettings> read_settings(Connection::Session& s);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<DisplayHold> hold_;
  // Atoms only this backend asks for, interned at connection.
  unsigned long gtk_frame_extents_ = 0;
  // The double-click settings and the settings' scale as last read, each with the
  // connection's count of settings changes then (all used with a Session held).
  std::optional<DoubleClick> double_click_;
  std::uint64_t double_click_changes_ = 0;
  std::optional<double> settings_scale_;
  std::uint64_t settings_scale_changes_ = 0;
};

}  // namespace mc::platform::x11
