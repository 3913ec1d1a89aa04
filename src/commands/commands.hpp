// The nine page commands and their router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "state/state.hpp"

namespace mc::commands {

// The answer to one page call: exactly one of resolve/reject is called, once, from
// any thread.
struct CommandReply {
  std::function<void(Json)> resolve;
  std::function<void(std::string)> reject;
};

struct CommandContext {
  boost::asio::any_io_executor executor;  // the runtime the handlers run on
  std::shared_ptr<AppHandle> app;
  state::SharedState state;
};

// Starts the handler of one of the nine commands as a task on the runtime and returns
// true; returns false (and calls nothing) for any other name. Never blocks.
//
// The names: get_state, pair, set_switches, stop, unpair, share_login, device_msg,
// chat_api, open_account, compared byte for byte. The argument texts of a rejected
// call are described in commands/args.hpp, the service request errors in
// commands/http_client.hpp.
bool route_command(const CommandContext& ctx, std::string_view name, Json args,
                   std::shared_ptr<CommandReply> reply);

// Ends the session locally and tells the service (while the relay is connected):
// "request-done" for a requested recording whose first started inbox item has a text
// id, "stop" with the session's id (or null) otherwise; then publishes the state.
// Never fails.
boost::asio::awaitable<void> stop_session(AppHandle& app, state::SharedState state);

// The tray's "stop" item: starts stop_session as a task on ctx.executor and returns at
// once, without waiting for the state lock. Safe to call on the main thread.
void tray_stop_task(const CommandContext& ctx);

}  // namespace mc::commands
