// Desktop applications driven through the action set in tests on the test desktop
// (scripts/with-desktop): starting them, finding their windows, bringing them to the
// front and reading their snapshots (header only).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/actions.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "support/child_process.hpp"
#include "support/results.hpp"

namespace mc::test {

using namespace std::chrono_literals;

inline bool on_test_desktop() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// A child process in a process group of its own, with extra environment.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env = {})
      : child_(std::move(argv), {.env = std::move(env), .own_group = true}) {}
  pid_t pid() const { return child_.pid(); }
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout = 15000ms) {
    return child_.wait_line(pred, timeout);
  }
  bool wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout = 15000ms) {
    return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout).has_value();
  }

 private:
  ChildProcess child_;
};

inline Result<Json> run(const Json& action) {
  Session s;
  s.id = "test";
  s.mode = "drive";
  return actions::run_action(action, s, Switches{});
}

inline Json find_element(const Json& snapshot, const std::string& role, const std::string& name) {
  if (!snapshot.contains("elements") || !snapshot["elements"].is_array()) return nullptr;
  for (const Json& e : snapshot["elements"])
    if (e.value("role", "") == role && e.value("name", "") == name) return e;
  return nullptr;
}

// Repeats the snapshot (bounded) until `ready` accepts it; the last one either way.
inline Json snapshot_until(const std::function<bool(const Json&)>& ready, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  Json last;
  do {
    auto r = run(Json{{"type", "snapshot"}});
    if (r.ok()) last = r.value();
    if (r.ok() && ready(last)) return last;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return last;
}

inline std::optional<std::string> window_title(platform::x11::X11Backend& x, std::uint32_t id) {
  if (auto list = x.window_list())
    for (const auto& info : *list) {
      auto num = info.find(platform::WINDOW_NUMBER);
      auto name = info.find(platform::WINDOW_NAME);
      if (num != info.end() && std::get<std::int64_t>(num->second) == id && name != info.end())
        if (auto* s = std::get_if<std::string>(&name->second)) return *s;
    }
  return std::nullopt;
}

inline std::uint32_t wait_window(platform::x11::X11Backend& x, const std::function<bool(const std::string&)>& title,
                                 std::chrono::milliseconds timeout = 20000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (auto list = x.window_list())
      for (const auto& info : *list) {
        auto num = info.find(platform::WINDOW_NUMBER);
        auto name = info.find(platform::WINDOW_NAME);
        if (num == info.end() || name == info.end()) continue;
        if (auto* s = std::get_if<std::string>(&name->second); s && title(*s))
          return static_cast<std::uint32_t>(std::get<std::int64_t>(num->second));
      }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

// Waits (bounded) until the window's title starts with `prefix`; the last title seen.
inline std::string wait_title(platform::x11::X11Backend& x, std::uint32_t window, const std::string& prefix,
                              std::chrono::milliseconds timeout = 10000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> title;
  do {
    title = window_title(x, window);
    if (title && title->rfind(prefix, 0) == 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return title.value_or("(no window)");
}

// Activates the window until the window manager and the accessibility tree agree.
// pid 0: whichever process owns the window (an application started by a launcher).
inline bool bring_to_front(platform::x11::X11Backend& x, std::uint32_t window, pid_t pid = 0) {
  for (int i = 0; i < 100; ++i) {
    if (x.active_window() != window) x.activate_window(window);
    if (x.active_window() == window && (pid == 0 || x.frontmost_pid() == pid)) {
      auto snap = run(Json{{"type", "snapshot"}});
      if (snap.ok() && snap.value()["error"].is_null()) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The X connection for finding windows; connect() makes the program's desktop.
class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_test_desktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop)";
    auto connected = platform::x11::X11Backend::connect();
    ASSERT_TRUE(connected) << connected.error().message;
    x_ = connected.value();
  }
  void TearDown() override {
    platform::leave_desktop();
    platform::set_desktop(nullptr);
  }
  void connect() { platform::set_desktop(platform::connect_linux_desktop().desktop); }

  std::shared_ptr<platform::x11::X11Backend> x_;
};

}  // namespace mc::test
