#include "relay/session.hpp"

#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "relay/protocol.hpp"
#include "store/config.hpp"

#include "relay/recording.hpp"
#include "relay/usage.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace mc::relay {

void write_error_line(const RelayOptions& options, const std::string& line) {
  if (options.error_line) {
    options.error_line(line);
    return;
  }
  static std::mutex m;
  std::lock_guard lock(m);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

// How many frames the reader may hold ahead of the loop. One: while the loop is busy
// the socket is not read, as the service expects.
constexpr std::size_t READ_AHEAD = 1;

// The session copy and the parsed action of a held request, beyond its text.
constexpr std::size_t HELD_JOB_EXTRA = 256;

// What the reader, the ping clock and the loop share. All three run on one strand.
// The loop sleeps on one wake-up that every source fires: a frame read, a text
// queued (from any thread), a ping due. No timer is armed or cancelled per turn.
struct Turnstile {
  explicit Turnstile(const asio::any_io_executor& ex)
      : wake(ex), room(ex), ping_moved(ex), never(ex), write_began(ex), ping_clock(ex) {}
  std::deque<RelayFrame> in;  // frames read, not yet handled
  WakeUp wake;                // the loop waits on it
  WakeUp room;                // the reader waits on it while `in` is full
  WakeUp ping_moved;          // the loop moved `next_ping` on
  WakeUp never;               // the reader's rest after the stream ended
  WakeUp write_began;         // the loop started a write
  asio::steady_timer ping_clock;
  std::chrono::steady_clock::time_point next_ping;
  bool writing = false;       // a write of the loop waits for the network
};

bool is_terminal(const RelayFrame& frame) {
  return frame.kind == RelayFrame::Kind::Close || frame.kind == RelayFrame::Kind::End ||
         frame.kind == RelayFrame::Kind::Error;
}

asio::awaitable<bool> reader_task(std::shared_ptr<RelayConnection> conn, Turnstile& t) {
  for (;;) {
    while (t.in.size() >= READ_AHEAD) {
      if (!co_await t.room.wait()) co_return false;
    }
    RelayFrame frame = co_await conn->read();
    const bool last = is_terminal(frame);
    t.in.push_back(std::move(frame));
    t.wake.fire();
    if (last) {
      // Nothing more to read; the loop ends the session when it reaches this frame.
      for (;;) {
        const bool fired = co_await t.never.wait();
        if (!fired) co_return false;
      }
    }
  }
}

// Fires the loop's wake-up when the next ping is due, then waits until the loop has
// sent it (or skipped ahead) before it looks at the clock again.
asio::awaitable<bool> ping_task(Turnstile& t) {
  for (;;) {
    t.ping_clock.expires_at(t.next_ping);
    auto [ec] = co_await t.ping_clock.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return false;
    if (std::chrono::steady_clock::now() < t.next_ping) continue;
    t.wake.fire();
    if (!co_await t.ping_moved.wait()) co_return false;
  }
}

asio::awaitable<bool> write_ok(RelayConnection& conn, const std::string& text) {
  try {
    co_await conn.write_text(text);
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

// A write of the loop, watched by stall_task.
asio::awaitable<bool> watched_write(RelayConnection& conn, Turnstile& t, const std::string& text) {
  t.writing = true;
  t.write_began.fire();
  const bool ok = co_await write_ok(conn, text);
  t.writing = false;
  co_return ok;
}

// Ends the connection once a write of the loop has gone `limit` without the network
// taking a byte: the service reads nothing, and everything for it would wait in memory.
// It looks a few times per limit, and only while a write waits.
asio::awaitable<bool> stall_task(std::shared_ptr<RelayConnection> conn, Turnstile& t, const RelayOptions& options) {
  const auto limit = options.write_stall_limit;
  asio::steady_timer look(co_await asio::this_coro::executor);
  for (;;) {
    while (!t.writing) {
      if (!co_await t.write_began.wait()) co_return false;
    }
    std::optional<std::uint64_t> seen = conn->bytes_sent();
    if (!seen) {  // a connection that cannot tell is never taken for stalled
      if (!co_await t.write_began.wait()) co_return false;
      continue;
    }
    auto still_since = std::chrono::steady_clock::now();
    while (t.writing) {
      look.expires_after(limit / 8);
      auto [ec] = co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      const auto now = std::chrono::steady_clock::now();
      if (std::optional<std::uint64_t> sent = conn->bytes_sent(); sent != seen) {
        seen = sent;
        still_since = now;
      } else if (t.writing && now - still_since >= limit) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        write_error_line(options, "relay: the service took nothing for " + std::to_string(secs) +
                                      " s; the connection is closed");
        conn->abort();
        co_return false;
      }
    }
  }
}

// Whether the loop may take another of the service's messages. While too many requests
// are open, or their answers wait in too many bytes, the socket is left unread until
// answers have gone out.
bool has_room(const RelayReceiver& rx, const RelayOptions& options) {
  const RequestLoad load = rx.requests();
  return load.open_weight < options.max_open_requests * options.waits_per_request &&
         load.answer_bytes < options.max_waiting_answer_bytes;
}

// What a request weighs against that bound: a "wait" one share, anything else (its
// answer may be a screenshot) a whole request.
std::size_t request_weight(const Json& action, const RelayOptions& options) {
  const bool wait = action.is_object() && action.contains("type") && action["type"] == "wait";
  return wait ? 1 : options.waits_per_request;
}

const asio::any_io_executor& task_executor(const RelayOptions& options, const asio::any_io_executor& current) {
  return options.task_executor ? options.task_executor : current;
}

void start_job(ActionJob job, const RelaySender& tx, const state::SharedState& state, const asio::any_io_executor& ex,
               const RelayOptions& options) {
  // The job's sender keeps the request open on this connection until it is answered.
  job.tx = tx.for_request(request_weight(job.action, options));
  spawn_action_job(std::move(job), state, ex, options.run_action);
}

// Starts the held requests, oldest first, as far as there is room. A request whose
// session has ended meanwhile is refused when its job starts.
void start_held(HeldRequests& held, const RelayReceiver& rx, const RelaySender& tx, const state::SharedState& state,
                const asio::any_io_executor& ex, const RelayOptions& options) {
  while (!held.jobs.empty() && has_room(rx, options)) {
    HeldRequests::Held next = std::move(held.jobs.front());
    held.jobs.pop_front();
    held.bytes -= next.bytes;
    start_job(std::move(next.job), tx, state, ex, options);
  }
}

// Whether the loop may read another of the service's messages: the end of the stream
// always, anything else while the requests held back stay small.
bool may_read(const RelayFrame& frame, const HeldRequests& held, const RelayOptions& options) {
  return is_terminal(frame) || held.bytes < options.max_held_request_bytes;
}

// A queued text could not be written. When the service closed the connection first,
// its close frame decides (the write failed because the stream was closing); it may
// still be on its way through the reader, which now reads on, dropping texts, until
// the stream ends or the grace for a closing peer is over.
asio::awaitable<bool> after_failed_write(RelayConnection& conn, Turnstile& t) {
  asio::steady_timer grace(co_await asio::this_coro::executor, CLOSE_GRACE);
  // Shared with the handler, which may run after this frame has gone.
  auto over = std::make_shared<bool>(false);
  grace.async_wait([over, wake = t.wake](boost::system::error_code ec) {
    if (ec) return;
    *over = true;
    wake.fire();
  });
  for (;;) {
    if (auto status = conn.close_received()) co_return status->code == CLOSE_CODE_UNPAIRED;
    while (!t.in.empty()) {
      RelayFrame frame = std::move(t.in.front());
      t.in.pop_front();
      if (frame.kind == RelayFrame::Kind::Close) co_return frame.close_code == CLOSE_CODE_UNPAIRED;
      if (is_terminal(frame)) co_return false;
    }
    if (*over) co_return false;
    t.room.fire();
    if (!co_await t.wake.wait()) co_return false;
  }
}

asio::awaitable<bool> loop_task(std::shared_ptr<RelayConnection> conn, std::shared_ptr<AppHandle> app,
                                state::SharedState state, RelaySender tx, RelayReceiver& rx, Turnstile& t,
                                RelayOptions options) {
  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 2);
  const auto interval = options.ping_interval;
  const asio::any_io_executor ex = task_executor(options, co_await asio::this_coro::executor);
  HeldRequests held;

  for (;;) {
    start_held(held, rx, tx, state, ex, options);
    const int first = pick(rng);
    const auto now = std::chrono::steady_clock::now();
    bool served = false;
    for (int k = 0; k < 3 && !served; ++k) {
      switch ((first + k) % 3) {
        case 0:  // queue
          // Held until written: a producer that follows its text (a recording) waits
          // for the write, which lasts until the kernel holds little of it unsent.
          if (std::optional<Outgoing> next = rx.try_take()) {
            served = true;
            if (!co_await watched_write(*conn, t, next->text)) {
              const bool unpaired = co_await after_failed_write(*conn, t);
              co_return unpaired;
            }
          }
          break;
        case 1:  // ping timer
          if (now >= t.next_ping) {
            served = true;
            t.next_ping += interval;
            t.ping_moved.fire();
            // A dead connection shows on the reading side.
            (void)co_await watched_write(*conn, t, ping_message());
          }
          break;
        case 2:  // socket; the end of the stream is taken even when nothing more may be held
          if (!t.in.empty() && may_read(t.in.front(), held, options)) {
            served = true;
            RelayFrame frame = std::move(t.in.front());
            t.in.pop_front();
            t.room.fire();
            switch (frame.kind) {
              case RelayFrame::Kind::Text: {
                std::optional<Json> msg = parse_relay(frame.text);
                const std::size_t bytes = frame.text.size();
                std::string().swap(frame.text);  // a large text is not kept while it is applied
                const std::size_t before = held.jobs.size();
                if (msg) co_await handle_relay_message(app, state, tx, std::move(*msg), options, &held);
                if (held.jobs.size() > before) {
                  // Its text, and what a held job costs beside a short one.
                  held.jobs.back().bytes = bytes + sizeof(HeldRequests::Held) + HELD_JOB_EXTRA;
                  held.bytes += held.jobs.back().bytes;
                }
                break;
              }
              case RelayFrame::Kind::Binary:
                break;
              case RelayFrame::Kind::Close:
                co_return frame.close_code == CLOSE_CODE_UNPAIRED;
              case RelayFrame::Kind::End:
              case RelayFrame::Kind::Error:
                co_return false;
            }
          }
          break;
      }
    }
    if (!served) {
      const bool woken = co_await t.wake.wait();
      if (!woken) co_return false;
    }
  }
}

void show_main_window(AppHandle& app) {
  if (!app.has_window("main")) return;
  // A window closed meanwhile is no fault here.
  (void)app.show_window("main");
  (void)app.focus_window("main");
}

}  // namespace

asio::awaitable<void> handle_relay_message(const std::shared_ptr<AppHandle>& app,
                                           const state::SharedState& state, const RelaySender& tx,
                                           Json&& msg, const RelayOptions& options, HeldRequests* held) {
  state::SharedState::Guard guard = co_await state.lock();
  ServiceMessage message = read_service_message(std::move(msg));
  // (No co_await inside the conditional: GCC 12 mishandles the temporaries there.)
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const asio::any_io_executor& task_ex = task_executor(options, current);
  state::Inner& inner = *guard;
  bool publish = true;

  if (auto* m = std::get_if<DoMessage>(&message)) {
    ActionJob job{std::move(m->id), inner.session, std::move(m->action), RelaySender{}, inner.config.switches,
                  inner.session_generation};
    guard.unlock();
    if (held) {
      held->jobs.push_back({std::move(job), 0});
    } else {
      start_job(std::move(job), tx, state, task_ex, options);
    }
    co_return;
  } else if (auto* m = std::get_if<EndMessage>(&message)) {
    std::optional<std::string> running;
    if (inner.session) running = inner.session->id;
    if (running == m->session) inner.session.reset();
  } else if (auto* m = std::get_if<ChatNotice>(&message)) {
    publish = false;
    if (m->message) {
      if (auto n = chat_notification(*m->message)) app->notify(n->title, n->body);
      (void)app->emit("chat", *m->message);
    }
  } else if (auto* m = std::get_if<InboxMessage>(&message)) {
    inner.inbox = std::move(m->inbox);
    if (m->notify) {
      app->notify(m->notify->notification_title(), m->notify->body);
      if (m->notify->raises_main_window()) show_main_window(*app);
    }
  } else if (std::holds_alternative<TasksMessage>(message)) {
    publish = false;
    app->notify("Marrowick asked you to show them something",
                "Open Marrowick Connect when you have a few minutes.");
    (void)app->emit("tasks", nullptr);
  } else if (auto* m = std::get_if<ServerErrorMessage>(&message)) {
    write_error_line(options, "server: " + to_text(m->message));
  } else if (auto* m = std::get_if<WelcomeMessage>(&message)) {
    inner.online = true;
    inner.inbox = std::move(m->inbox);
    inner.automations = std::move(m->automations);
    inner.config.org = std::move(m->org);
    inner.discovery_until = m->discovery;
    maybe_start_usage(inner, state, tx, task_ex);
    if (m->switches) inner.config.switches = *m->switches;
    (void)store::save_config(inner.config);  // a failed save keeps the new values in memory
  } else if (auto* m = std::get_if<SessionMessage>(&message)) {
    // A session the person stopped stays stopped: a message for it that the service
    // sent before it read the stop starts no session and no recording.
    const std::optional<std::uint64_t> secs = recording_interval(m->session, inner.config.switches);
    const std::string id = m->session.id;
    if (state::begin_session(inner, std::move(m->session)) && secs) spawn_recording(task_ex, id, state, *secs, tx);
  } else if (auto* m = std::get_if<SwitchesMessage>(&message)) {
    if (m->switches) {
      inner.config.switches = *m->switches;
      (void)store::save_config(inner.config);
    }
  } else if (auto* m = std::get_if<DiscoveryMessage>(&message)) {
    inner.discovery_until = m->until;
    maybe_start_usage(inner, state, tx, task_ex);
  } else if (auto* m = std::get_if<AutomationsMessage>(&message)) {
    inner.automations = std::move(m->automations);
  } else {
    publish = false;  // unknown type, no text `t`, or not an object
  }

  if (publish) state::publish_state(*app, inner);
}

asio::awaitable<bool> relay_session(std::shared_ptr<RelayConnection> conn,
                                    std::shared_ptr<AppHandle> app, state::SharedState state,
                                    std::string token, RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  RelayQueuePair queue = RelayQueuePair::create();
  RelaySender tx = queue.sender;
  RelayReceiver rx = std::move(queue.receiver);

  {
    state::SharedState::Guard guard = co_await state.lock();
    guard->relay_tx.reset();
    guard->relay_tx = tx;
  }

  // The hello goes out before the loop's first turn, so it precedes anything that a
  // command queued meanwhile.
  if (!co_await write_ok(*conn, hello_message(token))) co_return false;

  Turnstile turnstile(ex);
  turnstile.next_ping = std::chrono::steady_clock::now();
  rx.fire_on_send(turnstile.wake);
  auto ended = co_await (reader_task(conn, turnstile) || ping_task(turnstile) || stall_task(conn, turnstile, options) ||
                         loop_task(conn, app, state, tx, rx, turnstile, options));
  co_return std::visit([](bool unpaired) { return unpaired; }, ended);
}

}  // namespace mc::relay
