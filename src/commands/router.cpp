/*
 * Maps a command name to its handler and runs the handler as a detached coroutine on the context's
 * executor. run turns the handler's result, or any exception it throws, into one Outcome. deliver
 * then hands that Outcome to the reply's resolve or reject callback, and either callback may be
 * absent.
 */
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/handlers.hpp"

namespace mc::commands {
namespace {

struct Route {
  std::string_view name;
  Handler handler;
};

// The lookup scans these in order and stops at the first exact match, so a repeated name would
// never be reached.
constexpr Route ROUTES[] = {
    {"get_state", &get_state},       {"pair", &pair},
    {"set_switches", &set_switches}, {"stop", &stop},
    {"unpair", &unpair},             {"share_login", &share_login},
    {"device_msg", &device_msg},     {"chat_api", &chat_api},
    {"open_account", &open_account},
};

void deliver(CommandReply& reply, Outcome outcome) {
  if (outcome) {
    if (reply.resolve) reply.resolve(std::move(*outcome));
  } else if (reply.reject) {
    reply.reject(std::move(outcome.error().message));
  }
}

boost::asio::awaitable<void> run(Handler handler, CommandContext ctx, Json args,
                                 std::shared_ptr<CommandReply> reply) {
  // Starts as a failure; every path below overwrites it before it is delivered.
  Outcome outcome = Failure{};
  try {
    outcome = co_await handler(std::move(ctx), std::move(args));
  } catch (const ArgumentError& e) {
    // Argument errors pass their own message through unchanged, while any other exception is given
    // the "Internal error" prefix.
    outcome = Failure{e.what()};
  } catch (const std::exception& e) {
    outcome = Failure{std::string("Internal error: ") + e.what()};
  } catch (...) {
    outcome = Failure{"Internal error"};
  }
  // A null reply means nobody waits for the result; the handler still runs to its end.
  if (reply) deliver(*reply, std::move(outcome));
}

}  // namespace

bool route_command(const CommandContext& ctx, std::string_view name, Json args,
                   std::shared_ptr<CommandReply> reply) {
  for (const Route& route : ROUTES) {
    // Exact: same length, same bytes; case and blanks count.
    if (route.name.size() == name.size() && route.name == name) {
      boost::asio::co_spawn(ctx.executor, run(route.handler, ctx, std::move(args), std::move(reply)),
                            boost::asio::detached);
      // true only says the name was known; the handler's result arrives later through the reply's
      // callbacks.
      return true;
    }
  }
  // An unknown name spawns nothing.
  return false;
}

}  // namespace mc::commands
