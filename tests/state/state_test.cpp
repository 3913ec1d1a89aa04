/*
 * Tests the shared application state: the snapshot published to pages, the calls publish_state
 * makes on an AppHandle to emit the state and place, show or hide the indicator window, the
 * bounded memory of session ids the person stopped, and the lock on SharedState. The publish tests
 * run against test::HeadlessApp, whose recorded calls are compared as text lists, so order
 * matters. The lock tests run coroutines on a multithreaded Runtime and check mutual exclusion,
 * copies sharing one state, early release, and waits cancelled by a racing timer.
 */
#include "state/state.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "support/async.hpp"
#include "support/headless_app.hpp"

namespace mc::state {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A state with every member set: a config with a token and switches see on, help off, record on,
// an active session, one inbox item, one automation, online, and a discovery deadline.
Inner busy_inner() {
  Inner in;
  in.config = store::Config{"https://s.test", "secret-token", "Acme", Switches{true, false, true}};
  in.session = Session{"s1", "drive", "Ada", "Fix it", "request"};
  in.inbox = {*parse_relay(R"({"z":1,"id":"i1","status":"started"})")};
  in.automations = {*parse_relay(R"({"name":"n","b":[{"y":1,"x":2}]})")};
  in.online = true;
  in.discovery_until = 1700000000;
  return in;
}

// The snapshot holds nine keys in sorted order, with nested objects sorted too; the token never
// appears, while paired and org are taken from the config.
TEST(StateSnapshot, NineKeysInOrder) {
  EXPECT_EQ(to_text(state_snapshot(busy_inner())),
            R"({"automations":[{"b":[{"x":2,"y":1}],"name":"n"}],"discovery":1700000000,)"
            R"("inbox":[{"id":"i1","status":"started","z":1}],"online":true,"org":"Acme","paired":true,)"
            R"("server":"https://s.test","session":{"agent":"Ada","id":"s1","kind":"request","mode":"drive",)"
            R"("reason":"Fix it"},"switches":{"help":false,"record":true,"see":true}})");

  // A default Inner gives empty lists, null discovery, session and org, and every switch on.
  Inner fresh;
  fresh.config.server = "x";
  EXPECT_EQ(to_text(state_snapshot(fresh)),
            R"({"automations":[],"discovery":null,"inbox":[],"online":false,"org":null,"paired":false,)"
            R"("server":"x","session":null,"switches":{"help":true,"record":true,"see":true}})");

  // An empty token still counts as paired, and a negative discovery deadline passes through
  // unchanged.
  Inner empty_token;
  empty_token.config.token = "";
  empty_token.discovery_until = -1;
  auto snap = state_snapshot(empty_token);
  EXPECT_EQ(snap["paired"], true);
  EXPECT_TRUE(snap["org"].is_null());
  EXPECT_EQ(as_i64(snap["discovery"]), -1);
  EXPECT_EQ(to_text(snap).find("secret"), std::string::npos);
  EXPECT_EQ(to_text(state_snapshot(busy_inner())).find("secret-token"), std::string::npos);
}

TEST(PublishState, PlacesTheIndicatorOnThePrimaryMonitor) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<MonitorInfo> monitor;
    std::vector<std::string> calls;
  };
  // Each expected position is the monitor size less 384 and 136 times the scale: 1920 minus 384
  // gives 1536; at 1.3, 1000 minus 499.2 is 500.8 and 700 minus 176.8 is 523.2, expected as 500
  // and 523, so the fraction is dropped. Results past the int range clamp to its ends, NaN gives
  // 0, and without a primary monitor the window is shown where it is.
  const Case cases[] = {
      {"1920x1080 at 1.0", MonitorInfo{1920, 1080, 1.0},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator 1536 944", "show indicator"}},
      {"2880x1800 at 2.0", MonitorInfo{2880, 1800, 2.0},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator 2112 1528", "show indicator"}},
      {"1000x700 at 1.3", MonitorInfo{1000, 700, 1.3},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator 500 523", "show indicator"}},
      {"too small: negative", MonitorInfo{100, 50, 1.0},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator -284 -86", "show indicator"}},
      {"huge scale clamps", MonitorInfo{0, 0, 1e12},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator -2147483648 -2147483648",
        "show indicator"}},
      {"negative scale clamps high", MonitorInfo{4294967295u, 0, -1e12},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator 2147483647 2147483647",
        "show indicator"}},
      {"NaN scale gives 0", MonitorInfo{1920, 1080, nan},
       {"emit state", "has_window indicator", "primary_monitor", "position indicator 0 0", "show indicator"}},
      {"no primary monitor: shown unmoved", std::nullopt,
       {"emit state", "has_window indicator", "primary_monitor", "show indicator"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh app, so the call list holds only this publication.
    test::HeadlessApp app;
    app.set_primary_monitor(c.monitor);
    Inner inner = busy_inner();
    publish_state(app, inner);
    EXPECT_EQ(app.calls(), c.calls) << c.name;
    ASSERT_TRUE(app.last_event("state")) << c.name;
    // The emitted payload must equal the snapshot of an untouched busy state.
    EXPECT_EQ(*app.last_event("state"), state_snapshot(busy_inner())) << c.name;
    EXPECT_TRUE(app.window("indicator")->visible) << c.name;
  }
}

TEST(PublishState, WithoutSessionOrWindow) {
  Inner idle = busy_inner();
  idle.session.reset();
  Inner busy = busy_inner();
  test::HeadlessApp app;
  publish_state(app, busy);
  app.clear_calls();
  publish_state(app, idle);
  // With no session the indicator is hidden, and the primary monitor is not asked for.
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"emit state", "has_window indicator", "hide indicator"}));
  EXPECT_TRUE(app.last_event("state")->at("session").is_null());
  EXPECT_FALSE(app.window("indicator")->visible);

  test::HeadlessApp no_indicator;
  no_indicator.set_windows({"main"});
  publish_state(no_indicator, busy);
  // When the shell has no indicator window, publication stops after asking for it.
  EXPECT_EQ(no_indicator.calls(), (std::vector<std::string>{"emit state", "has_window indicator"}));

  // Failures of the shell are ignored: every step still runs.
  test::HeadlessApp failing;
  failing.set_failing(true);
  publish_state(failing, busy);
  // Five calls, the same as for a working shell: each step is attempted though the one before
  // failed.
  EXPECT_EQ(failing.calls().size(), 5u);
}

// The inbox and the automations are lent to the published snapshot, not copied: they
// must come back whole, also when the shell throws while it has them.
TEST(PublishState, LeavesTheStateAsItWas) {
  struct ThrowingApp : test::HeadlessApp {
    Result<Done> emit(std::string_view, const Json&) override { throw std::runtime_error("shell"); }
  };
  const Json want = state_snapshot(busy_inner());
  test::HeadlessApp app;
  ThrowingApp throwing;
  // Each shell publishes twice, so the second publication also needs the lent members back; the
  // throwing shell's exception must not leave publish_state, or the test would fail.
  for (AppHandle* a : {static_cast<AppHandle*>(&app), static_cast<AppHandle*>(&throwing)}) {
    Inner inner = busy_inner();
    publish_state(*a, inner);
    publish_state(*a, inner);
    EXPECT_EQ(state_snapshot(inner), want);
  }
  // Only the recording shell keeps events: two, each the full unchanged snapshot.
  EXPECT_EQ(app.events_named("state").size(), 2u);
  for (const auto& e : app.events_named("state")) EXPECT_EQ(e.payload, want);
}

// The ids the person stopped are remembered as far as the bound goes; a
// session without an id is never taken for a stopped one.
TEST(StoppedSessions, TheLastStoppedIdsStayStopped) {
  Inner in;
  // Each stop begins a session with the id and expects stop_by_person to hand back that same
  // session.
  auto stop = [&in](const std::string& id) {
    EXPECT_TRUE(begin_session(in, Session{id}));
    EXPECT_EQ(stop_by_person(in), std::optional<Session>(Session{id}));
  };
  stop("first");
  // first, STOPPED_IDS_KEPT - 1 numbered ids and last make one more non-empty id than the bound,
  // so first falls out; the two empty ids are not remembered at all.
  for (std::size_t i = 0; i < STOPPED_IDS_KEPT - 1; ++i) stop("s" + std::to_string(i));
  stop("");
  stop("");
  stop("last");
  EXPECT_EQ(in.stopped_ids.size(), STOPPED_IDS_KEPT);
  // s0 is the oldest id still kept, so it is still refused.
  EXPECT_FALSE(begin_session(in, Session{"s0"}));
  EXPECT_FALSE(begin_session(in, Session{"last"}));
  EXPECT_TRUE(begin_session(in, Session{""}));
  EXPECT_TRUE(begin_session(in, Session{"first"})) << "the oldest is forgotten";
  // Stopping first again remembers it anew and pushes s0 out, keeping the size at the bound.
  EXPECT_EQ(stop_by_person(in)->id, "first");
  EXPECT_EQ(stop_by_person(in), std::nullopt) << "no session, nothing to remember";
  EXPECT_EQ(in.stopped_ids.size(), STOPPED_IDS_KEPT);
}

TEST(SharedStateLock, OneHolderAtATime) {
  Runtime rt(4);
  SharedState state{Inner{}};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // 40 tasks of 20 rounds on four threads; each round reads the inbox size, yields, then writes
  // size plus one, so any overlap would lose an increment and leave fewer than 800 items.
  constexpr int TASKS = 40, ROUNDS = 20;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < ROUNDS; ++i) {
      auto guard = co_await state.lock();
      // inside counts current holders, so two at once sets overlap, a direct check beside the
      // final count.
      if (++inside > 1) overlap = true;
      auto n = guard->inbox.size();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // give others a turn
      guard->inbox.resize(n + 1);
      --inside;
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < TASKS; ++t) done.push_back(asio::co_spawn(rt.executor(), task(), asio::use_future));
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlap);
  auto size = test::run_on(rt, [&]() -> asio::awaitable<std::size_t> {
    auto g = co_await state.lock();
    co_return g->inbox.size();
  }());
  EXPECT_EQ(size, std::size_t{TASKS * ROUNDS});
}

TEST(SharedStateLock, CopiesShareTheStateAndEarlyUnlockReleases) {
  Runtime rt(2);
  SharedState a{Inner{}};
  // b is a copy of a; the test needs both to reach the same state and the same lock.
  SharedState b = a;
  test::run_on(rt, [&]() -> asio::awaitable<void> {
    auto g = co_await a.lock();
    g->online = true;
    g.unlock();
    g.unlock();  // twice is harmless
    auto h = co_await b.lock();
    EXPECT_TRUE(h->online);
    SharedState::Guard moved = std::move(h);
    EXPECT_TRUE(moved->online);
  }());
  // This lock is only granted if the moved guard released the lock when the first coroutine ended.
  test::run_on(rt, [&]() -> asio::awaitable<void> { auto g = co_await a.lock(); }());
}

TEST(SharedStateLock, AbandonedWaitNeitherLeaksNorLosesTheLock) {
  Runtime rt(4);
  SharedState state{Inner{}};
  // A wait that loses a race against a timer while the lock is held.
  test::run_on(rt, [&]() -> asio::awaitable<void> {
    auto held = co_await state.lock();
    // The || operator waits for whichever finishes first and cancels the other; index 1 means the
    // timer won while the lock stayed held.
    auto r = co_await (state.lock() || test::sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
  }());
  // Races whose timer fires about when the lock is handed over: whichever wins, the
  // lock is still free afterwards.
  for (int round = 0; round < 200; ++round) {
    test::run_on(rt, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The guard is kept in a shared optional so a detached coroutine can release it after a zero
      // sleep, racing the wait below against a timer of 0 or 1 ms.
      auto held = std::make_shared<std::optional<SharedState::Guard>>(co_await state.lock());
      asio::co_spawn(
          ex,
          [held]() -> asio::awaitable<void> {
            co_await test::sleep_for(std::chrono::milliseconds(0));
            held->reset();
          },
          asio::detached);
      auto r = co_await (state.lock() || test::sleep_for(std::chrono::milliseconds(round % 2)));
      (void)r;
    }());
  }
  // Had any abandoned wait kept or lost the lock, this wait would lose to the two-second timer.
  auto free = test::run_on(rt, [&]() -> asio::awaitable<bool> {
    auto r = co_await (state.lock() || test::sleep_for(2s));
    co_return r.index() == 0;
  }());
  EXPECT_TRUE(free) << "the lock was lost by an abandoned wait";
}

}  // namespace
}  // namespace mc::state
