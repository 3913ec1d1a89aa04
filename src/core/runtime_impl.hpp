// Template part of runtime.hpp: awaiting a job of the blocking pool.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mc {

namespace detail {

// Carries a job's result or its exception from the pool thread back to the awaiting coroutine;
// value stays empty when error is set.
template <typename R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};

// The void job has no value to hand back, so only an exception travels.
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F job) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "a blocking job returns a value");
  using Outcome = detail::BlockingOutcome<R>;

  // Called by async_initiate with the coroutine's completion handler; the handler's associated
  // executor is where the coroutine will resume.
  auto initiate = [](auto handler, F job) {
    using Handler = decltype(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    struct Pending {
      Handler handler;
      // Keeps the resuming executor's context counted as busy while the job runs on the pool, so
      // its run loop does not return for lack of work.
      boost::asio::executor_work_guard<decltype(ex)> work;
      F job;
      // Held by the pool thread while it hands the result over, so the runtime cannot
      // resume (and a test cannot destroy it) while that thread is still inside post.
      std::mutex posting{};
    };
    // Shared by the pool job and the resume handler, so Pending lives until whichever of the two
    // finishes last.
    auto pending = std::shared_ptr<Pending>(
        new Pending{std::move(handler), boost::asio::make_work_guard(ex), std::move(job)});
    post_blocking([pending]() mutable {
      auto outcome = std::make_shared<Outcome>();
      try {
        if constexpr (std::is_void_v<R>) {
          pending->job();
        } else {
          outcome->value.emplace(pending->job());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      auto ex = pending->work.get_executor();
      // Held across post; the handler below first takes and drops this same lock, so it cannot
      // resume the coroutine until this thread has left post.
      std::lock_guard posting(pending->posting);
      boost::asio::post(ex, [pending, outcome]() mutable {
        { std::lock_guard handed_over(pending->posting); }
        pending->work.reset();
        pending->handler(std::move(*outcome));
      });
    });
  };

  // Suspends until the handler is called with the Outcome on the coroutine's executor.
  Outcome outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                         void(Outcome)>(
      initiate, boost::asio::use_awaitable, std::move(job));
  // The job's exception is rethrown here, in the coroutine, rather than on the pool thread.
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*outcome.value);
  }
}

template <typename T>
std::optional<T> wait_on_runtime(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
  // Shared with the completion handler; after the reset below the handler's copy is the only
  // owner, so dropping the handler unrun breaks the promise.
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  boost::asio::co_spawn(ex, std::move(work), [answer](std::exception_ptr e, T value) {
    if (e) {
      answer->set_exception(e);
    } else {
      answer->set_value(std::move(value));
    }
  });
  answer.reset();  // a runtime that drops the work breaks the promise
  try {
    // Blocks this pool thread until the coroutine completes; an exception from work and a broken
    // promise both end in the catch and give nullopt.
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace mc
