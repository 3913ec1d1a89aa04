// The on-screen window list and the application in front.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "platform/displays.hpp"

namespace mc::platform {

// Keys of a window-info dictionary, under the names the action rules read.
inline constexpr std::string_view WINDOW_NUMBER = "kCGWindowNumber";      // Integer
inline constexpr std::string_view WINDOW_NAME = "kCGWindowName";          // Text
inline constexpr std::string_view WINDOW_OWNER_NAME = "kCGWindowOwnerName";  // Text
inline constexpr std::string_view WINDOW_OWNER_PID = "kCGWindowOwnerPID";  // Integer
inline constexpr std::string_view WINDOW_BOUNDS = "kCGWindowBounds";      // Bounds, points
inline constexpr std::string_view WINDOW_IS_ONSCREEN = "kCGWindowIsOnscreen";  // Boolean
inline constexpr std::string_view WINDOW_SHARING_STATE = "kCGWindowSharingState";  // Integer
inline constexpr std::string_view WINDOW_LAYER = "kCGWindowLayer";        // Integer

// One value of a window-info dictionary. Text is UTF-8 as the backend read it; it
// may hold invalid sequences, which readers replace. A Bounds entry that cannot be
// read as a rectangle is stored as Unknown.
struct WindowInfoUnknown {
  friend bool operator==(const WindowInfoUnknown&, const WindowInfoUnknown&) = default;
};
using WindowInfoValue = std::variant<WindowInfoUnknown, std::int64_t, bool, std::string, Rect>;

using WindowInfo = std::map<std::string, WindowInfoValue, std::less<>>;

class Windows {
 public:
  virtual ~Windows() = default;

  // The on-screen windows without desktop elements, front to back, one dictionary
  // each. nullopt when the system gives no list (X11: no connection). Keys a window
  // does not have are left out. X11: _NET_CLIENT_LIST_STACKING top first (without a
  // window manager the root's viewable top-level children); kCGWindowNumber = the
  // client window id; kCGWindowName = _NET_WM_NAME or WM_NAME; kCGWindowOwnerName =
  // the WM_CLASS class or the process name of _NET_WM_PID; kCGWindowOwnerPID =
  // _NET_WM_PID; kCGWindowBounds = the frame rectangle in points; kCGWindowIsOnscreen
  // = viewable and not hidden; kCGWindowSharingState = 1.
  virtual std::optional<std::vector<WindowInfo>> window_list() = 0;

  // The pid of the frontmost application; nullopt when there is none (X11: the
  // _NET_WM_PID of _NET_ACTIVE_WINDOW).
  virtual std::optional<std::int64_t> frontmost_pid() = 0;
};

}  // namespace mc::platform
