// Recording of a session as a stream of JPEG frames.
//
// Sources: src/relay/recording.cpp and src/relay/usage.cpp. The picture work (resize,
// JPEG, base64), the main-display capture and the frontmost-application lookup are
// mc_screen's.
//
// How the session loop uses it, while it holds the state lock for a "session"
// message, after it has stored the new Session:
//
//   if (auto secs = mc::relay::recording_interval(session, inner.config.switches))
//     mc::relay::spawn_recording(co_await boost::asio::this_coro::executor, session.id,
//                                state, *secs, tx);
//
// The task sleeps one interval before it first looks at the state, so it cannot see
// the state before the handler has unlocked. It ends by itself at the first tick
// that finds no session or another session id, or when `tx` refuses a frame.
//
// A tick takes no picture while "see" is off, nor while "record" is off unless the
// session is a request the person accepted; frames come again once the switches allow.
// The look is taken from the pool thread right before the capture and again before
// the frame is queued, so that nothing captured after a switch went off or the
// session ended reaches the service. Nor does a tick take one while the previous frame
// is still queued or being written: on a slow link frames are skipped, not piled up.
// `seq` counts the frames sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/queue.hpp"
#include "core/types.hpp"
#include "screen/frame.hpp"
#include "state/state.hpp"

namespace mc::relay {

inline constexpr std::uint64_t REQUEST_FRAME_INTERVAL_SECS = 2;
inline constexpr std::uint64_t RECORD_FRAME_INTERVAL_SECS = 5;

// The interval a new session is recorded with: 2 s for kind "request", 5 s for any
// other kind while `record` is on, none (no recording) otherwise.
std::optional<std::uint64_t> recording_interval(const Session& session, const Switches& switches);

// What a recording needs from the computer and the clock. Each member may be left
// empty; an empty member takes the real one (see default_recording_hooks()).
struct RecordingHooks {
  // Blocking: the picture of the main display at native pixels, or the error text
  // ("No screen", the capture facility's text). May throw: the tick is dropped.
  std::function<Result<screen::RgbaImage>()> capture;
  // Blocking: the name of the application in front, or none. May throw: no app.
  std::function<std::optional<std::string>()> frontmost_app;
  // Wall clock in Unix milliseconds (0 before 1970).
  std::function<std::uint64_t()> now_millis;
  // The pause before each tick, awaited on the task's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// The real facilities: main-display capture, frontmost application, system clock and
// the runtime's steady timer, as the four-argument recording_loop() and
// spawn_recording() use them; tests pass their own hooks to the five-argument forms.
RecordingHooks default_recording_hooks();

// Blocking job: capture, resize, JPEG, base64 of one frame; the base64 text or the
// error text of the failing step.
Result<std::string> capture_frame_jpeg();
Result<std::string> capture_frame_jpeg(const RecordingHooks& hooks);

// The recording task of one session. Captures and lookups run on the blocking pool
// (mc::run_blocking); the state lock is held only to look at the session and the
// switches, and to queue a frame.
boost::asio::awaitable<void> recording_loop(std::string session_id, state::SharedState state,
                                            std::uint64_t interval_secs, RelaySender tx);
boost::asio::awaitable<void> recording_loop(std::string session_id, state::SharedState state,
                                            std::uint64_t interval_secs, RelaySender tx,
                                            RecordingHooks hooks);

// The computer's side of a frame, used by the real hooks: the main display's picture
// at native pixels, as the capture lent it (or "No screen" / the capture facility's
// text), and the
// name of the application in front.
Result<screen::RgbaImage> capture_main_display_rgba();
std::optional<std::string> desktop_frontmost_app_name();

// Spawns recording_loop on `ex` and drops its handle; starts nothing when a loop for
// `session_id` already runs on a connection that is still open. Never throws; the
// task catches its own failures.
void spawn_recording(boost::asio::any_io_executor ex, std::string session_id, state::SharedState state,
                     std::uint64_t interval_secs, RelaySender tx);
void spawn_recording(boost::asio::any_io_executor ex, std::string session_id, state::SharedState state,
                     std::uint64_t interval_secs, RelaySender tx, RecordingHooks hooks);

}  // namespace mc::relay
