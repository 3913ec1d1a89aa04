/*
 * Implements an application without a display that records each call instead of acting on real
 * windows: each operation takes m_, appends a line to calls_ through record() and notifies cv_, so
 * a test thread can block in wait_until until a condition holds. Windows are entries keyed by
 * label; show, hide and focus go through window_op, which fails for an unknown label or after
 * set_failing(true). Emitted events, notifications and the exit status are kept for the accessors,
 * which return copies taken under the lock. clear_calls empties the three logs but keeps windows,
 * monitor and the failing switch.
 */
#include "support/headless_app.hpp"

namespace mc::test {

// A new app has a visible "main" window, a default-constructed "indicator" window and a primary
// monitor of {1920, 1080, 1.0}.
HeadlessApp::HeadlessApp() {
  windows_["main"].visible = true;
  windows_["indicator"];
  monitor_ = MonitorInfo{1920, 1080, 1.0};
}

void HeadlessApp::set_primary_monitor(std::optional<MonitorInfo> monitor) {
  std::lock_guard lock(m_);
  monitor_ = monitor;
}

// Replaces every window with a default one per label, dropping earlier visibility, focus and
// position; a repeated label yields a single window.
void HeadlessApp::set_windows(const std::vector<std::string>& labels) {
  std::lock_guard lock(m_);
  windows_.clear();
  for (const auto& l : labels) windows_[l];
}

void HeadlessApp::set_failing(bool failing) {
  std::lock_guard lock(m_);
  failing_ = failing;
}

std::vector<std::string> HeadlessApp::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<HeadlessApp::Event> HeadlessApp::events_named(const std::string& name) const {
  std::lock_guard lock(m_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::optional<Json> HeadlessApp::last_event(const std::string& name) const {
  std::lock_guard lock(m_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->name == name) return it->payload;
  return std::nullopt;
}

std::vector<HeadlessApp::Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(m_);
  return notifications_;
}

std::optional<HeadlessApp::Window> HeadlessApp::window(const std::string& label) const {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> HeadlessApp::exit_status() const {
  std::lock_guard lock(m_);
  return exit_status_;
}

void HeadlessApp::clear_calls() {
  std::lock_guard lock(m_);
  calls_.clear();
  events_.clear();
  notifications_.clear();
}

// The predicate runs without the lock because it calls accessors that take m_ themselves; each
// record() wakes the wait for another check, and after the deadline the predicate gets one last
// check, so a change arriving at the deadline still counts.
bool HeadlessApp::wait_until(const std::function<bool(const HeadlessApp&)>& done,
                             std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(m_);
  for (;;) {
    lock.unlock();
    bool ok = done(*this);
    lock.lock();
    if (ok) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return done(*this);
    }
  }
}

// Callers must already hold m_; this only appends the line and wakes waiters.
void HeadlessApp::record(std::string line) {
  calls_.push_back(std::move(line));
  cv_.notify_all();
}

// The event is logged and recorded even when failing_ is set, so tests see attempted emits as well
// as successful ones.
Status HeadlessApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(m_);
  events_.push_back(Event{std::string(event), payload});
  record("emit " + std::string(event));
  if (failing_) return fail("emit failed");
  return done();
}

bool HeadlessApp::has_window(std::string_view label) {
  std::lock_guard lock(m_);
  record("has_window " + std::string(label));
  return windows_.find(label) != windows_.end();
}

// The call is recorded before the lookup, so failed operations on unknown labels still show in
// calls(); change runs only when the label exists and failing_ is off.
Status HeadlessApp::window_op(std::string_view op, std::string_view label,
                            const std::function<void(Window&)>& change) {
  std::lock_guard lock(m_);
  record(std::string(op) + " " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end() || failing_) return fail(std::string(op) + " failed");
  change(it->second);
  return done();
}

Status HeadlessApp::show_window(std::string_view label) {
  return window_op("show", label, [](Window& w) { w.visible = true; });
}

Status HeadlessApp::hide_window(std::string_view label) {
  // Hiding also clears focus, so a window hidden this way never reports itself focused.
  return window_op("hide", label, [](Window& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status HeadlessApp::focus_window(std::string_view label) {
  return window_op("focus", label, [](Window& w) { w.focused = true; });
}

// Follows window_op's order, with the coordinates in the recorded line, as in "position main 10
// 20".
Status HeadlessApp::set_window_position(std::string_view label, std::int32_t x, std::int32_t y) {
  std::lock_guard lock(m_);
  record("position " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y));
  auto it = windows_.find(label);
  if (it == windows_.end() || failing_) return fail("position failed");
  it->second.position = std::make_pair(x, y);
  return done();
}

std::optional<MonitorInfo> HeadlessApp::primary_monitor() {
  std::lock_guard lock(m_);
  record("primary_monitor");
  return monitor_;
}

void HeadlessApp::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(m_);
  notifications_.push_back(Notification{std::string(title), std::string(body)});
  record("notify");
}

// Only stores the status and records "exit N"; the calling process keeps running.
void HeadlessApp::exit(int status) {
  std::lock_guard lock(m_);
  exit_status_ = status;
  record("exit " + std::to_string(status));
}

}  // namespace mc::test
