#include "core/lookup.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace mc {

asio::awaitable<Result<Endpoints>> resolve_with_deadline(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;

  // Cancelling a resolver does not end a lookup that is already running (the system
  // call cannot be interrupted), so the answer and the deadline race into one slot and
  // the first one in is taken; the loser's handler finds the slot full.
  struct Answer {
    bool timed_out = false;
    Endpoints endpoints;
  };
  auto slot = std::make_shared<asio::experimental::concurrent_channel<void(error_code, Answer)>>(ex, 1);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                          [slot, resolver](error_code ec, Endpoints endpoints) {
                            slot->try_send(ec, Answer{false, std::move(endpoints)});
                          });
  // Armed after the lookup has started: its handler cancels the resolver, perhaps on
  // another thread.
  asio::steady_timer watchdog(ex, deadline);
  watchdog.async_wait([slot, resolver](error_code ec) {
    if (ec) return;
    resolver->cancel();
    slot->try_send(error_code{}, Answer{true, {}});
  });

  auto [ec, answer] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  watchdog.cancel();
  if (answer.timed_out) co_return fail("timed out", static_cast<long>(LookupFault::TimedOut));
  if (ec) co_return fail(ec.message(), static_cast<long>(LookupFault::Failed));
  co_return std::move(answer.endpoints);
}

}  // namespace mc
