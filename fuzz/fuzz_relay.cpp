// The relay reader and the message handler, applied to a fresh application state
// with a headless application handle. The input holds up to eight text frames
// separated by 0xFF bytes (a byte no UTF-8 text holds), so sequences such as
// "session" then "do" then "end" are reached.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "core/queue.hpp"
#include "fuzz_common.hpp"
#include "relay/session.hpp"
#include "state/state.hpp"
#include "store/config.hpp"
#include "support/headless_app.hpp"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mc::fuzz::private_settings_home();
  mc::store::set_credential_store(std::make_shared<mc::fuzz::NullCredentials>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> frames;
  std::string_view rest = mc::fuzz::bytes(data, size);
  while (frames.size() < 8) {
    std::size_t cut = rest.find('\xff');
    frames.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  auto app = std::make_shared<mc::test::HeadlessApp>();
  mc::state::Inner inner;
  inner.config = mc::store::default_config();
  mc::state::SharedState state(std::move(inner));
  mc::RelayQueuePair queue = mc::RelayQueuePair::create();

  asio::io_context io;
  // Recording and usage tasks land on a context that never runs: the handler's own
  // effects are what is under test, not a capture loop.
  asio::io_context parked;
  mc::relay::RelayOptions options;
  options.error_line = [](const std::string&) {};
  options.run_action = [](const mc::Json&, const std::optional<mc::Session>&, const mc::Switches&) {
    return mc::Result<mc::Json>(nullptr);
  };
  options.task_executor = parked.get_executor();

  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::string_view frame : frames) {
          if (auto msg = mc::parse_relay(frame)) {
            co_await mc::relay::handle_relay_message(app, state, queue.sender, std::move(*msg), options);
          }
        }
        auto guard = co_await state.lock();
        // What the page would be shown reads and writes without trouble.
        (void)mc::to_text(mc::state::state_snapshot(*guard));
        finished = true;
      },
      // Anything thrown escapes io.run() and counts as a crash.
      [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  MC_FUZZ_CHECK(finished);
  return 0;
}
