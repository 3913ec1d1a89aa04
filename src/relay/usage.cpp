#include "relay/usage.hpp"

#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "relay/recording.hpp"

namespace mc::relay {

namespace asio = boost::asio;

std::int64_t now_secs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
}

namespace {

asio::awaitable<void> timer_sleep(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

UsageHooks default_usage_hooks() {
  UsageHooks h;
  h.sample = [] { return sample_activity(); };
  h.now_secs = [] { return now_secs(); };
  h.sleep = timer_sleep;
  return h;
}

namespace {

UsageHooks complete(UsageHooks hooks, const UsageHooks& base) {
  if (!hooks.sample) hooks.sample = base.sample;
  if (!hooks.now_secs) hooks.now_secs = base.now_secs;
  if (!hooks.sleep) hooks.sleep = base.sleep;
  return hooks;
}

}  // namespace

std::optional<ActivitySample> sample_activity() {
  const auto desk = platform::desktop();
  auto& poller = *desk->input_state;
  if (!poller.is_trusted(true)) return std::nullopt;
  const auto pointer = poller.pointer();
  if (!pointer) return std::nullopt;
  ActivitySample s;
  s.pointer = {to_i32(pointer->x), to_i32(pointer->y)};
  s.key_down = poller.any_key_down();
  s.app = desktop_frontmost_app_name();
  return s;
}

std::optional<UsageItem> next_usage_item(UsageTable::const_iterator& it, UsageTable::const_iterator end) {
  if (it == end) return std::nullopt;
  UsageItem item{it->first, it->second};
  ++it;
  return item;
}

namespace {

// The loop proper, with one shared, complete block of hooks.
asio::awaitable<void> run_usage(state::SharedState state, RelaySender tx, std::shared_ptr<const UsageHooks> hooks_ptr) {
  // GCC 12 destroys a lambda temporary written inside a co_await expression twice,
  // so the job is a named local, moved in, and captures only this plain pointer
  // (the frame keeps the block alive while it waits).
  const UsageHooks* const hooks = hooks_ptr.get();
  try {
    UsageTable usage;
    std::pair<std::int32_t, std::int32_t> last_pos{0, 0};
    std::int64_t last_active = hooks_ptr->now_secs();
    std::uint32_t ticks = 0;
    for (;;) {
      co_await hooks_ptr->sleep(std::chrono::seconds(USAGE_TICK_SECS));

      {
        auto guard = co_await state.lock();
        const bool ahead = guard->discovery_until.has_value() && *guard->discovery_until > hooks_ptr->now_secs();
        guard.unlock();
        if (!ahead) break;
      }

      // A job that fails gives the failed sample. The job catches its own exception:
      // none crosses the co_await.
      auto sample_job = [hooks]() -> std::optional<ActivitySample> {
        try {
          return hooks->sample();
        } catch (...) {
          return std::nullopt;
        }
      };
      auto got = co_await run_blocking(std::move(sample_job));
      ActivitySample sample;  // pointer (0, 0), no key, no application
      if (got) sample = std::move(*got);

      if (sample.pointer != last_pos || sample.key_down) {
        last_pos = sample.pointer;
        last_active = hooks_ptr->now_secs();
      }

      // Subtraction in 64 bits cannot overflow for clock values after 1970.
      if (hooks_ptr->now_secs() - last_active < USAGE_IDLE_SECS && sample.app)
        usage[*sample.app] += static_cast<std::uint64_t>(USAGE_TICK_SECS);

      ticks += 1;
      if (ticks >= USAGE_REPORT_TICKS && !usage.empty()) {
        UsageTable drained;
        drained.swap(usage);
        std::vector<UsageItem> items;
        items.reserve(drained.size());
        auto it = drained.cbegin();
        while (auto item = next_usage_item(it, drained.cend())) items.push_back(std::move(*item));
        (void)tx.send(usage_message(items));  // a refused report is lost
        ticks = 0;
      }
    }
  } catch (...) {
    // Whatever went wrong, the flag below is cleared so that a later deadline can
    // start a new task.
  }
  auto guard = co_await state.lock();
  guard->usage_running = false;
}

}  // namespace

asio::awaitable<void> usage_loop(state::SharedState state, RelaySender tx, UsageHooks hooks) {
  auto hooks_ptr = std::make_shared<const UsageHooks>(complete(std::move(hooks), default_usage_hooks()));
  return run_usage(std::move(state), std::move(tx), std::move(hooks_ptr));
}

void maybe_start_usage(state::Inner& inner, state::SharedState state, RelaySender tx, asio::any_io_executor ex, UsageHooks hooks) {
  hooks = complete(std::move(hooks), default_usage_hooks());
  if (inner.usage_running || !inner.discovery_until || !(*inner.discovery_until > hooks.now_secs())) return;
  inner.usage_running = true;
  asio::co_spawn(ex, usage_loop(std::move(state), std::move(tx), std::move(hooks)), [](std::exception_ptr) {});
}

void maybe_start_usage(state::Inner& inner, state::SharedState state, RelaySender tx, asio::any_io_executor ex) {
  maybe_start_usage(inner, std::move(state), std::move(tx), std::move(ex), UsageHooks{});
}

}  // namespace mc::relay
