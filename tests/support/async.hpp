// Runs coroutines to completion from a test's thread, with a time limit, so that a
// fault shows as a failed test instead of a hang.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace mc::test {

// Starts `aw` on a new strand of the runtime (so it may race waits with ||) and waits for its result; throws std::runtime_error when
// it takes longer than `limit`, and rethrows what the coroutine threw.
template <typename T>
T run_on(Runtime& rt, boost::asio::awaitable<T> aw,
         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    auto fut = boost::asio::co_spawn(rt.new_strand(), std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  } else {
    // co_spawn needs a result it can construct empty, which a Result is not.
    auto held = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto fut = boost::asio::co_spawn(rt.new_strand(), held(std::move(aw)), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish in time");
    return std::move(*fut.get());
  }
}

// Suspends the calling coroutine for `d`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace mc::test
