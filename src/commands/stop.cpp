// The stop flow: the page's "stop", the indicator's button and the tray item.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/handlers.hpp"
#include "relay/protocol.hpp"

namespace mc::commands {
namespace {

// The id of the first inbox item whose status is "started", when that id is a text.
// Only the first started item counts.
std::optional<std::string> started_item_id(const std::vector<Json>& inbox) {
  for (const Json& item : inbox) {
    if (get_text(item, "status") == std::optional<std::string>("started")) {
      return get_text(item, "id");
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<void> tray_stop(std::shared_ptr<AppHandle> app, state::SharedState state) {
  co_await stop_session(*app, std::move(state));
}

}  // namespace

boost::asio::awaitable<void> stop_session(AppHandle& app, state::SharedState state) {
  auto guard = co_await state.lock();
  std::optional<Session> ended = state::stop_by_person(*guard);

  std::string message;
  std::optional<std::string> done_id;
  if (ended && ended->kind == "request") done_id = started_item_id(guard->inbox);
  if (done_id) {
    message = relay::request_done_message(*done_id);
  } else {
    message = relay::stop_message(ended ? std::optional<std::string>(ended->id) : std::nullopt);
  }
  // Without a connection nothing is sent and nothing is kept for later; a queue that
  // has just closed is ignored the same way.
  if (guard->relay_tx) (void)guard->relay_tx->send(std::move(message));

  state::publish_state(app, *guard);
  guard.unlock();
}

void tray_stop_task(const CommandContext& ctx) {
  boost::asio::co_spawn(ctx.executor, tray_stop(ctx.app, ctx.state), boost::asio::detached);
}

boost::asio::awaitable<Outcome> stop(CommandContext ctx, Json args) {
  co_await stop_session(*ctx.app, ctx.state);
  co_return Json(nullptr);
}

}  // namespace mc::commands
