// The one entry point through which the service acts on the computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actions/input.hpp"
#include "actions/pacing.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace mc::actions {

// The `action` object of a "do" message: "type" names the action, the other keys
// are its arguments. Anything but an object reads as having no keys.
using ActionRequest = Json;

// Whether a request of `type` may run now in `session` with `switches`: done, or the
// text that refuses it. The one home of these rules: a request meets them when it
// arrives, when its job starts and before every burst of a driving action.
Status may_run(const std::optional<Session>& session, const Switches& switches, std::string_view type);

// Checks the session and the switches, the activity guard for input actions, and
// runs the action: its data, or the failure whose message people read. Blocking (up
// to 30 s for "wait"): call it from the blocking pool only. Never throws.
Result<Json> run_action(const ActionRequest& action, const std::optional<Session>& session,
                        const Switches& switches);

// The same as a coroutine: blocking work, pauses (the "wait" among them) and the
// looks at the live state that may refuse the action when it starts or end it
// between its bursts go through `pacing`.
boost::asio::awaitable<Result<Json>> perform_action(const ActionRequest& action,
                                                    const std::optional<Session>& session,
                                                    const Switches& switches, Pacing& pacing);

inline constexpr std::uint64_t ACTIVITY_GUARD_MS = 150;
inline constexpr std::uint64_t WAIT_DEFAULT_MS = 1000;
inline constexpr std::uint64_t WAIT_MAX_MS = 30000;
inline constexpr const char* SNAPSHOT_NOTE =
    "Target an element with {ref:\"e3\"}, or a screenshot point with {point:[x,y]}.";

bool is_driving(std::string_view type);

}  // namespace mc::actions
