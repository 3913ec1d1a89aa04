#include "state/state.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"

namespace asio = boost::asio;

namespace mc::state {

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
  std::shared_ptr<Signal> signal;
  bool granted = false;  // the lock was handed to this waiter
};

}  // namespace

// The asynchronous mutex: one holder at a time; waiters are suspended coroutines
// served in arrival order. A released lock goes straight to the next waiter.
struct SharedState::Impl {
  std::mutex m;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
  Inner inner;

  explicit Impl(Inner i) : inner(std::move(i)) {}

  void release() {
    std::shared_ptr<Signal> next;
    {
      std::lock_guard lock(m);
      if (waiters.empty()) {
        held = false;
        return;
      }
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w->granted = true;
      next = w->signal;
    }
    next->try_send(boost::system::error_code{});
  }
};

struct SharedState::Guard::Impl {
  std::shared_ptr<SharedState::Impl> state;
};

SharedState::Guard::Guard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedState::Guard::Guard(Guard&& other) noexcept : impl_(std::move(other.impl_)) {}
SharedState::Guard::~Guard() { unlock(); }

Inner& SharedState::Guard::operator*() const { return impl_->state->inner; }
Inner* SharedState::Guard::operator->() const { return &impl_->state->inner; }

void SharedState::Guard::unlock() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl->state->release();
}

SharedState::SharedState(Inner inner) : impl_(std::make_shared<Impl>(std::move(inner))) {}

asio::awaitable<SharedState::Guard> SharedState::lock() const {
  auto state = impl_;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(state->m);
    if (!state->held) {
      state->held = true;
    } else {
      me = std::make_shared<Waiter>();
      me->signal = std::make_shared<Signal>(ex, 1);
      state->waiters.push_back(me);
    }
  }
  if (me) {
    bool abandoned = false;
    try {
      co_await me->signal->async_receive(asio::use_awaitable);
    } catch (...) {
      abandoned = true;
    }
    if (abandoned) {
      // Cancelled (for example the losing side of a race): leave the queue, or pass
      // on the lock when it was handed over meanwhile.
      bool granted;
      {
        std::lock_guard lock(state->m);
        granted = me->granted;
        if (!granted) std::erase(state->waiters, me);
      }
      if (granted) state->release();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return Guard(std::make_shared<Guard::Impl>(Guard::Impl{std::move(state)}));
}

// ---- sessions ----

std::optional<Session> stop_by_person(Inner& inner) {
  std::optional<Session> ended = std::move(inner.session);
  inner.session.reset();
  // An empty id names no one session: a service that sends none can still begin
  // its next one.
  if (ended && !ended->id.empty()) {
    inner.stopped_ids.push_back(ended->id);
    while (inner.stopped_ids.size() > STOPPED_IDS_KEPT) inner.stopped_ids.pop_front();
  }
  return ended;
}

bool begin_session(Inner& inner, Session session) {
  if (std::find(inner.stopped_ids.begin(), inner.stopped_ids.end(), session.id) != inner.stopped_ids.end())
    return false;
  if (!inner.session || inner.session->id != session.id) ++inner.session_generation;
  inner.session = std::move(session);
  return true;
}

// ---- snapshot and publishing ----

namespace {

Json session_value(const Session& s) {
  return Json{{"id", string_value(s.id)},
              {"mode", string_value(s.mode)},
              {"agent", string_value(s.agent)},
              {"reason", string_value(s.reason)},
              {"kind", string_value(s.kind)}};
}

constexpr double INDICATOR_WIDTH = 360;
constexpr double INDICATOR_MARGIN_RIGHT = 24;
constexpr double INDICATOR_HEIGHT = 64;
constexpr double INDICATOR_MARGIN_BOTTOM = 72;

// Everything but the two lists, which are left empty.
Json snapshot_without_lists(const Inner& inner) {
  Json snap = Json::object();
  snap["paired"] = inner.config.token.has_value();
  snap["org"] = optional_string_value(inner.config.org);
  snap["online"] = inner.online;
  snap["switches"] = store::switches_to_value(inner.config.switches);
  snap["session"] = inner.session ? session_value(*inner.session) : Json(nullptr);
  snap["server"] = string_value(inner.config.server);
  snap["inbox"] = Json::array();
  snap["automations"] = Json::array();
  snap["discovery"] = inner.discovery_until ? Json(*inner.discovery_until) : Json(nullptr);
  return snap;
}

// The snapshot with the inbox and the automations lent to it, given back when it goes:
// a copy of an inbox of megabytes with every publication cost several times its size.
class LentSnapshot {
 public:
  explicit LentSnapshot(Inner& inner)
      : inner_(inner),
        snap_(snapshot_without_lists(inner)),
        inbox_(snap_["inbox"].get_ref<Json::array_t&>()),
        automations_(snap_["automations"].get_ref<Json::array_t&>()) {
    inbox_.swap(inner_.inbox);
    automations_.swap(inner_.automations);
  }
  ~LentSnapshot() {
    inbox_.swap(inner_.inbox);
    automations_.swap(inner_.automations);
  }
  LentSnapshot(const LentSnapshot&) = delete;
  LentSnapshot& operator=(const LentSnapshot&) = delete;

  const Json& value() const { return snap_; }

 private:
  Inner& inner_;
  Json snap_;
  Json::array_t& inbox_;
  Json::array_t& automations_;
};

}  // namespace

Json state_snapshot(const Inner& inner) {
  Json snap = snapshot_without_lists(inner);
  snap["inbox"] = Json(inner.inbox);
  snap["automations"] = Json(inner.automations);
  return snap;
}

void publish_state(AppHandle& app, Inner& inner) {
  try {
    {
      const LentSnapshot snap(inner);
      (void)app.emit("state", snap.value());
    }
    if (!app.has_window("indicator")) return;
    if (!inner.session) {
      (void)app.hide_window("indicator");
      return;
    }
    if (auto monitor = app.primary_monitor()) {
      const double w = monitor->width;
      const double h = monitor->height;
      const double s = monitor->scale;
      const double x = (w + (-INDICATOR_WIDTH * s)) + (-INDICATOR_MARGIN_RIGHT * s);
      const double y = (h + (-INDICATOR_HEIGHT * s)) + (-INDICATOR_MARGIN_BOTTOM * s);
      (void)app.set_window_position("indicator", to_i32(x), to_i32(y));
    }
    (void)app.show_window("indicator");
  } catch (...) {
    // Publishing never fails; the pages keep their last state until the next publish.
  }
}

}  // namespace mc::state
