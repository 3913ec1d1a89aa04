#include "core/queue.hpp"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace mc {

namespace detail {

// A one-slot signal a suspended coroutine waits on; any thread may fire it. The flag
// is what counts: the channel only wakes the waiter, and a wake it hands to a wait
// that was being cancelled at that moment is not lost, since the flag stays set.
struct Signal {
  explicit Signal(const asio::any_io_executor& ex) : ch(ex, 1) {}

  void fire() {
    {
      std::lock_guard lock(m);
      pending = true;
    }
    ch.try_send(boost::system::error_code{});
  }

  // True when fired; false when cancelled.
  asio::awaitable<bool> wait() {
    for (;;) {
      {
        std::lock_guard lock(m);
        if (pending) {
          pending = false;
          co_return true;
        }
      }
      auto [ec] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }

  std::mutex m;
  bool pending = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

}  // namespace detail

namespace {

using detail::Signal;

void fire(Signal& s) { s.fire(); }

}  // namespace

WakeUp::WakeUp(const asio::any_io_executor& ex) : s_(std::make_shared<Signal>(ex)) {}

void WakeUp::fire() const { s_->fire(); }

asio::awaitable<bool> WakeUp::wait() const {
  auto keep = s_;
  const bool fired = co_await keep->wait();
  co_return fired;
}

namespace detail {

struct Queued {
  std::string text;
  std::shared_ptr<const void> writing;  // a followed text's
  bool answer = false;     // the answer to an open request
  std::size_t weight = 0;  // that request's
};

struct RelayQueue {
  std::mutex m;
  std::deque<Queued> items;
  bool closed = false;
  RequestLoad load;
  // Created by the receiver's first wait, with the receiver's executor, and dropped
  // with the receiver, so it never outlives the runtime the receiver ran on.
  std::shared_ptr<Signal> ready;
};

// One open request; its answer or its end closes it.
struct OpenRequest {
  OpenRequest(std::shared_ptr<RelayQueue> queue, std::size_t w) : q(std::move(queue)), weight(w) {
    std::lock_guard lock(q->m);
    q->load.open_weight += weight;
  }
  ~OpenRequest() {
    if (answered) return;
    std::shared_ptr<Signal> ready;
    {
      std::lock_guard lock(q->m);
      q->load.open_weight -= weight;
      ready = q->ready;
    }
    // A loop that waits for room to read again looks once more.
    if (ready) ready->fire();
  }
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

  std::shared_ptr<RelayQueue> q;
  const std::size_t weight;
  std::atomic<bool> answered{false};
};

}  // namespace detail

Status RelaySender::send(std::string text) const { return push(std::move(text), nullptr); }

Result<Delivery> RelaySender::send_followed(std::string text) const {
  auto writing = std::make_shared<bool>();
  Delivery delivery;
  delivery.writing_ = writing;
  if (Status sent = push(std::move(text), std::move(writing)); !sent) return std::move(sent.error());
  return delivery;
}

Status RelaySender::push(std::string text, std::shared_ptr<const void> writing) const {
  if (!q_) return fail("channel closed");
  // Only the first text answers; the request stays open until the loop takes it.
  const bool answer = request_ && !request_->answered.exchange(true);
  const std::size_t weight = answer ? request_->weight : 0;
  std::shared_ptr<Signal> ready;
  {
    std::lock_guard lock(q_->m);
    if (q_->closed) {
      q_->load.open_weight -= weight;
      return fail("channel closed");
    }
    if (answer) q_->load.answer_bytes += text.size();
    q_->items.push_back({std::move(text), std::move(writing), answer, weight});
    ready = q_->ready;
  }
  if (ready) fire(*ready);
  return done();
}

RelaySender RelaySender::for_request(std::size_t weight) const {
  RelaySender answering;
  answering.q_ = q_;
  if (q_) answering.request_ = std::make_shared<detail::OpenRequest>(q_, weight);
  return answering;
}

bool RelaySender::is_closed() const {
  if (!q_) return true;
  std::lock_guard lock(q_->m);
  return q_->closed;
}

namespace {

// The next text, under the queue's lock; an answer closes its request.
Outgoing take_front(detail::RelayQueue& q) {
  detail::Queued item = std::move(q.items.front());
  q.items.pop_front();
  if (item.answer) {
    q.load.open_weight -= item.weight;
    q.load.answer_bytes -= item.text.size();
  }
  return {std::move(item.text), std::move(item.writing)};
}

}  // namespace

RelayReceiver::RelayReceiver(RelayReceiver&&) noexcept = default;

RelayReceiver& RelayReceiver::operator=(RelayReceiver&& other) noexcept {
  if (this != &other) {
    RelayReceiver gone(std::move(*this));
    q_ = std::move(other.q_);
  }
  return *this;
}

RelayReceiver::~RelayReceiver() {
  if (!q_) return;
  std::shared_ptr<Signal> ready;
  {
    std::lock_guard lock(q_->m);
    q_->closed = true;
    while (!q_->items.empty()) (void)take_front(*q_);
    ready = std::move(q_->ready);
  }
}

std::optional<Outgoing> RelayReceiver::try_take() {
  if (!q_) return std::nullopt;
  std::lock_guard lock(q_->m);
  if (q_->items.empty()) return std::nullopt;
  return take_front(*q_);
}

std::optional<std::string> RelayReceiver::try_receive() {
  if (std::optional<Outgoing> next = try_take()) return std::move(next->text);
  return std::nullopt;
}

RequestLoad RelayReceiver::requests() const {
  if (!q_) return {};
  std::lock_guard lock(q_->m);
  return q_->load;
}

void RelayReceiver::fire_on_send(const WakeUp& ready) {
  if (!q_) return;
  std::lock_guard lock(q_->m);
  q_->ready = ready.s_;
}

asio::awaitable<std::string> RelayReceiver::receive() {
  if (!q_) throw std::logic_error("receive on a moved-from RelayReceiver");
  for (;;) {
    std::shared_ptr<Signal> ready;
    {
      std::lock_guard lock(q_->m);
      if (!q_->items.empty()) co_return take_front(*q_).text;
      if (!q_->ready) q_->ready = std::make_shared<Signal>(co_await asio::this_coro::executor);
      ready = q_->ready;
    }
    // A stale signal from an item already taken only costs one more turn of the loop.
    const bool fired = co_await ready->wait();
    if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

RelayQueuePair RelayQueuePair::create() {
  auto q = std::make_shared<detail::RelayQueue>();
  RelayQueuePair pair;
  pair.sender.q_ = q;
  pair.receiver.q_ = std::move(q);
  return pair;
}

// ---- RELAY_WAKE ----

namespace {

struct WakeSignal {
  std::mutex m;
  std::list<std::weak_ptr<Signal>> waiters;
};

WakeSignal& relay_wake() {
  // Created on first use; lives until the process ends.
  static WakeSignal* signal = new WakeSignal;
  return *signal;
}

}  // namespace

RelayWakeWait::RelayWakeWait(const asio::any_io_executor& ex) : signal_(ex) {
  WakeSignal& wake = relay_wake();
  std::lock_guard lock(wake.m);
  entry_ = wake.waiters.insert(wake.waiters.end(), signal_.s_);
}

RelayWakeWait::~RelayWakeWait() {
  WakeSignal& wake = relay_wake();
  std::lock_guard lock(wake.m);
  wake.waiters.erase(entry_);
}

asio::awaitable<void> RelayWakeWait::wait() {
  const bool fired = co_await signal_.wait();
  if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

asio::awaitable<void> wait_relay_wake() {
  // Leaves the signal however the wait ends: woken, abandoned, or its frame destroyed.
  RelayWakeWait joined(co_await asio::this_coro::executor);
  co_await joined.wait();
}

void wake_relay() {
  std::vector<std::shared_ptr<Signal>> joined;
  {
    WakeSignal& wake = relay_wake();
    std::lock_guard lock(wake.m);
    joined.reserve(wake.waiters.size());
    for (auto& w : wake.waiters) {
      if (auto s = w.lock()) joined.push_back(std::move(s));
    }
  }
  for (auto& s : joined) fire(*s);
}

namespace detail {
std::size_t relay_wake_waiter_count() {
  WakeSignal& wake = relay_wake();
  std::lock_guard lock(wake.m);
  return wake.waiters.size();
}
}  // namespace detail

}  // namespace mc
