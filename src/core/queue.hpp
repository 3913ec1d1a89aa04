// The outbound queue of one relay connection and the process-wide wake signal.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mc {

namespace detail {
struct RelayQueue;
// How many waits are joined to RELAY_WAKE right now (for tests and diagnostics).
std::size_t relay_wake_waiter_count();
}

// Sending end: cheap to copy; every copy feeds the same queue. send() never waits;
// once the receiver is gone it fails and hands the text back.
class RelaySender {
 public:
  // nullopt on success; the text when the receiving end is gone.
  std::optional<std::string> send(std::string text) const;
  bool is_closed() const;

 private:
  friend struct RelayQueuePair;
  std::shared_ptr<detail::RelayQueue> q_;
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
// Releases every waiter joined now; does nothing (and remembers nothing) otherwise.
void wake_relay();

}  // namespace mc
