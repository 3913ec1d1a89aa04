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

#if MC_RELAY_HAVE_RECORDING
#include "relay/recording.hpp"
#endif
#if MC_RELAY_HAVE_USAGE
#include "relay/usage.hpp"
#endif

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace mc {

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
constexpr std::size_t kReadAhead = 1;

// What the reader, the queue pump and the loop share. All three run on one strand.
struct Turnstile {
  explicit Turnstile(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()),
        reader_wake(ex, asio::steady_timer::time_point::max()),
        parked(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::string> out;   // queued texts, in queue order
  std::deque<RelayFrame> in;     // frames read, not yet handled
  asio::steady_timer wake;       // the loop waits on it; producers cancel it
  asio::steady_timer reader_wake;  // the reader waits on it while `in` is full
  asio::steady_timer parked;     // the reader's rest after the stream ended
};

bool is_cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> reader_task(std::shared_ptr<RelayConnection> conn, Turnstile& t) {
  for (;;) {
    while (t.in.size() >= kReadAhead) {
      co_await t.reader_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    }
    RelayFrame frame = co_await conn->read();
    bool last = frame.kind == RelayFrame::Kind::close || frame.kind == RelayFrame::Kind::end ||
                frame.kind == RelayFrame::Kind::error;
    t.in.push_back(std::move(frame));
    t.wake.cancel();
    if (last) {
      // Nothing more to read; the loop ends the session when it reaches this frame.
      co_await t.parked.async_wait(asio::use_awaitable);
      co_return false;
    }
  }
}

asio::awaitable<bool> pump_task(RelayReceiver& rx, Turnstile& t) {
  for (;;) {
    std::string text = co_await rx.receive();
    t.out.push_back(std::move(text));
    // Whatever else is queued by now comes along in the same turn.
    while (std::optional<std::string> more = rx.try_receive()) t.out.push_back(std::move(*more));
    t.wake.cancel();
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

asio::awaitable<bool> loop_task(std::shared_ptr<RelayConnection> conn, std::shared_ptr<AppHandle> app,
                                SharedState state, RelaySender tx, Turnstile& t,
                                RelayOptions options) {
  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 2);
  const auto interval = options.ping_interval;
  auto next_ping = std::chrono::steady_clock::now();

  for (;;) {
    const int first = pick(rng);
    const auto now = std::chrono::steady_clock::now();
    bool served = false;
    for (int k = 0; k < 3 && !served; ++k) {
      switch ((first + k) % 3) {
        case 0:  // queue
          if (!t.out.empty()) {
            served = true;
            std::string text = std::move(t.out.front());
            t.out.pop_front();
            if (!co_await write_ok(*conn, text)) co_return false;
          }
          break;
        case 1:  // ping timer
          if (now >= next_ping) {
            served = true;
            next_ping += interval;
            // A dead connection shows on the reading side.
            (void)co_await write_ok(*conn, ping_message());
          }
          break;
        case 2:  // socket
          if (!t.in.empty()) {
            served = true;
            RelayFrame frame = std::move(t.in.front());
            t.in.pop_front();
            t.reader_wake.cancel();
            switch (frame.kind) {
              case RelayFrame::Kind::text:
                if (std::optional<Json> msg = parse_relay(frame.text)) {
                  co_await handle_relay_message(app, state, tx, *msg, options);
                }
                break;
              case RelayFrame::Kind::binary:
                break;
              case RelayFrame::Kind::close:
                co_return frame.close_code == CLOSE_CODE_UNPAIRED;
              case RelayFrame::Kind::end:
              case RelayFrame::Kind::error:
                co_return false;
            }
          }
          break;
      }
    }
    if (!served) {
      t.wake.expires_at(next_ping);
      co_await t.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    }
  }
}

void show_main_window(AppHandle& app) {
  if (!app.has_window("main")) return;
  app.show_window("main");
  app.focus_window("main");
}

}  // namespace

asio::awaitable<void> handle_relay_message(const std::shared_ptr<AppHandle>& app,
                                           const SharedState& state, const RelaySender& tx,
                                           const Json& msg, const RelayOptions& options) {
  SharedState::Guard guard = co_await state.lock();
  ServiceMessage message = read_service_message(msg);
  // (No co_await inside the conditional: GCC 12 mishandles the temporaries there.)
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  const asio::any_io_executor& task_ex = options.task_executor ? options.task_executor : current;
  Inner& inner = *guard;
  bool publish = true;

  if (auto* m = std::get_if<DoMessage>(&message)) {
    ActionJob job{std::move(m->id), inner.session, std::move(m->action), tx,
                  inner.config.switches.see, inner.config.switches.help};
    guard.unlock();
    spawn_action_job(std::move(job), state, task_ex, options.run_action);
    co_return;
  } else if (auto* m = std::get_if<EndMessage>(&message)) {
    std::optional<std::string> running;
    if (inner.session) running = inner.session->id;
    if (running == m->session) inner.session.reset();
  } else if (auto* m = std::get_if<ChatNotice>(&message)) {
    publish = false;
    if (m->message) {
      if (auto n = chat_notification(*m->message)) app->notify(n->title, n->body);
      app->emit("chat", *m->message);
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
    app->emit("tasks", nullptr);
  } else if (auto* m = std::get_if<ServerErrorMessage>(&message)) {
    write_error_line(options, "server: " + to_text(m->message));
  } else if (auto* m = std::get_if<WelcomeMessage>(&message)) {
    inner.online = true;
    inner.inbox = std::move(m->inbox);
    inner.automations = std::move(m->automations);
    inner.config.org = std::move(m->org);
    inner.discovery_until = m->discovery;
#if MC_RELAY_HAVE_USAGE
    maybe_start_usage(inner, state, tx, task_ex);
#endif
    if (m->switches) inner.config.switches = *m->switches;
    (void)save_config(inner.config);  // a failed save keeps the new values in memory
  } else if (auto* m = std::get_if<SessionMessage>(&message)) {
#if MC_RELAY_HAVE_RECORDING
    if (auto secs = recording_interval(m->session, inner.config.switches)) {
      spawn_recording(task_ex, m->session.id, state, *secs, tx);
    }
#endif
    inner.session = std::move(m->session);
  } else if (auto* m = std::get_if<SwitchesMessage>(&message)) {
    if (m->switches) {
      inner.config.switches = *m->switches;
      (void)save_config(inner.config);
    }
  } else if (auto* m = std::get_if<DiscoveryMessage>(&message)) {
    inner.discovery_until = m->until;
#if MC_RELAY_HAVE_USAGE
    maybe_start_usage(inner, state, tx, task_ex);
#endif
  } else if (auto* m = std::get_if<AutomationsMessage>(&message)) {
    inner.automations = std::move(m->automations);
  } else {
    publish = false;  // unknown type, no text `t`, or not an object
  }
  (void)task_ex;

  if (publish) publish_state(*app, inner);
}

asio::awaitable<bool> relay_session(std::shared_ptr<RelayConnection> conn,
                                    std::shared_ptr<AppHandle> app, SharedState state,
                                    std::string token, RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  RelayQueuePair queue = RelayQueuePair::create();
  RelaySender tx = queue.sender;
  RelayReceiver rx = std::move(queue.receiver);

  {
    SharedState::Guard guard = co_await state.lock();
    guard->relay_tx.reset();
    guard->relay_tx = tx;
  }

  // The hello goes out before the loop's first turn, so it precedes anything that a
  // command queued meanwhile.
  if (!co_await write_ok(*conn, hello_message(token))) co_return false;

  Turnstile turnstile(ex);
  auto ended = co_await (reader_task(conn, turnstile) || pump_task(rx, turnstile) ||
                         loop_task(conn, app, state, tx, turnstile, options));
  co_return std::visit([](bool unpaired) { return unpaired; }, ended);
}

}  // namespace mc
