// What the program asks of the application shell, seen from below the shell.
//
// The GTK shell implements it; tests use a headless implementation that records
// every call. Every method may be called from any thread and never takes the
// shared state lock. Methods that report success return false on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mc {

struct MonitorInfo {
  std::uint32_t width = 0;   // physical pixels
  std::uint32_t height = 0;  // physical pixels
  double scale = 1.0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emits the event to the pages of every window.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Windows by label ("main", "indicator").
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool set_window_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;

  // The primary monitor; waits for the main thread's answer. nullopt when the query
  // fails or there is no primary monitor.
  virtual std::optional<MonitorInfo> primary_monitor() = 0;

  // A desktop notification; title and body are plain text.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Ends the program with the exit status.
  virtual void exit(int status) = 0;
};

}  // namespace mc
