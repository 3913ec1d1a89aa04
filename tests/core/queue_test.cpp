/*
 * Tests the relay queue, which carries text from senders on any thread to one coroutine receiver,
 * and the two wake signals. RelayQueuePair::create gives a copyable sender and a receiver; once
 * the receiver is destroyed, every send fails with "channel closed". A followed send returns a
 * Delivery that stays pending until its taken Outgoing is dropped, and per-request senders add
 * weight to the receiver's request tally until their first text is taken or the sender goes. The
 * shared relay wake releases only waiters already joined, while a WakeUp keeps fires made before
 * its wait; in each raced await, index 0 means the first operand won.
 */
#include "core/queue.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "support/async.hpp"

namespace mc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Polls every millisecond for state changed on other threads, giving up with false once the limit
// has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Texts are tagged "p:i", and only each producer's own order is checked, since how producers
// interleave is free.
TEST(RelayQueue, KeepsOrderOfEveryProducerAcrossThreads) {
  Runtime rt(2);
  auto [tx, rx] = RelayQueuePair::create();
  constexpr int PRODUCERS = 4, EACH = 2000;

  // The consumer stops at exactly PRODUCERS * EACH texts, 8000, so the future is ready only once
  // all of them have arrived.
  auto consume = [](RelayReceiver rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (got.size() < PRODUCERS * EACH) got.push_back(co_await rx.receive());
    co_return got;
  };
  auto fut = asio::co_spawn(rt.executor(), consume(std::move(rx)), asio::use_future);

  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    // Each thread holds its own copy of the sender, and the yield every 256 sends mixes the
    // interleaving.
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < EACH; ++i) {
        ASSERT_TRUE(tx.send(std::to_string(p) + ":" + std::to_string(i)));
        if (i % 256 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto got = fut.get();

  // next[p] is the index expected next from producer p: after "2:0" and "2:1" it is 2.
  std::vector<int> next(PRODUCERS, 0);
  for (const auto& s : got) {
    int p = std::stoi(s.substr(0, s.find(':')));
    int i = std::stoi(s.substr(s.find(':') + 1));
    ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
}

TEST(RelayQueue, SendAfterReceiverIsGoneFails) {
  auto pair = RelayQueuePair::create();
  // A copy shares the queue, so it sees the receiver go too; a default-built sender fails with the
  // same message.
  RelaySender clone = pair.sender;
  EXPECT_TRUE(pair.sender.send("queued"));
  EXPECT_FALSE(clone.is_closed());
  EXPECT_EQ(pair.receiver.try_receive(), "queued");
  EXPECT_EQ(pair.receiver.try_receive(), std::nullopt);
  { RelayReceiver gone = std::move(pair.receiver); }
  EXPECT_TRUE(clone.is_closed());
  for (const Status& sent : {pair.sender.send("late"), clone.send("late too"), RelaySender{}.send("nowhere")}) {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "channel closed");
  }
}

// The Delivery is pending while its text is queued and while the taken Outgoing lives. It clears
// when the Outgoing is reset, or when the receiver drops the queued text.
TEST(RelayQueue, AFollowedTextIsPendingUntilWrittenOrDropped) {
  auto pair = RelayQueuePair::create();
  Result<Delivery> first = pair.sender.send_followed("first");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->pending()) << "queued";
  std::optional<Outgoing> taken = pair.receiver.try_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "first");
  EXPECT_TRUE(first->pending()) << "being written";
  taken.reset();
  EXPECT_FALSE(first->pending()) << "written";

  Result<Delivery> second = pair.sender.send_followed("second");
  ASSERT_TRUE(second);
  { RelayReceiver gone = std::move(pair.receiver); }
  EXPECT_FALSE(second->pending()) << "dropped with the queue";
  Result<Delivery> late = pair.sender.send_followed("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "channel closed");
}

TEST(RelayQueue, ReceiveWaitsForSendFromAnotherThread) {
  Runtime rt(1);
  auto [tx, rx] = RelayQueuePair::create();
  auto fut = asio::co_spawn(
      rt.executor(),
      [](RelayReceiver rx) -> asio::awaitable<std::string> { co_return co_await rx.receive(); }(
          std::move(rx)),
      asio::use_future);
  // The 20 ms pause gives the coroutine time to reach receive, so a not-ready future shows it is
  // really waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  std::thread([tx = tx] { EXPECT_TRUE(tx.send("hi")); }).join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "hi");
}

TEST(RelayQueue, AbandonedReceiveLosesNothing) {
  Runtime rt(1);
  auto [tx, rx] = RelayQueuePair::create();
  auto text = test::run_on(rt, [](RelaySender tx, RelayReceiver rx) -> asio::awaitable<std::string> {
    // The sleep wins with index 1. The later "after" still comes out of the next receive, so the
    // abandoned receive took nothing.
    auto first = co_await (rx.receive() || test::sleep_for(10ms));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(tx.send("after"));
    co_return co_await rx.receive();
  }(tx, std::move(rx)));
  EXPECT_EQ(text, "after");
}

TEST(RelayQueue, ARequestIsOpenUntilItsAnswerIsTakenOrItsSenderIsGone) {
  Runtime rt(1);  // outlives the queue, whose wake-up runs on it
  auto pair = RelayQueuePair::create();
  auto load = [&] { return std::pair(pair.receiver.requests().open_weight, pair.receiver.requests().answer_bytes); };
  using Load = std::pair<std::size_t, std::size_t>;

  // for_request(3) adds weight 3 and for_request() adds weight 1, giving an open weight of 4.
  // answer_bytes counts the 6 bytes of "answer", the first text of that request through either
  // copy, and not "more".
  RelaySender answered = pair.sender.for_request(3);
  RelaySender copy = answered;
  std::optional<RelaySender> dropped = pair.sender.for_request();
  EXPECT_EQ(load(), Load(4, 0));
  ASSERT_TRUE(pair.sender.send("plain"));
  ASSERT_TRUE(copy.send("answer"));
  ASSERT_TRUE(answered.send("more"));  // only the first text answers
  EXPECT_EQ(load(), Load(4, 6)) << "queued, not yet taken";

  // A loop waiting for room hears of a request that ended without an answer.
  WakeUp looked(rt.executor());
  pair.receiver.fire_on_send(looked);
  // fired() reports whether the registered WakeUp fired within 50 ms.
  auto fired = [&] {
    return test::run_on(rt, [](WakeUp w) -> asio::awaitable<bool> {
      co_return (co_await (w.wait() || test::sleep_for(50ms))).index() == 0;
    }(looked));
  };
  EXPECT_FALSE(fired());
  // Dropping the unanswered request fires the WakeUp and takes its weight of 1 off. Taking "plain"
  // then changes nothing, while taking "answer" closes weight 3 and its bytes.
  dropped.reset();
  EXPECT_TRUE(fired());
  EXPECT_EQ(load(), Load(3, 6));
  EXPECT_EQ(pair.receiver.try_receive(), "plain");
  EXPECT_EQ(load(), Load(3, 6));
  EXPECT_EQ(pair.receiver.try_receive(), "answer");
  EXPECT_EQ(load(), Load(0, 0));
  EXPECT_EQ(pair.receiver.try_receive(), "more");
  EXPECT_EQ(load(), Load(0, 0));
}

class RelayWake : public ::testing::Test {
 protected:
  // The relay wake is shared across tests, so each test must end with no waiter left joined to it.
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return detail::relay_wake_waiter_count() == 0; }));
  }
};

// A wake with nobody joined is dropped, so the later wait loses to its 50 ms sleep.
TEST_F(RelayWake, WakeWithoutWaiterIsNotRemembered) {
  Runtime rt(1);
  wake_relay();
  auto r = test::run_on(rt, []() -> asio::awaitable<std::size_t> {
    auto won = co_await (wait_relay_wake() || test::sleep_for(50ms));
    co_return won.index();
  }());
  EXPECT_EQ(r, 1u) << "the earlier wake cut the wait short";
}

TEST_F(RelayWake, WakeReleasesEveryJoinedWaiter) {
  Runtime rt(2);
  std::atomic<int> woken{0};
  constexpr int WAITERS = 3;
  for (int i = 0; i < WAITERS; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&woken]() -> asio::awaitable<void> {
          co_await wait_relay_wake();
          ++woken;
        },
        asio::detached);
  }
  // All three must have joined before the wake, which would otherwise be lost for any that joined
  // late.
  ASSERT_TRUE(eventually([] { return detail::relay_wake_waiter_count() == WAITERS; }));
  std::thread([] { wake_relay(); }).join();
  EXPECT_TRUE(eventually([&] { return woken == WAITERS; }));
}

TEST_F(RelayWake, AWaitJoinedBeforeItIsAwaitedHearsAWakeInBetween) {
  Runtime rt(1);
  auto r = test::run_on(rt, []() -> asio::awaitable<std::size_t> {
    // Building the RelayWakeWait joins at once, so the wake made before awaiting it is kept and
    // the wait wins.
    RelayWakeWait joined(co_await asio::this_coro::executor);
    EXPECT_EQ(detail::relay_wake_waiter_count(), 1u);
    wake_relay();  // while the coroutine is busy with something else
    auto won = co_await (joined.wait() || test::sleep_for(2s));
    co_return won.index();
  }());
  EXPECT_EQ(r, 0u) << "the wake fired before the wait was awaited was lost";
}

TEST(WakeUp, FiresBeforeTheWaitMergeIntoOneAndACancelledWaitTakesNone) {
  Runtime rt(1);
  auto turns = test::run_on(rt, []() -> asio::awaitable<std::vector<std::size_t>> {
    WakeUp w(co_await asio::this_coro::executor);
    std::vector<std::size_t> won;
    // Three fires merge into one: the first wait wins and the second has nothing left and times
    // out. A fire from another thread, through a copy, then wakes the third.
    for (int i = 0; i < 3; ++i) w.fire();
    won.push_back((co_await (w.wait() || test::sleep_for(1s))).index());     // the pending fire
    won.push_back((co_await (w.wait() || test::sleep_for(20ms))).index());   // nothing left
    std::thread([w] { w.fire(); }).join();
    won.push_back((co_await (w.wait() || test::sleep_for(1s))).index());     // from another thread
    co_return won;
  }());
  EXPECT_EQ(turns, (std::vector<std::size_t>{0, 1, 0}));
}

TEST_F(RelayWake, RacedWaitCanBeAbandonedWithoutLeaking) {
  Runtime rt(2);
  // Fifty waits each lose to a 1 ms sleep. Each abandoned wait must leave the waiter count, and
  // the signal must still wake a new waiter afterwards.
  for (int round = 0; round < 50; ++round) {
    auto r = test::run_on(rt, []() -> asio::awaitable<std::size_t> {
      auto won = co_await (wait_relay_wake() || test::sleep_for(1ms));
      co_return won.index();
    }());
    EXPECT_EQ(r, 1u);
  }
  EXPECT_EQ(detail::relay_wake_waiter_count(), 0u);
  // The signal still works after the abandoned waits.
  auto fut = asio::co_spawn(rt.executor(), wait_relay_wake(), asio::use_future);
  ASSERT_TRUE(eventually([] { return detail::relay_wake_waiter_count() == 1; }));
  wake_relay();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace mc
