// The asynchronous runtime (an io_context run by a few worker threads) and the
// growable blocking pool that runs every action, capture and sample.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace mc {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0);  // 0: a small default
  ~Runtime();                              // stops and joins; not from a worker
  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  // A new strand of the context. A coroutine that races waits with the `||` of
  // awaitable_operators must run on a strand: the racing branches run on the
  // coroutine's executor, and on the bare multi-threaded context they would finish
  // and be cancelled on two threads at once.
  boost::asio::any_io_executor new_strand();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `job` on the blocking pool: on an idle pool thread, else on a new one while
// the pool is below its ceiling (a small multiple of the cores), else as soon as a
// thread is free, in the order of posting.
void post_blocking(std::function<void()> job);

namespace detail {
std::size_t blocking_pool_threads();  // pool threads alive now
std::size_t blocking_pool_ceiling();
std::size_t blocking_pool_queued();   // jobs posted and not yet taken by a thread
}  // namespace detail

// Runs `job` on the blocking pool (see post_blocking) and resumes the awaiting
// coroutine on its own executor with the job's result; an exception of the job is
// rethrown in the coroutine.
//
// Name the job before awaiting it: `auto job = [..]{..}; co_await run_blocking(std::move(job));`.
// GCC 12 destroys a class-type temporary that stands inside a co_await expression twice,
// so `co_await run_blocking([p] { .. })` drops a reference of every captured shared
// pointer once too often (a use-after-free under AddressSanitizer).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F job);

// Blocking, from a pool thread: runs `work` on the runtime `ex` and waits for its value;
// none when it failed or the runtime ended before it ran. What `work` waits for (the
// state lock, say) must never itself wait for the pool.
template <typename T>
std::optional<T> wait_on_runtime(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work);

}  // namespace mc

#include "core/runtime_impl.hpp"
