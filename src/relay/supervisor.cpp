#include "relay/supervisor.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/queue.hpp"
#include "relay/connect.hpp"
#include "store/config.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace mc::relay {

namespace {

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// The session raced against the wake signal. A wake closes the socket first, so the
// session's pending reads and writes end at once; the result is then false.
asio::awaitable<bool> session_or_wake(std::shared_ptr<RelayConnection> conn,
                                      std::shared_ptr<AppHandle> app, state::SharedState state,
                                      std::string token, const RelayOptions& options) {
  // Joined here, before the session takes its first step: a wake fired while the
  // session starts up (an unpairing right after the connection opened) still ends it.
  RelayWakeWait joined(co_await asio::this_coro::executor);
  auto woken = [](RelayWakeWait& joined, std::shared_ptr<RelayConnection> conn) -> asio::awaitable<void> {
    co_await joined.wait();
    conn->abort();
  };
  std::variant<bool, std::monostate> ended =
      co_await (relay_session(conn, app, state, std::move(token), options) || woken(joined, conn));
  if (const bool* unpaired = std::get_if<bool>(&ended)) co_return *unpaired;
  co_return false;
}

}  // namespace

asio::awaitable<void> relay_supervisor(state::SharedState state, std::shared_ptr<AppHandle> app,
                                       RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  if (!options.task_executor) options.task_executor = ex;
  std::uint64_t delay_secs = BACKOFF_START_SECS;

  for (;;) {
    std::string server;
    std::optional<std::string> token;
    {
      state::SharedState::Guard guard = co_await state.lock();
      server = guard->config.server;
      token = guard->config.token;
    }
    if (!token) {
      // Joined right after the unlock, with no suspension in between: a pairing that
      // took the lock after our copy wakes us after its own unlock.
      co_await wait_relay_wake();
      continue;
    }

    auto attempt = co_await connect_relay(relay_url(server), options.connect_timeout);
    if (!attempt) {
      write_error_line(options, "relay: " + attempt.error().message);
    } else {
      delay_secs = BACKOFF_START_SECS;
      std::shared_ptr<RelayConnection> conn = std::move(attempt.value());
      bool unpaired = false;
      std::exception_ptr failure;
      try {
        unpaired = co_await session_or_wake(conn, app, state, *token, options);
      } catch (...) {
        failure = std::current_exception();
      }
      // A failure inside the session is just its end; a cancellation of the
      // supervisor itself goes on up.
      if (failure && cancelled(co_await asio::this_coro::cancellation_state)) {
        std::rethrow_exception(failure);
      }
      conn->abort();
      conn.reset();

      state::SharedState::Guard guard = co_await state.lock();
      guard->online = false;
      guard->relay_tx.reset();
      guard->session.reset();
      if (unpaired) {
        guard->config.token.reset();
        guard->config.org.reset();
        (void)store::save_config(guard->config);  // a failed save keeps the change in memory
      }
      state::publish_state(*app, *guard);
    }

    // Backoff: joined now, after the error line or the clean-up.
    RelayWakeWait joined(ex);
    if (options.on_backoff) options.on_backoff(delay_secs);
    asio::steady_timer timer(ex, options.backoff_unit * delay_secs);
    co_await (timer.async_wait(asio::use_awaitable) || joined.wait());
    delay_secs = std::min(delay_secs * 2, BACKOFF_MAX_SECS);
  }
}

void start_relay(asio::any_io_executor ex, state::SharedState state, std::shared_ptr<AppHandle> app) {
  start_relay(std::move(ex), std::move(state), std::move(app), RelayOptions{});
}

void start_relay(asio::any_io_executor ex, state::SharedState state, std::shared_ptr<AppHandle> app,
                 RelayOptions options) {
  if (!options.task_executor) options.task_executor = ex;
  auto strand = asio::make_strand(ex);
  asio::co_spawn(strand, relay_supervisor(std::move(state), std::move(app), std::move(options)),
                 [](std::exception_ptr e) {
                   // The supervisor only ends by failing; say so rather than vanish.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     RelayOptions defaults;
                     write_error_line(defaults, std::string("relay: supervisor stopped: ") + err.what());
                   } catch (...) {
                   }
                 });
}

}  // namespace mc::relay
