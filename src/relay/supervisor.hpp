// The relay connection supervisor: one task for the life of the process that waits
// while the computer is unpaired, connects, runs the session, cleans up and
// reconnects with backoff. Pairing and unpairing reach it through wake_relay().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "relay/connect.hpp"
#include "relay/session.hpp"
#include "state/state.hpp"

namespace mc::relay {

inline constexpr std::uint64_t BACKOFF_START_SECS = 1;
inline constexpr std::uint64_t BACKOFF_MAX_SECS = 60;

// Starts the supervisor on the runtime behind `ex` and forgets it: nothing can stop,
// join or observe it afterwards. Called once, by the setup step, after the tray.
void start_relay(boost::asio::any_io_executor ex, state::SharedState state, std::shared_ptr<AppHandle> app);
void start_relay(boost::asio::any_io_executor ex, state::SharedState state, std::shared_ptr<AppHandle> app,
                 RelayOptions options);

// The supervisor's body; never returns by itself. Run it on a strand (start_relay
// does). Stops only when cancelled, which tests use.
boost::asio::awaitable<void> relay_supervisor(state::SharedState state, std::shared_ptr<AppHandle> app,
                                              RelayOptions options);

}  // namespace mc::relay
