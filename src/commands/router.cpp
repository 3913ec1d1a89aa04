#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/handlers.hpp"

namespace mc {
namespace {

using commands::Handler;

struct Route {
  std::string_view name;
  Handler handler;
};

constexpr Route ROUTES[] = {
    {"get_state", &commands::get_state},       {"pair", &commands::pair},
    {"set_switches", &commands::set_switches}, {"stop", &commands::stop},
    {"unpair", &commands::unpair},             {"share_login", &commands::share_login},
    {"device_msg", &commands::device_msg},     {"chat_api", &commands::chat_api},
    {"open_account", &commands::open_account},
};

void deliver(CommandReply& reply, commands::Outcome outcome) {
  if (outcome) {
    if (reply.resolve) reply.resolve(std::move(*outcome));
  } else if (reply.reject) {
    reply.reject(std::move(outcome.error().message));
  }
}

boost::asio::awaitable<void> run(Handler handler, CommandContext ctx, Json args,
                                 std::shared_ptr<CommandReply> reply) {
  commands::Outcome outcome = Failure{};
  try {
    outcome = co_await handler(std::move(ctx), std::move(args));
  } catch (const commands::ArgumentError& e) {
    outcome = Failure{e.what()};
  } catch (const std::exception& e) {
    outcome = Failure{std::string("Internal error: ") + e.what()};
  } catch (...) {
    outcome = Failure{"Internal error"};
  }
  if (reply) deliver(*reply, std::move(outcome));
}

}  // namespace

bool route_command(const CommandContext& ctx, std::string_view name, const Json& args,
                   std::shared_ptr<CommandReply> reply) {
  for (const Route& route : ROUTES) {
    // Exact: same length, same bytes; case and blanks count.
    if (route.name.size() == name.size() && route.name == name) {
      boost::asio::co_spawn(ctx.executor, run(route.handler, ctx, args, std::move(reply)),
                            boost::asio::detached);
      return true;
    }
  }
  return false;
}

}  // namespace mc
