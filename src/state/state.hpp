// The one shared application state and its asynchronous lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/queue.hpp"
#include "core/types.hpp"
#include "store/config.hpp"

namespace mc::state {

struct Inner {
  store::Config config;
  std::optional<Session> session;
  // Counts the sessions begun here: a job of an earlier one never acts in a later
  // one, even one with the same id.
  std::uint64_t session_generation = 0;
  // The ids of the last sessions the person stopped, newest last (STOPPED_IDS_KEPT).
  std::deque<std::string> stopped_ids;
  std::optional<RelaySender> relay_tx;
  std::vector<Json> inbox;
  std::vector<Json> automations;
  bool online = false;
  std::optional<std::int64_t> discovery_until;
  bool usage_running = false;
};

// Shared, reference-counted handle to the asynchronous mutex around the one Inner.
// Copies share the same Inner. Waiters for the lock are suspended coroutines.
class SharedState {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();  // unlocks
    Inner& operator*() const;
    Inner* operator->() const;
    void unlock();  // early release; the guard is then empty

   private:
    friend class SharedState;
    struct Impl;
    explicit Guard(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
  };

  explicit SharedState(Inner inner);
  boost::asio::awaitable<Guard> lock() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

inline constexpr std::size_t STOPPED_IDS_KEPT = 64;

// Takes the running session out of `inner` for the person's Stop and remembers its
// id: the service may have sent a "session" message for it before it read the stop.
std::optional<Session> stop_by_person(Inner& inner);

// Makes `session` the running one, unless the person stopped a session with its id:
// then nothing changes and false is returned. A message for the running session (a
// mode change) goes on with it; any other begins a new generation.
bool begin_session(Inner& inner, Session session);

// The nine-key snapshot published as "state" and returned by get_state.
Json state_snapshot(const Inner& inner);

// Emits "state" and hides, or places and shows, the indicator window. Never fails.
// `inner` is unchanged when it returns; its lists are lent to the snapshot meanwhile.
void publish_state(AppHandle& app, Inner& inner);

}  // namespace mc::state
