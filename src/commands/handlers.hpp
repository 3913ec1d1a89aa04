// The command handlers behind route_command. Each takes the call's arguments itself
// (commands/args.hpp) before it does anything else.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/commands.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace mc::commands {

// The call's JSON result, or the failure whose message it is rejected with.
using Outcome = Result<Json>;

using Handler = boost::asio::awaitable<Outcome> (*)(CommandContext ctx, Json args);

// The five local commands.
boost::asio::awaitable<Outcome> get_state(CommandContext ctx, Json args);
boost::asio::awaitable<Outcome> set_switches(CommandContext ctx, Json args);
boost::asio::awaitable<Outcome> unpair(CommandContext ctx, Json args);
boost::asio::awaitable<Outcome> open_account(CommandContext ctx, Json args);
boost::asio::awaitable<Outcome> device_msg(CommandContext ctx, Json args);

// The three that call the service.
boost::asio::awaitable<Outcome> pair(CommandContext ctx, Json args);
boost::asio::awaitable<Outcome> share_login(CommandContext ctx, Json args);
boost::asio::awaitable<Outcome> chat_api(CommandContext ctx, Json args);

// The stop flow.
boost::asio::awaitable<Outcome> stop(CommandContext ctx, Json args);

// The values of `t` that device_msg sends, in this order.
inline constexpr std::string_view DEVICE_MSG_TYPES[] = {"read", "request-start", "request-done",
                                                        "request-decline", "run-automation"};

}  // namespace mc::commands
