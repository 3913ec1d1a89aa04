// The commands that need nothing outside the process.
//
// Commands that change the state keep one order: lock, change Inner, save, queue the
// relay message, publish, unlock, and only then wake the relay. A failed save leaves
// the change in memory and ends the call with the I/O error's text: nothing is queued,
// published or woken.
#include <algorithm>

#include "commands/args.hpp"
#include "commands/handlers.hpp"
#include "relay/protocol.hpp"

namespace mc::commands {

boost::asio::awaitable<Outcome> get_state(CommandContext ctx, Json args) {
  auto guard = co_await ctx.state.lock();
  Json snapshot = state::state_snapshot(*guard);
  guard.unlock();
  co_return snapshot;
}

boost::asio::awaitable<Outcome> set_switches(CommandContext ctx, Json args) {
  const Switches switches = CallArgs("set_switches", args).switches("switches");

  auto guard = co_await ctx.state.lock();
  guard->config.switches = switches;
  if (Status saved = store::save_config(guard->config); !saved) co_return saved.error();
  if (guard->relay_tx) {
    // A queue that has just closed is no failure of the call: the switches are saved
    // and shown all the same.
    (void)guard->relay_tx->send(relay::switches_message(switches));
  }
  state::publish_state(*ctx.app, *guard);
  guard.unlock();
  co_return Json(nullptr);
}

boost::asio::awaitable<Outcome> unpair(CommandContext ctx, Json args) {
  auto guard = co_await ctx.state.lock();
  guard->config.token.reset();
  guard->config.org.reset();
  guard->session.reset();
  if (Status saved = store::save_config(guard->config); !saved) co_return saved.error();
  state::publish_state(*ctx.app, *guard);
  guard.unlock();
  wake_relay();
  co_return Json(nullptr);
}

boost::asio::awaitable<Outcome> open_account(CommandContext ctx, Json args) {
  auto guard = co_await ctx.state.lock();
  std::string server = guard->config.server;
  guard.unlock();
  co_return string_value(server);
}

boost::asio::awaitable<Outcome> device_msg(CommandContext ctx, Json args) {
  const CallArgs call("device_msg", args);
  const std::string t = call.required_text("t");
  const std::optional<std::string> id = call.optional_text("id");
  const std::optional<std::string> name = call.optional_text("name");

  if (std::find(std::begin(DEVICE_MSG_TYPES), std::end(DEVICE_MSG_TYPES), t) ==
      std::end(DEVICE_MSG_TYPES)) {
    co_return Failure{"unknown"};
  }

  auto guard = co_await ctx.state.lock();
  if (!guard->relay_tx) co_return Failure{"Not connected"};
  const Status sent = guard->relay_tx->send(relay::device_message(t, id, name));
  guard.unlock();
  if (!sent) co_return Failure{"channel closed"};
  co_return Json(nullptr);
}

}  // namespace mc::commands
