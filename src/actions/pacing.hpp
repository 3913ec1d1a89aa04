// How an action is carried out: where its blocking steps run, how it pauses, and
// the looks at the live state that may refuse it when it starts or end it early.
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
  // Done while the action may still go on, else the text that ends it.
  virtual boost::asio::awaitable<Status> check() = 0;
  // Runs `burst`, a short piece of blocking work that reads the desktop for the
  // service or sends input, when the action may still act at the moment the work
  // starts; otherwise runs nothing and fails with the text that ends the action.
  virtual boost::asio::awaitable<Status> act(std::function<void()> burst) = 0;
  // As act, for a burst that reads the desktop for the service; done only when the
  // action may still go on once the burst has finished too, so that nothing read
  // after the action was ended reaches the service.
  virtual boost::asio::awaitable<Status> observe(std::function<void()> burst) = 0;
  // Runs blocking work that needs no look (the action's own reads, releases).
  virtual boost::asio::awaitable<void> run(std::function<void()> job) = 0;
  virtual boost::asio::awaitable<void> pause(std::uint64_t ms) = 0;
};

// Everything on the calling thread, the pauses through the desktop's sleeper;
// nothing ends an action early.
class InlinePacing final : public Pacing {
 public:
  boost::asio::awaitable<Status> check() override;
  boost::asio::awaitable<Status> act(std::function<void()> burst) override;
  boost::asio::awaitable<Status> observe(std::function<void()> burst) override;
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
