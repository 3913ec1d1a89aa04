// The nine page commands and their router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "state/state.hpp"

namespace mc {

// The answer to one page call: exactly one of resolve/reject is called, once, from
// any thread.
struct CommandReply {
  std::function<void(Json)> resolve;
  std::function<void(std::string)> reject;
};

struct CommandContext {
  boost::asio::any_io_executor executor;  // the runtime the handlers run on
  std::shared_ptr<AppHandle> app;
  SharedState state;
};

// Starts the handler of one of the nine commands as a task on the runtime and returns
// true; returns false (and calls nothing) for any other name. Never blocks.
bool route_command(const CommandContext& ctx, std::string_view name, const Json& args,
                   std::shared_ptr<CommandReply> reply);

}  // namespace mc
