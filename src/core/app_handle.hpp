// What the program asks of the application shell, seen from below the shell.
//
// The GTK shell implements it; tests use a headless implementation that records
// every call. Every method may be called from any thread and never takes the
// shared state lock. Methods that can fail return a Status; has_window's answer is
// a plain yes or no.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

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
  virtual Result<Done> emit(std::string_view event, const Json& payload) = 0;

  // Windows by label ("main", "indicator"). The changes fail for a label with no
  // window.
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<Done> show_window(std::string_view label) = 0;
  virtual Result<Done> hide_window(std::string_view label) = 0;
  virtual Result<Done> focus_window(std::string_view label) = 0;
  virtual Result<Done> set_window_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;

  // The primary monitor; waits for the main thread's answer. nullopt when the query
  // fails or there is no primary monitor.
  virtual std::optional<MonitorInfo> primary_monitor() = 0;

  // A desktop notification; title and body are plain text.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Ends the program with the exit status.
  virtual void exit(int status) = 0;
};

}  // namespace mc
