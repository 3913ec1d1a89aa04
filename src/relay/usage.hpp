// Usage discovery: while the discovery deadline lies ahead, one task samples the
// computer every 15 seconds and reports the seconds counted per application.
//
// How the session loop uses it, with the state lock held, after it has stored a new
// `discovery_until` from a "welcome" or "discovery" message:
//
//   mc::relay::maybe_start_usage(*guard, state, tx, co_await boost::asio::this_coro::executor);
//
// `tx` is a clone of the loop's own RelaySender; the task keeps it for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/queue.hpp"
#include "relay/protocol.hpp"
#include "state/state.hpp"

namespace mc::relay {

inline constexpr std::int64_t USAGE_TICK_SECS = 15;
inline constexpr std::int64_t USAGE_IDLE_SECS = 60;
inline constexpr std::uint32_t USAGE_REPORT_TICKS = 20;

// One look at the computer. A failed sample is pointer (0, 0), no key, no app.
struct ActivitySample {
  std::pair<std::int32_t, std::int32_t> pointer{0, 0};  // global display points
  bool key_down = false;
  std::optional<std::string> app;
};

// What the usage task needs from the computer and the clock; empty members take the
// real ones (see default_usage_hooks()).
struct UsageHooks {
  // Blocking: one sample, or nullopt when the input-state poller cannot start (no
  // permission). May throw: counts as a failed sample.
  std::function<std::optional<ActivitySample>()> sample;
  // Whole Unix seconds by the wall clock (0 before 1970).
  std::function<std::int64_t()> now_secs;
  // The pause before each tick, awaited on the task's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// The real sample, clock and timer.
UsageHooks default_usage_hooks();

// Whole seconds since 1970 by the system clock, truncated; 0 before 1970.
std::int64_t now_secs();

// Blocking job: the real sample (pointer, keys held, frontmost application), or
// nullopt when the input-state poller cannot start.
std::optional<ActivitySample> sample_activity();

// Starts the usage task when none runs and `discovery_until` is strictly later than
// now; sets `usage_running` under the caller's lock. Otherwise does nothing.
void maybe_start_usage(state::Inner& inner, state::SharedState state, RelaySender tx,
                       boost::asio::any_io_executor ex);
void maybe_start_usage(state::Inner& inner, state::SharedState state, RelaySender tx,
                       boost::asio::any_io_executor ex, UsageHooks hooks);

// The usage task; spawned only by maybe_start_usage. Clears `usage_running` as its
// last act, also when something inside it failed.
boost::asio::awaitable<void> usage_loop(state::SharedState state, RelaySender tx, UsageHooks hooks);

// The seconds counted per application since the last report.
using UsageTable = std::unordered_map<std::string, std::uint64_t>;

// One step over a drained table: the next (name, seconds) entry as a report item
// (sent as {"kind":"app","name":…,"seconds":…}), or none when `it` reached the end.
std::optional<UsageItem> next_usage_item(UsageTable::const_iterator& it, UsageTable::const_iterator end);

}  // namespace mc::relay
