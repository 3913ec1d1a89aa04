#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"

namespace mc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingPool, ResultsAndExceptionsReachTheCoroutineOnItsRuntime) {
  Runtime rt(2);
  auto outcome = test::run_on(rt, [&rt]() -> asio::awaitable<std::string> {
    auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_TRUE(rt.context().get_executor().running_in_this_thread());
    co_await run_blocking([] {});
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(rt.context().get_executor().running_in_this_thread());
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(outcome, "job failed");
}

TEST(BlockingPool, JobNeverWaitsBehindBusyThreads) {
  // Every job blocks until all have started: a pool that did not grow would hang here.
  constexpr int JOBS = 12;
  Runtime rt(2);
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  auto job = [&] {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return started >= JOBS; });
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < JOBS; ++i)
    done.push_back(asio::co_spawn(rt.executor(), run_blocking(job), asio::use_future));
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "a job waited behind a busy thread";
  }
}

TEST(BlockingPool, AFloodBeyondTheCeilingQueuesAndLosesNothing) {
  const std::size_t ceiling = detail::blocking_pool_ceiling();
  const std::size_t jobs = ceiling * 3;
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0, most = 0, finished = 0;
  bool open = false;
  for (std::size_t i = 0; i < jobs; ++i) {
    post_blocking([&] {
      std::unique_lock lock(m);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
      --running;
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return running == ceiling; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running, ceiling) << "no thread beyond the ceiling";
    EXPECT_LE(detail::blocking_pool_threads(), ceiling);
    open = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == jobs; })) << finished << " of " << jobs;
  }
  EXPECT_EQ(most, ceiling);
}

TEST(Runtime, StopsWithPendingWork) {
  auto rt = std::make_unique<Runtime>(3);
  asio::co_spawn(rt->executor(), test::sleep_for(1h), [](std::exception_ptr) {});
  rt.reset();  // must return
  SUCCEED();
}

}  // namespace
}  // namespace mc
