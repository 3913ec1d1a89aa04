// How a driving action is carried out: where its blocking steps run, how it pauses,
// and the check before every burst of input that may end it early.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"

namespace mc::actions {

class Pacing {
 public:
  virtual ~Pacing() = default;
  // Runs `burst`, a short piece of blocking work that sends input and ends in a sync
  // with the server, when the action may still act; otherwise runs nothing and fails
  // with the text that ends the action.
  virtual boost::asio::awaitable<Status> act(std::function<void()> burst) = 0;
  // Runs blocking work that sends no input (reads of the desktop, releases).
  virtual boost::asio::awaitable<void> run(std::function<void()> job) = 0;
  virtual boost::asio::awaitable<void> pause(std::uint64_t ms) = 0;
};

// Everything on the calling thread, the pauses through the desktop's sleeper;
// nothing ends an action early.
class InlinePacing final : public Pacing {
 public:
  boost::asio::awaitable<Status> act(std::function<void()> burst) override;
  boost::asio::awaitable<void> run(std::function<void()> job) override;
  boost::asio::awaitable<void> pause(std::uint64_t ms) override;
};

namespace detail {
template <typename T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

// Runs a coroutine of this room to its end on the calling thread (with InlinePacing
// it never leaves that thread) and returns its result.
template <typename T>
T run_inline(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(ctx, detail::keep(std::move(work), out), [&](std::exception_ptr e) { failed = e; });
  ctx.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace mc::actions
