// The relay supervisor on a strand of a test's runtime, stopped by cancellation.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "core/runtime.hpp"
#include "relay/supervisor.hpp"
#include "state/state.hpp"

namespace mc::test {

class SupervisorRun {
 public:
  SupervisorRun(Runtime& rt, state::SharedState state, std::shared_ptr<AppHandle> app, relay::RelayOptions options)
      : strand_(boost::asio::make_strand(rt.executor())) {
    done_ = boost::asio::co_spawn(
        strand_, relay::relay_supervisor(std::move(state), std::move(app), std::move(options)),
        boost::asio::bind_cancellation_slot(signal_->slot(), boost::asio::use_future));
  }
  ~SupervisorRun() { stop(); }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::asio::post(strand_, [this] { signal_->emit(boost::asio::cancellation_type::terminal); });
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the supervisor did not stop";
    // The future is ready while the strand is still unwinding the finished coroutine's
    // handler; the signal (and the handler it owns) goes away on the strand, after that.
    auto gone = std::make_shared<std::promise<void>>();
    auto signal = std::shared_ptr<boost::asio::cancellation_signal>(std::move(signal_));
    boost::asio::post(strand_, [signal, gone]() mutable {
      signal.reset();
      gone->set_value();
    });
    EXPECT_EQ(gone->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::unique_ptr<boost::asio::cancellation_signal> signal_ =
      std::make_unique<boost::asio::cancellation_signal>();
  std::future<void> done_;
  bool stopped_ = false;
};

}  // namespace mc::test
