// Displays, window list and screenshots, as the service sees them.
//
// Points are global desktop coordinates (origin at the top-left corner of the main
// display); pixels are the native pixels of a display. Every call reads the desktop
// anew; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "screen/encode.hpp"

namespace mc::screen {

using platform::DisplayId;
using platform::WindowInfo;
using platform::WindowInfoValue;

inline constexpr std::uint32_t WINDOW_MIN_SIDE = 50;
inline constexpr double FRONT_WINDOW_MIN_SIDE = 50;
inline constexpr std::size_t MAX_DISPLAYS = 16;
inline constexpr const char* SCREENSHOT_NOTE = "Point targets use these pixel coordinates.";

// A failed capture-facility call; its message is what callers report.
using CaptureError = Failure;
std::string capture_error_text(const CaptureError& error);

// The first active display that calls itself main, else the first one. Errors:
// "No screen", "CGGetActiveDisplayList failed: {code}".
Result<DisplayId> main_display();
// The display list as main_display reads it (at most 16), with its error text.
Result<std::vector<DisplayId>> active_displays();

// Pixel width of the mode over the point width, divided in single precision. Never
// fails: a point width of 0 gives infinity (NaN with a pixel width of 0).
double display_scale_factor(DisplayId display);

// The display's picture converted to packed RGBA rows (no `capture`).
Result<RgbaImage> capture_display(DisplayId display);
// The same picture as the backend delivered it, checked to hold every row (with
// capture_display's errors), neither copied nor converted: what the screenshot and
// the recording frames read.
Result<platform::RawImage> capture_display_raw(DisplayId display);

// The "screenshot" result: {"height","note","png","width"}.
Result<Json> take_screenshot();

// Window numbers of the listed on-screen windows, front to back. Never fails.
std::vector<std::uint32_t> list_window_numbers();

// Reads of one listed window, looked up afresh in the current window list.
Result<std::int32_t> window_x(std::uint32_t window);
Result<std::int32_t> window_y(std::uint32_t window);
Result<std::uint32_t> window_width(std::uint32_t window);
Result<std::uint32_t> window_height(std::uint32_t window);
Result<std::string> window_title(std::uint32_t window);
Result<std::string> window_app_name(std::uint32_t window);
Result<bool> window_is_minimized(std::uint32_t window);

// The "windows" result: an array of {"app","height","id","title","width","x","y"}.
Result<Json> list_windows();
// One summary, or nothing when the window is left out.
std::optional<Json> window_summary(std::uint32_t window);

// {"height","scale","width"} of the main display.
Result<Json> screen_info();

// The owner name of the front application's first window of 50 x 50 points or more.
std::optional<std::string> frontmost_app_name();

// The dictionary's value under the key; Unknown when absent. Texts come back as
// valid UTF-8.
WindowInfoValue window_info_value(const WindowInfo& info, std::string_view key);

}  // namespace mc::screen
