// The asynchronous runtime (an io_context run by a few worker threads) and the
// growable blocking pool that runs every action, capture and sample.
#pragma once

#include <functional>
#include <memory>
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

// Runs `job` on the blocking pool (a new thread when every pool thread is busy) and
// resumes the awaiting coroutine on its own executor with the job's result; an
// exception of the job is rethrown in the coroutine.
void post_blocking(std::function<void()> job);

//
// Name the job before awaiting it: `auto job = [..]{..}; co_await run_blocking(std::move(job));`.
// GCC 12 destroys a class-type temporary that stands inside a co_await expression twice,
// so `co_await run_blocking([p] { .. })` drops a reference of every captured shared
// pointer once too often (a use-after-free under AddressSanitizer).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F job);

}  // namespace mc

#include "core/runtime_impl.hpp"
