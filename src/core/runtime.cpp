#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace mc {

// ---- Runtime ----

struct Runtime::Impl {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::mutex stop_m;
  bool stopped = false;
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  // Two: the workers only run coroutines between their waits (blocking work goes to
  // the blocking pool), and one more thread keeps the rest going while a settings
  // save waits on the disk or the credential store. More threads cost more than they
  // give: every handler posted to the context wakes an idle one, and a burst of relay
  // messages then spends its time handing the session's strand between threads.
  if (workers == 0) workers = 2;
  impl_->threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([ctx = &impl_->ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "runtime: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "runtime: unknown failure\n");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::context() { return impl_->ctx; }

asio::any_io_executor Runtime::executor() { return impl_->ctx.get_executor(); }

asio::any_io_executor Runtime::new_strand() { return asio::make_strand(impl_->ctx); }

void Runtime::stop() {
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // From a worker: stop the loop; whoever destroys the runtime joins the threads.
      impl_->ctx.stop();
      return;
    }
  }
  std::lock_guard lock(impl_->stop_m);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

// ---- Blocking pool ----

namespace {

// Grows on demand so that a job never waits behind a busy thread (an idle thread
// takes it when there is one, else a new thread starts), up to a ceiling: a flood of
// slow jobs must not start thousands of threads. Beyond the ceiling jobs wait in
// order for the next free thread; none is dropped. Threads idle for a while end.
class BlockingPool {
 public:
  void post(std::function<void()> job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= ceiling_) return;  // queued for the next thread that finishes
    ++threads_;
    ++idle_;  // the new thread counts as waiting until it takes its job
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception& e) {
      // No new thread: the job waits for a busy one to finish.
      std::fprintf(stderr, "blocking pool: %s\n", e.what());
      lock.lock();
      --idle_;
      --threads_;
    }
  }

  std::size_t threads() {
    std::lock_guard lock(m_);
    return threads_;
  }
  std::size_t ceiling() const { return ceiling_; }
  std::size_t queued() {
    std::lock_guard lock(m_);
    return jobs_.size();
  }

 private:
  static constexpr auto IDLE_EXIT = std::chrono::seconds(10);

  static std::size_t default_ceiling() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(16, 4 * cores);
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!cv_.wait_for(lock, IDLE_EXIT, [this] { return !jobs_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // run_blocking hands exceptions to the awaiting coroutine; plain jobs lose them.
      }
      job = nullptr;
      lock.lock();
      ++idle_;
    }
  }

  const std::size_t ceiling_ = default_ceiling();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

BlockingPool& blocking_pool() {
  // Lives until the process ends; its threads may still be waiting at exit.
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

}  // namespace

void post_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

namespace detail {
std::size_t blocking_pool_threads() { return blocking_pool().threads(); }
std::size_t blocking_pool_ceiling() { return blocking_pool().ceiling(); }
std::size_t blocking_pool_queued() { return blocking_pool().queued(); }
}  // namespace detail

}  // namespace mc
