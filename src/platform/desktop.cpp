#include "platform/desktop.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace mc::platform {
namespace {

class NoDisplays final : public Displays {
 public:
  explicit NoDisplays(std::string reason) : reason_(std::move(reason)) {}
  // 1000 is the code the Displays interface names for a backend with no better error number.
  Result<std::vector<DisplayId>> active_displays(std::size_t) override { return fail(reason_, 1000); }
  bool is_main(DisplayId) override { return false; }
  DisplayId main_display_id() override { return 0; }
  Rect bounds(DisplayId) override { return {}; }
  std::uint64_t mode_pixel_width(DisplayId) override { return 0; }
  Result<RawImage> capture(DisplayId) override { return fail(reason_); }

 private:
  std::string reason_;
};

class NoWindows final : public Windows {
 public:
  std::optional<std::vector<WindowInfo>> window_list() override { return std::nullopt; }
  std::optional<std::int64_t> frontmost_pid() override { return std::nullopt; }
};

class NoInputState final : public InputStatePoller {
 public:
  bool is_trusted(bool) override { return false; }
  std::optional<PointF> pointer() override { return std::nullopt; }
  bool any_key_down() override { return false; }
};

class NoInput final : public InputSynthesis {
 public:
  explicit NoInput(std::string reason) : reason_(std::move(reason)) {}
  Result<std::unique_ptr<InputDevice>> create_device() override { return fail(reason_); }

 private:
  std::string reason_;
};

class NoAccessibility final : public Accessibility {
 public:
  bool is_trusted() override { return false; }
  AxElementRef system_wide() override { return nullptr; }
};

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_ms(std::uint64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  bool is_wall_clock() const override { return true; }
};

// The mutex guards only reading and replacing g_desktop; the facilities themselves are called
// without it.
std::mutex g_mutex;
std::shared_ptr<const Desktop> g_desktop;

}  // namespace

Desktop unavailable_desktop(const std::string& reason) {
  Desktop d;
  d.displays = std::make_shared<NoDisplays>(reason);
  d.windows = std::make_shared<NoWindows>();
  d.input_state = std::make_shared<NoInputState>();
  d.input = std::make_shared<NoInput>(reason);
  d.accessibility = std::make_shared<NoAccessibility>();
  d.sleeper = std::make_shared<ThreadSleeper>();
  return d;
}

void set_desktop(std::shared_ptr<Desktop> desktop) {
  // Works on a copy, so the caller's aggregate is never changed; nullptr becomes an all-null
  // Desktop, which the next step fills completely.
  auto filled = std::make_shared<Desktop>(desktop ? *desktop : Desktop{});
  if (!filled->displays || !filled->windows || !filled->input_state || !filled->input ||
      !filled->accessibility || !filled->sleeper) {
    // Built only when some member is missing. Its ThreadSleeper is how a backend's null sleeper
    // becomes the real thread sleep. restore_session is not filled: an empty one stays empty.
    Desktop none = unavailable_desktop("no desktop");
    if (!filled->displays) filled->displays = none.displays;
    if (!filled->windows) filled->windows = none.windows;
    if (!filled->input_state) filled->input_state = none.input_state;
    if (!filled->input) filled->input = none.input;
    if (!filled->accessibility) filled->accessibility = none.accessibility;
    if (!filled->sleeper) filled->sleeper = none.sleeper;
  }
  // Filling happens on the local copy, so the lock covers only the swap; the previous aggregate
  // lives on while any caller still holds it.
  std::lock_guard lock(g_mutex);
  g_desktop = std::move(filled);
}

std::shared_ptr<const Desktop> desktop() {
  std::lock_guard lock(g_mutex);
  // Installing lazily under the same lock gives concurrent first callers the same object.
  if (!g_desktop) g_desktop = std::make_shared<const Desktop>(unavailable_desktop("no desktop"));
  return g_desktop;
}

void leave_desktop() {
  auto d = desktop();
  // Runs the hook of whichever desktop is installed at this moment; an empty hook is skipped.
  if (d->restore_session) d->restore_session();
}

}  // namespace mc::platform
