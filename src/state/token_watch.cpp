#include "state/token_watch.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/queue.hpp"
#include "core/runtime.hpp"
#include "store/config.hpp"
#include "store/credential_watch.hpp"

namespace asio = boost::asio;

namespace mc::state {

asio::awaitable<bool> recover_stored_token(SharedState state, std::shared_ptr<AppHandle> app) {
  if (!store::stored_token_unread()) co_return true;
  // The store can take seconds to answer: it is asked on the blocking pool, and the
  // state stays free meanwhile.
  auto read = [] { return store::read_unread_token(); };
  std::optional<store::StoredTokenReading> reading = co_await run_blocking(std::move(read));
  if (!reading) co_return true;
  SharedState::Guard guard = co_await state.lock();
  // Settled under the lock: a pairing saved since the read has the last word.
  std::optional<std::string> token = store::settle_stored_token(std::move(*reading));
  const bool settled = !store::stored_token_unread();
  // A token already in memory (a pairing whose save failed meanwhile) is newer.
  if (!token || guard->config.token) co_return settled;
  guard->config.token = std::move(token);
  publish_state(*app, *guard);
  guard.unlock();
  wake_relay();
  co_return settled;
}

namespace {

class Watch final : public StoredTokenWatch, public std::enable_shared_from_this<Watch> {
 public:
  Watch(asio::any_io_executor ex, SharedState state, std::shared_ptr<AppHandle> app)
      : ex_(std::move(ex)), state_(std::move(state)), app_(std::move(app)) {}

  void start() {
    // The watch holds itself through its bus callback until it stops.
    auto bus = store::watch_credential_store([self = shared_from_this()] { self->attempt(); });
    {
      std::lock_guard lock(m_);
      if (!stopped_) bus_ = std::move(bus);
    }
    attempt();  // the store may have become readable before the watch began
  }

  void stop() override {
    std::unique_ptr<store::CredentialWatch> bus;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      bus = std::move(bus_);
    }
    // Destroyed outside the lock: its thread may be calling attempt() right now.
  }

 private:
  // At most one attempt waits to run; an event during an attempt queues the next.
  void attempt() {
    if (stopped() || queued_.exchange(true)) return;
    asio::co_spawn(
        ex_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          self->queued_ = false;
          if (self->stopped()) co_return;
          const bool settled = co_await recover_stored_token(self->state_, self->app_);
          if (settled) self->stop();
        },
        asio::detached);
  }

  bool stopped() {
    std::lock_guard lock(m_);
    return stopped_;
  }

  asio::any_io_executor ex_;
  SharedState state_;
  std::shared_ptr<AppHandle> app_;
  std::atomic<bool> queued_{false};
  std::mutex m_;
  bool stopped_ = false;
  std::unique_ptr<store::CredentialWatch> bus_;
};

}  // namespace

std::shared_ptr<StoredTokenWatch> watch_stored_token(asio::any_io_executor ex, SharedState state,
                                                     std::shared_ptr<AppHandle> app) {
  if (!store::stored_token_unread()) return nullptr;
  auto watch = std::make_shared<Watch>(std::move(ex), std::move(state), std::move(app));
  watch->start();
  return watch;
}

}  // namespace mc::state
