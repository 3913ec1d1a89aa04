#include "screen/screen.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "screen/encode.hpp"
#include "core/text.hpp"

namespace mc::screen {

using platform::Rect;
using platform::WindowInfoUnknown;

std::string capture_error_text(const CaptureError& error) { return error.message; }

Result<std::vector<DisplayId>> active_displays() {
  auto list = platform::desktop()->displays->active_displays(MAX_DISPLAYS);
  if (!list) return fail("CGGetActiveDisplayList failed: " + std::to_string(list.error().code));
  if (list->size() > MAX_DISPLAYS) list->resize(MAX_DISPLAYS);
  return list;
}

namespace {

Result<DisplayId> pick_main(platform::Displays& displays, const std::vector<DisplayId>& ids) {
  if (ids.empty()) return fail("No screen");
  for (DisplayId id : ids)
    if (displays.is_main(id)) return id;
  return ids.front();
}

}  // namespace

Result<DisplayId> main_display() {
  auto ids = active_displays();
  if (!ids) return ids.error();
  return pick_main(*platform::desktop()->displays, *ids);
}

double display_scale_factor(DisplayId display) {
  auto& displays = *platform::desktop()->displays;
  std::uint64_t pixel_width = displays.mode_pixel_width(display);
  std::uint32_t point_width = to_u32(displays.bounds(display).width);
  float quotient = static_cast<float>(pixel_width) / static_cast<float>(point_width);
  return static_cast<double>(quotient);
}

namespace {

// The capture's rows when they hold the whole picture.
Result<PixelRows> whole_rows(const platform::RawImage& in) {
  const std::size_t size = in.size();
  if (size == 0) return fail("Failed to copy data");
  const std::size_t row_bytes = std::size_t(in.width) * 4;
  const std::size_t need = row_bytes * in.height;
  // Only whole rows count, and a row must hold the pixels it claims; a last row
  // without its padding is still whole.
  std::size_t rows = 0;
  if (in.stride > 0 && in.stride >= row_bytes) {
    rows = size / in.stride;
    if (rows < in.height && size - rows * in.stride >= row_bytes) ++rows;
  }
  if (rows * row_bytes < need) return fail("Pixel data is shorter than the image size");
  return PixelRows{in.bytes(), in.width, in.height, in.stride, in.layout};
}

}  // namespace

Result<platform::RawImage> capture_display_raw(DisplayId display) {
  auto raw = platform::desktop()->displays->capture(display);
  if (!raw) return raw.error();
  if (auto rows = whole_rows(*raw); !rows) return rows.error();
  return raw;
}

Result<RgbaImage> capture_display(DisplayId display) {
  auto raw = capture_display_raw(display);
  if (!raw) return raw.error();
  const PixelRows rows = *whole_rows(*raw);
  RgbaImage out;
  out.width = rows.width;
  out.height = rows.height;
  const std::size_t row_bytes = std::size_t(rows.width) * 4;
  out.pixels.resize(row_bytes * rows.height);
  for (std::uint32_t y = 0; y < rows.height; ++y)
    to_rgba_row(rows.data + std::size_t(y) * rows.stride, out.pixels.data() + std::size_t(y) * row_bytes,
                rows.width, rows.layout);
  return out;
}

Result<Json> take_screenshot() {
  auto display = main_display();
  if (!display) return display.error();
  // The capture is encoded as it came, converted row by row on the way: the same
  // pixels as capture_display gives, without a second full copy.
  auto raw = capture_display_raw(*display);
  if (!raw) return fail(capture_error_text(raw.error()));
  const PixelRows rows = *whole_rows(*raw);
  auto png = encode_png_base64(rows);
  if (!png) return png.error();
  Json out = Json::object();
  out["height"] = rows.height;
  out["note"] = SCREENSHOT_NOTE;
  out["png"] = std::move(*png);
  out["width"] = rows.width;
  return out;
}

WindowInfoValue window_info_value(const WindowInfo& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return WindowInfoUnknown{};
  if (auto* text = std::get_if<std::string>(&it->second)) return valid_utf8(*text);
  return it->second;
}

namespace {

const std::string* text_of(const WindowInfo& info, std::string_view key) {
  auto it = info.find(key);
  return it == info.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const std::int64_t* integer_of(const WindowInfo& info, std::string_view key) {
  auto it = info.find(key);
  return it == info.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
}

// The window number when the window passes the listing rule.
std::optional<std::uint32_t> listed_number(const WindowInfo& info) {
  const std::string* name = text_of(info, platform::WINDOW_NAME);
  if (!name) return std::nullopt;
  const std::string* owner = text_of(info, platform::WINDOW_OWNER_NAME);
  if (!owner) return std::nullopt;
  if (*name == "StatusIndicator" && *owner == "Window Server") return std::nullopt;
  const std::int64_t* sharing = integer_of(info, platform::WINDOW_SHARING_STATE);
  if (!sharing || *sharing == 0) return std::nullopt;
  const std::int64_t* number = integer_of(info, platform::WINDOW_NUMBER);
  if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

Result<WindowInfo> find_window(std::uint32_t window) {
  auto list = platform::desktop()->windows->window_list();
  if (!list) return fail("Get window info failed");
  for (WindowInfo& info : *list) {
    auto number = listed_number(info);
    if (number && *number == window) return std::move(info);
  }
  return fail("Window not found");
}

std::string missing_key(std::string_view key) {
  return "Get CFDictionary " + std::string(key) + " value failed";
}

Result<Rect> bounds_of(const WindowInfo& info) {
  auto it = info.find(platform::WINDOW_BOUNDS);
  if (it == info.end()) return fail(missing_key(platform::WINDOW_BOUNDS));
  if (auto* r = std::get_if<Rect>(&it->second)) return *r;
  return fail("CGRectMakeWithDictionaryRepresentation failed");
}

Result<std::string> text_value(const WindowInfo& info, std::string_view key) {
  const std::string* text = text_of(info, key);
  if (!text) return fail(missing_key(key));
  return valid_utf8(*text);
}

Result<bool> onscreen_of(const WindowInfo& info) {
  auto it = info.find(platform::WINDOW_IS_ONSCREEN);
  const bool* b = it == info.end() ? nullptr : std::get_if<bool>(&it->second);
  if (!b) return fail(missing_key(platform::WINDOW_IS_ONSCREEN));
  return *b;
}

Result<Rect> window_bounds(std::uint32_t window) {
  auto info = find_window(window);
  if (!info) return info.error();
  return bounds_of(*info);
}

bool contains(const Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

bool intersects(const Rect& a, const Rect& b) {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

// Whether a window of these bounds, on screen or not, counts as minimized.
Result<bool> minimized(bool onscreen, const Rect& bounds) {
  auto ids = active_displays();
  if (!ids) return ids.error();
  auto& displays = *platform::desktop()->displays;
  double cx = bounds.x + bounds.width / 2, cy = bounds.y + bounds.height / 2;
  std::optional<Rect> screen;
  for (DisplayId id : *ids) {
    Rect r = displays.bounds(id);
    if (contains(r, cx, cy) || intersects(r, bounds)) {
      screen = r;
      break;
    }
  }
  if (!screen) screen = displays.bounds(displays.main_display_id());
  bool covers = to_u32(bounds.width) >= to_u32(screen->width) &&
                to_u32(bounds.height) >= to_u32(screen->height);
  return !onscreen && !covers;
}

}  // namespace

std::vector<std::uint32_t> list_window_numbers() {
  std::vector<std::uint32_t> out;
  auto list = platform::desktop()->windows->window_list();
  if (!list) return out;
  for (const WindowInfo& info : *list)
    if (auto n = listed_number(info)) out.push_back(*n);
  return out;
}

Result<std::int32_t> window_x(std::uint32_t window) {
  auto b = window_bounds(window);
  if (!b) return b.error();
  return to_i32(b->x);
}
Result<std::int32_t> window_y(std::uint32_t window) {
  auto b = window_bounds(window);
  if (!b) return b.error();
  return to_i32(b->y);
}
Result<std::uint32_t> window_width(std::uint32_t window) {
  auto b = window_bounds(window);
  if (!b) return b.error();
  return to_u32(b->width);
}
Result<std::uint32_t> window_height(std::uint32_t window) {
  auto b = window_bounds(window);
  if (!b) return b.error();
  return to_u32(b->height);
}
Result<std::string> window_title(std::uint32_t window) {
  auto info = find_window(window);
  if (!info) return info.error();
  return text_value(*info, platform::WINDOW_NAME);
}
Result<std::string> window_app_name(std::uint32_t window) {
  auto info = find_window(window);
  if (!info) return info.error();
  return text_value(*info, platform::WINDOW_OWNER_NAME);
}

Result<bool> window_is_minimized(std::uint32_t window) {
  auto info = find_window(window);
  if (!info) return info.error();
  auto onscreen = onscreen_of(*info);
  if (!onscreen) return onscreen.error();
  auto again = find_window(window);
  if (!again) return again.error();
  auto bounds = bounds_of(*again);
  if (!bounds) return bounds.error();
  return minimized(*onscreen, *bounds);
}

namespace {

// One window's summary from a dictionary already fetched.
std::optional<Json> summary_of(std::uint32_t number, const WindowInfo& info) {
  auto onscreen = onscreen_of(info);
  if (!onscreen) return std::nullopt;
  auto bounds = bounds_of(info);
  if (!bounds) return std::nullopt;
  auto mini = minimized(*onscreen, *bounds);
  if (!mini || *mini) return std::nullopt;
  std::uint32_t width = to_u32(bounds->width), height = to_u32(bounds->height);
  if (width <= WINDOW_MIN_SIDE || height <= WINDOW_MIN_SIDE) return std::nullopt;
  auto app = text_value(info, platform::WINDOW_OWNER_NAME);
  auto title = text_value(info, platform::WINDOW_NAME);
  Json out = Json::object();
  out["app"] = app ? *app : std::string();
  out["height"] = height;
  out["id"] = std::to_string(number);
  out["title"] = title ? *title : std::string();
  out["width"] = width;
  out["x"] = to_i32(bounds->x);
  out["y"] = to_i32(bounds->y);
  return out;
}

}  // namespace

std::optional<Json> window_summary(std::uint32_t window) {
  auto info = find_window(window);
  if (!info) return std::nullopt;
  return summary_of(window, *info);
}

Result<Json> list_windows() {
  // One fetch of the window list serves the listing and every summary: the windows
  // are seen as they were at that moment.
  Json out = Json::array();
  auto list = platform::desktop()->windows->window_list();
  if (!list) return out;
  for (const WindowInfo& info : *list) {
    auto number = listed_number(info);
    if (!number) continue;
    // The reads look a number up by its first listed window.
    const WindowInfo* first = &info;
    for (const WindowInfo& other : *list) {
      if (&other == &info) break;
      if (auto n = listed_number(other); n && *n == *number) {
        first = &other;
        break;
      }
    }
    if (auto summary = summary_of(*number, *first)) out.push_back(std::move(*summary));
  }
  return out;
}

Result<Json> screen_info() {
  auto display = main_display();
  if (!display) return display.error();
  Rect r = platform::desktop()->displays->bounds(*display);
  double scale = display_scale_factor(*display);
  Json out = Json::object();
  out["height"] = to_u32(r.height);
  out["scale"] = std::isfinite(scale) ? Json(scale) : Json(nullptr);
  out["width"] = to_u32(r.width);
  return out;
}

std::optional<std::string> frontmost_app_name() {
  auto desk = platform::desktop();
  auto list = desk->windows->window_list();
  if (!list) return std::nullopt;
  // Without a front application no window can match.
  auto front = desk->windows->frontmost_pid();
  if (!front) return std::nullopt;
  std::int64_t pid = *front;
  for (const WindowInfo& info : *list) {
    WindowInfoValue owner_pid = window_info_value(info, platform::WINDOW_OWNER_PID);
    auto* p = std::get_if<std::int64_t>(&owner_pid);
    if (!p || *p != pid) continue;
    WindowInfoValue bounds = window_info_value(info, platform::WINDOW_BOUNDS);
    if (auto* r = std::get_if<Rect>(&bounds))
      if (r->width < FRONT_WINDOW_MIN_SIDE || r->height < FRONT_WINDOW_MIN_SIDE) continue;
    WindowInfoValue number = window_info_value(info, platform::WINDOW_NUMBER);
    if (!std::holds_alternative<std::int64_t>(number)) continue;
    WindowInfoValue name = window_info_value(info, platform::WINDOW_OWNER_NAME);
    auto* text = std::get_if<std::string>(&name);
    if (text && !text->empty()) return *text;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mc::screen
