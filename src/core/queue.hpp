// The outbound queue of one relay connection and the process-wide wake signal.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace mc {

namespace detail {
struct RelayQueue;
struct OpenRequest;
struct Signal;
// How many waits are joined to RELAY_WAKE right now (for tests and diagnostics).
std::size_t relay_wake_waiter_count();
}

// What a queue holds for the service's requests: the weight of those started and not
// answered yet (running, or their answer still queued), and the bytes of the answers
// that wait to be written.
struct RequestLoad {
  std::size_t open_weight = 0;
  std::size_t answer_bytes = 0;
};

// How far one text sent with RelaySender::send_followed has gone: pending while it
// waits in the queue or the loop is writing it, no longer once the loop has written it
// (the network has taken it, but for what the kernel may keep unsent) or the queue has
// been dropped.
class Delivery {
 public:
  bool pending() const { return !writing_.expired(); }

 private:
  friend class RelaySender;
  std::weak_ptr<const void> writing_;
};

// Sending end: cheap to copy; every copy feeds the same queue. send() never waits;
// once the receiver is gone it fails and the text is dropped.
class RelaySender {
 public:
  // Failure "channel closed" when the receiving end is gone.
  Result<Done> send(std::string text) const;
  // As send(), for a producer that waits for its previous text before it makes the next.
  Result<Delivery> send_followed(std::string text) const;
  bool is_closed() const;
  // A sender for the answer to a request that starts now: the request counts with
  // `weight` on the queue until its answer (the first text sent through this sender or
  // a copy) is taken from the queue, or until this sender and all its copies are gone.
  RelaySender for_request(std::size_t weight = 1) const;

 private:
  friend struct RelayQueuePair;
  Result<Done> push(std::string text, std::shared_ptr<const void> writing) const;

  std::shared_ptr<detail::RelayQueue> q_;
  std::shared_ptr<detail::OpenRequest> request_;
};

// A text taken from the queue by the loop that writes it. `writing` is held until the
// text is written: its sender's Delivery is pending until then.
struct Outgoing {
  std::string text;
  std::shared_ptr<const void> writing;
};

// A wake-up call for one waiting coroutine. fire() may come from any thread and never
// waits; wait() returns once for all the fires since it last returned, at once when
// one came in between. Copies share one signal.
class WakeUp {
 public:
  explicit WakeUp(const boost::asio::any_io_executor& ex);
  void fire() const;
  // True when fired; false when the wait was cancelled (the losing side of a race),
  // which takes no fire away.
  boost::asio::awaitable<bool> wait() const;

 private:
  friend class RelayReceiver;
  friend class RelayWakeWait;
  std::shared_ptr<detail::Signal> s_;
};

// Receiving end, owned by one session loop. Destroying it closes the queue.
class RelayReceiver {
 public:
  RelayReceiver(RelayReceiver&&) noexcept;
  RelayReceiver& operator=(RelayReceiver&&) noexcept;
  ~RelayReceiver();
  // Waits for the next text in queue order. One wait at a time; a cancelled wait
  // (the losing side of a race) takes nothing from the queue.
  boost::asio::awaitable<std::string> receive();
  // The next text if one is queued now.
  std::optional<std::string> try_receive();
  // The same, for a loop that tells the sender when the text is written: it keeps the
  // Outgoing until then.
  std::optional<Outgoing> try_take();
  // Fires `ready` on every text queued from now on, and whenever a request is closed
  // without an answer, for a loop that waits on several sources at once and takes texts
  // with try_receive. Not for use with receive().
  void fire_on_send(const WakeUp& ready);
  RequestLoad requests() const;

 private:
  friend struct RelayQueuePair;
  RelayReceiver() = default;
  std::shared_ptr<detail::RelayQueue> q_;
};

struct RelayQueuePair {
  RelaySender sender;
  RelayReceiver receiver;
  static RelayQueuePair create();
};

// RELAY_WAKE: notify-all, no memory. The wait joins at the moment it starts and can be
// raced against other waits (awaitable_operators ||) and abandoned without leaking;
// the racing coroutine must run on a strand (Runtime::new_strand), as for any ||.
boost::asio::awaitable<void> wait_relay_wake();

// A wait on RELAY_WAKE that joins when it is made and leaves when it is destroyed: a
// wake fired in between, before wait() is awaited, still ends that wait. For a waiter
// that must be joined before something else starts.
class RelayWakeWait {
 public:
  explicit RelayWakeWait(const boost::asio::any_io_executor& ex);
  ~RelayWakeWait();
  RelayWakeWait(const RelayWakeWait&) = delete;
  RelayWakeWait& operator=(const RelayWakeWait&) = delete;
  // Returns when a wake fired since the join (or the previous wait).
  boost::asio::awaitable<void> wait();

 private:
  WakeUp signal_;
  std::list<std::weak_ptr<detail::Signal>>::iterator entry_;  // in RELAY_WAKE's list
};
// Releases every waiter joined now; does nothing (and remembers nothing) otherwise.
void wake_relay();

}  // namespace mc
