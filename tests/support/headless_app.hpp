// An AppHandle without a desktop: it records every call and answers from settable
// state. Thread-safe; tests may wait until a call arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"

namespace mc::test {

class HeadlessApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };
  struct Window {
    bool visible = false;
    bool focused = false;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
  };

  // Starts with the windows "main" (visible) and "indicator" (hidden) and a
  // 1920 x 1080 primary monitor at scale 1.0.
  HeadlessApp();

  // ---- settings ----
  void set_primary_monitor(std::optional<MonitorInfo> monitor);
  void set_windows(const std::vector<std::string>& labels);  // all hidden, unplaced
  // When set, every method that reports success returns false (and still records).
  void set_failing(bool failing);

  // ---- what happened ----
  // Every call in order, one line each: "emit state", "show indicator", "hide main",
  // "focus main", "position indicator 1536 944", "primary_monitor", "notify",
  // "exit 0", "has_window indicator".
  std::vector<std::string> calls() const;
  std::vector<Event> events() const;
  std::vector<Event> events_named(const std::string& name) const;
  std::optional<Json> last_event(const std::string& name) const;
  std::vector<Notification> notifications() const;
  std::optional<Window> window(const std::string& label) const;
  std::optional<int> exit_status() const;
  void clear_calls();  // forgets the record, keeps windows and settings

  // Waits until `done` holds for this app (checked after every call), at most `timeout`.
  bool wait_until(const std::function<bool(const HeadlessApp&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // ---- AppHandle ----
  Result<Done> emit(std::string_view event, const Json& payload) override;
  bool has_window(std::string_view label) override;
  Result<Done> show_window(std::string_view label) override;
  Result<Done> hide_window(std::string_view label) override;
  Result<Done> focus_window(std::string_view label) override;
  Result<Done> set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  std::optional<MonitorInfo> primary_monitor() override;
  void notify(std::string_view title, std::string_view body) override;
  void exit(int status) override;

 private:
  void record(std::string line);  // with m_ held
  Result<Done> window_op(std::string_view op, std::string_view label,
                 const std::function<void(Window&)>& change);

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<MonitorInfo> monitor_;
  std::optional<int> exit_status_;
  bool failing_ = false;
};

}  // namespace mc::test
