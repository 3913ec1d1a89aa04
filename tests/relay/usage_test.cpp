// Usage discovery on a virtual clock: the start rule, input detection, the idle
// rule, the reports and the failed samples.
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/queue.hpp"
#include "relay/usage.hpp"
#include "state/state.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t T0 = 1'000'000;

mc::relay::ActivitySample at(std::int32_t x, std::int32_t y, std::optional<std::string> app, bool key = false) {
  mc::relay::ActivitySample s;
  s.pointer = {x, y};
  s.key_down = key;
  s.app = std::move(app);
  return s;
}

// The usage task with a clock that the pauses move forward, and samples scripted per
// tick (1-based). Unscripted ticks give pointer (0, 0), no key, no application.
struct UsageRig {
  asio::io_context ioc;
  mc::state::SharedState state{mc::state::Inner{}};
  std::optional<mc::RelayQueuePair> queue{mc::RelayQueuePair::create()};
  std::int64_t now = T0;
  int sleeps = 0;
  std::map<int, std::function<std::optional<mc::relay::ActivitySample>()>> script;
  // Runs after pause n, before the deadline check.
  std::function<asio::awaitable<void>(int)> on_tick;
  int last_sampled = 0;

  UsageRig() { set_deadline_now(T0 + 3600); }

  void set_deadline_now(std::optional<std::int64_t> d) {
    // Only before the task runs: the io_context is not running yet.
    bool done = false;
    asio::co_spawn(ioc, [this, d]() -> asio::awaitable<void> {
      auto g = co_await state.lock();
      g->discovery_until = d;
    }, [&done](std::exception_ptr) { done = true; });
    ioc.run();
    ioc.restart();
    EXPECT_TRUE(done);
  }

  void set_running_now() {
    asio::co_spawn(ioc, [this]() -> asio::awaitable<void> {
      auto g = co_await state.lock();
      g->usage_running = true;
    }, asio::detached);
    ioc.run();
    ioc.restart();
  }

  asio::awaitable<void> set_deadline(std::optional<std::int64_t> d) {
    auto g = co_await state.lock();
    g->discovery_until = d;
  }

  mc::relay::UsageHooks hooks() {
    mc::relay::UsageHooks h;
    h.now_secs = [this] { return now; };
    h.sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
      now += d.count();
      ++sleeps;
      if (on_tick) co_await on_tick(sleeps);
      if (sleeps > 500) co_await set_deadline(std::nullopt);  // a runaway test still ends
    };
    h.sample = [this]() -> std::optional<mc::relay::ActivitySample> {
      last_sampled = sleeps;
      auto it = script.find(sleeps);
      if (it != script.end()) return it->second();
      return at(0, 0, std::nullopt);
    };
    return h;
  }

  // Calls maybe_start_usage under the lock, as the session loop does.
  bool start() {
    bool started = false;
    asio::co_spawn(ioc, [this, &started]() -> asio::awaitable<void> {
      auto g = co_await state.lock();
      mc::relay::maybe_start_usage(*g, state, queue->sender, ioc.get_executor(), hooks());
      started = g->usage_running;
    }, asio::detached);
    ioc.poll();
    return started;
  }

  void run() {
    ioc.run_for(20s);
    ASSERT_TRUE(ioc.stopped()) << "the usage task did not end";
  }

  bool running() {
    bool r = true;
    asio::co_spawn(ioc, [this, &r]() -> asio::awaitable<void> {
      auto g = co_await state.lock();
      r = g->usage_running;
    }, asio::detached);
    ioc.restart();
    ioc.run();
    return r;
  }

  // Every report, each as name -> seconds.
  std::vector<std::map<std::string, std::uint64_t>> reports() {
    std::vector<std::map<std::string, std::uint64_t>> out;
    while (auto text = queue->receiver.try_receive()) {
      const auto m = mc::Json::parse(*text);
      EXPECT_EQ(m["t"], "usage");
      EXPECT_EQ(m.size(), 2u);
      std::map<std::string, std::uint64_t> r;
      for (const auto& item : m["items"]) {
        EXPECT_EQ(item["kind"], "app");
        EXPECT_EQ(item.size(), 3u);
        r[item["name"]] = item["seconds"];
      }
      EXPECT_FALSE(r.empty());
      out.push_back(r);
    }
    return out;
  }

  // Ends discovery when tick n comes.
  void end_at(int n) {
    on_tick = [this, n](int tick) -> asio::awaitable<void> {
      if (tick == n) co_await set_deadline(std::nullopt);
    };
  }
};

using Report = std::map<std::string, std::uint64_t>;

TEST(MaybeStartUsage, StartsOnlyForADeadlineAheadAndOnlyOnce) {
  struct Case {
    std::optional<std::int64_t> deadline;
    bool already_running;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {T0 - 1, false, false}, {T0, false, false},
      {T0 + 1, false, true},        {T0 + 1, true, false},
  };
  for (const auto& c : cases) {
    UsageRig rig;
    rig.set_deadline_now(c.deadline);
    if (c.already_running) rig.set_running_now();
    EXPECT_EQ(rig.start(), c.want || c.already_running);
    rig.run();
    EXPECT_EQ(rig.sleeps, c.want ? 1 : 0) << (c.deadline ? *c.deadline - T0 : -999);
    // A task clears the flag as it ends; a flag set by another task stays.
    EXPECT_EQ(rig.running(), c.already_running);
  }
}

TEST(UsageLoop, TwentyCountedTicksMakeOneItemOf300Seconds) {
  UsageRig rig;
  for (int t = 1; t <= 20; ++t) rig.script[t] = [t] { return at(t, t, "Editor"); };
  rig.end_at(21);
  ASSERT_TRUE(rig.start());
  rig.run();
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"Editor", 300}}}));
}

TEST(UsageLoop, InputCountsForLessThanSixtySeconds) {
  // Input at tick 1 (the pointer left (0, 0)); then it rests. Ticks at +15, +30,
  // +45 count with it, the one at +60 does not.
  UsageRig rig;
  for (int t = 1; t <= 20; ++t) rig.script[t] = [] { return at(5, 5, "Mail"); };
  rig.end_at(21);
  rig.start();
  rig.run();
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"Mail", 60}}}));
}

TEST(UsageLoop, StartCountsAsInputAndKeysCountToo) {
  // Pointer never leaves (0, 0): the ticks within 60 s of the start count (15, 30,
  // 45). A held key at tick 10 makes ticks 10 to 13 count.
  UsageRig rig;
  for (int t = 1; t <= 20; ++t) rig.script[t] = [t] { return at(0, 0, "Term", t == 10); };
  rig.end_at(21);
  rig.start();
  rig.run();
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"Term", 45 + 60}}}));
}

TEST(UsageLoop, WithoutAnApplicationNothingIsCounted) {
  UsageRig rig;
  for (int t = 1; t <= 30; ++t) rig.script[t] = [t] { return at(t, 1, std::nullopt, true); };
  rig.end_at(31);
  rig.start();
  rig.run();
  EXPECT_TRUE(rig.reports().empty());
}

TEST(UsageLoop, FailedSamplesCountAsNoInputAtPointerZero) {
  // Tick 1 at (7, 7) in "A". Ticks 2-4 fail (no permission, then a job that throws):
  // the first of them moved the pointer to (0, 0), which is input at +30. Tick 5 at
  // (0, 0) is no input but lies 45 s after that, so it counts.
  UsageRig rig;
  rig.script[1] = [] { return at(7, 7, "A"); };
  rig.script[2] = []() -> std::optional<mc::relay::ActivitySample> { return std::nullopt; };
  rig.script[3] = []() -> std::optional<mc::relay::ActivitySample> { throw std::runtime_error("poller"); };
  rig.script[4] = []() -> std::optional<mc::relay::ActivitySample> { return std::nullopt; };
  rig.script[5] = [] { return at(0, 0, "A"); };
  rig.end_at(21);
  rig.start();
  rig.run();
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"A", 30}}}));
}

TEST(UsageLoop, AfterALongIdleStretchTheFirstCountedTickGoesOutAlone) {
  UsageRig rig;
  rig.script[26] = [] { return at(3, 3, "Late"); };
  rig.script[27] = [] { return at(4, 4, "Late"); };
  rig.end_at(28);
  rig.start();
  rig.run();
  // Tick 26 is reported at once; tick 27 waits for the next report, which never
  // comes: the deadline ends it with no final report.
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"Late", 15}}}));
}

TEST(UsageLoop, SeveralApplicationsInOneReport) {
  UsageRig rig;
  for (int t = 1; t <= 20; ++t) rig.script[t] = [t] { return at(t, 0, t % 4 == 0 ? "B" : "A"); };
  rig.end_at(21);
  rig.start();
  rig.run();
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"A", 225}, {"B", 75}}}));
}

TEST(UsageLoop, DeadlineEndsTheTaskAndAMovedDeadlineKeepsIt) {
  UsageRig rig;
  rig.set_deadline_now(T0 + 40);  // would end at the third tick (T0 + 45)
  for (int t = 1; t <= 40; ++t) rig.script[t] = [t] { return at(t, t, "Doc"); };
  rig.on_tick = [&rig](int tick) -> asio::awaitable<void> {
    if (tick == 2) co_await rig.set_deadline(T0 + 15 * 25 + 1);  // moved later: ticks 3..25 run
  };
  rig.start();
  rig.run();
  EXPECT_EQ(rig.sleeps, 26);
  EXPECT_EQ(rig.last_sampled, 25);
  // One report at tick 20; ticks 21-25 are discarded when the deadline passes.
  EXPECT_EQ(rig.reports(), (std::vector<Report>{{{"Doc", 300}}}));
  EXPECT_FALSE(rig.running());
}

TEST(UsageLoop, ARefusedReportIsLostAndCountingGoesOn) {
  UsageRig rig;
  auto tx = rig.queue->sender;
  for (int t = 1; t <= 45; ++t) rig.script[t] = [t] { return at(t, t, "X"); };
  rig.end_at(46);
  rig.queue.reset();
  // Start by hand with the dead queue's sender.
  asio::co_spawn(rig.ioc, [&rig, tx]() -> asio::awaitable<void> {
    auto g = co_await rig.state.lock();
    mc::relay::maybe_start_usage(*g, rig.state, tx, rig.ioc.get_executor(), rig.hooks());
  }, asio::detached);
  rig.run();
  EXPECT_EQ(rig.last_sampled, 45);
  EXPECT_FALSE(rig.running());
}

TEST(NowSecs, IsTheWallClockInWholeSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto n = mc::relay::now_secs();
  EXPECT_GE(n, before);
  EXPECT_LE(n, before + 2);
}

}  // namespace
