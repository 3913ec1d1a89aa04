// The recording task: when it records, what each frame message holds, how it ends.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/json.hpp"
#include "core/queue.hpp"
#include "relay/recording.hpp"
#include "state/state.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RecordingInterval, ByKindAndRecordSwitch) {
  struct Case {
    std::string kind;
    bool record;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"request", true, 2}, {"request", false, 2}, {"agent", true, 5}, {"agent", false, std::nullopt},
      {"other", true, 5},   {"Request", false, std::nullopt},
  };
  for (const auto& c : cases) {
    mc::Session s;
    s.kind = c.kind;
    mc::Switches sw;
    sw.record = c.record;
    EXPECT_EQ(mc::relay::recording_interval(s, sw), c.want) << c.kind << " record " << c.record;
  }
}

mc::screen::RgbaImage tiny_picture() {
  mc::screen::RgbaImage img{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 120)};
  return img;
}

// One recording task on a private io_context, with a scripted capture and a tick
// hook that runs before every session check.
struct RecordingRig {
  asio::io_context ioc;
  mc::state::SharedState state{make_inner()};
  std::optional<mc::RelayQueuePair> queue{mc::RelayQueuePair::create()};

  std::mutex mutex;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<int> captures_before_sleep;  // capture calls made before each sleep
  std::atomic<int> captures{0};
  // Capture outcome of call n (0-based); default: the tiny picture.
  std::function<mc::Result<mc::screen::RgbaImage>(int)> capture_script;
  std::function<std::optional<std::string>()> app_script = [] { return std::optional<std::string>("Editor"); };
  // Runs after sleep number n (1-based), before the session check.
  std::function<asio::awaitable<void>(int)> on_tick;

  static mc::state::Inner make_inner() {
    mc::state::Inner inner;
    mc::Session s;
    s.id = "s1";
    inner.session = s;
    return inner;
  }

  mc::relay::RecordingHooks hooks() {
    mc::relay::RecordingHooks h;
    h.capture = [this]() -> mc::Result<mc::screen::RgbaImage> {
      const int n = captures++;
      if (capture_script) return capture_script(n);
      return tiny_picture();
    };
    h.frontmost_app = [this] { return app_script(); };
    h.now_millis = [] { return std::uint64_t{1700000000123}; };
    h.sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
      int n;
      {
        std::lock_guard lock(mutex);
        sleeps.push_back(d);
        captures_before_sleep.push_back(captures.load());
        n = static_cast<int>(sleeps.size());
      }
      if (on_tick) co_await on_tick(n);
      if (n > 200) co_await set_session(std::nullopt);  // a runaway test still ends
    };
    return h;
  }

  asio::awaitable<void> set_session(std::optional<std::string> id) {
    auto g = co_await state.lock();
    if (id) {
      mc::Session s;
      s.id = *id;
      g->session = s;
    } else {
      g->session.reset();
    }
  }

  void spawn(std::string id, std::uint64_t interval) {
    mc::relay::spawn_recording(ioc.get_executor(), std::move(id), state, interval, queue->sender, hooks());
  }

  void run() {
    ioc.run_for(20s);
    ASSERT_TRUE(ioc.stopped()) << "the recording task did not end";
  }

  std::vector<mc::Json> messages() {
    std::vector<mc::Json> out;
    while (auto text = queue->receiver.try_receive()) out.push_back(mc::Json::parse(*text));
    return out;
  }
};

// Ends the session when tick `n` comes.
std::function<asio::awaitable<void>(int)> end_at(RecordingRig& rig, int n) {
  return [&rig, n](int tick) -> asio::awaitable<void> {
    if (tick == n) co_await rig.set_session(std::nullopt);
  };
}

TEST(RecordingLoop, FirstFrameAfterOneIntervalAndFramesUntilTheSessionEnds) {
  RecordingRig rig;
  rig.on_tick = end_at(rig, 4);
  rig.spawn("s1", 2);
  rig.run();

  ASSERT_EQ(rig.sleeps.size(), 4u);
  for (auto d : rig.sleeps) EXPECT_EQ(d, 2s);
  EXPECT_EQ(rig.captures_before_sleep, (std::vector<int>{0, 1, 2, 3}));  // nothing before the first pause

  const auto msgs = rig.messages();
  ASSERT_EQ(msgs.size(), 3u);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    EXPECT_EQ(m["t"], "recording");
    EXPECT_EQ(m["session"], "s1");
    EXPECT_EQ(m["seq"], i);
    ASSERT_EQ(m["events"].size(), 1u);
    const auto& e = m["events"][0];
    EXPECT_EQ(e["type"], "frame");
    EXPECT_EQ(e["timestamp"], 1700000000123u);
    EXPECT_EQ(e["data"]["app"], "Editor");
    const std::string b64 = e["data"]["jpeg"];
    std::vector<unsigned char> bytes(b64.size());
    ASSERT_GT(EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size())), 2);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
  }
}

TEST(RecordingLoop, EndsWhenAnotherSessionRunsOrTheIdDiffersInCase) {
  for (std::string other : {"s2", "S1", "s1 "}) {
    RecordingRig rig;
    rig.on_tick = [&rig, other](int tick) -> asio::awaitable<void> {
      if (tick == 3) co_await rig.set_session(other);
    };
    rig.spawn("s1", 5);
    rig.run();
    EXPECT_EQ(rig.messages().size(), 2u) << other;
    EXPECT_EQ(rig.sleeps.front(), 5s);
  }
}

TEST(RecordingLoop, SkippedTicksKeepSeqConsecutive) {
  RecordingRig rig;
  // ok, capture error, job throws, ok, ok; then the session ends.
  rig.capture_script = [](int n) -> mc::Result<mc::screen::RgbaImage> {
    if (n == 1) return mc::fail("No screen");
    if (n == 2) throw std::runtime_error("capture blew up");
    return tiny_picture();
  };
  int app_calls = 0;
  rig.app_script = [&app_calls]() -> std::optional<std::string> {
    if (++app_calls == 2) throw std::runtime_error("lookup blew up");
    return std::nullopt;
  };
  rig.on_tick = end_at(rig, 6);
  rig.spawn("s1", 2);
  rig.run();

  const auto msgs = rig.messages();
  ASSERT_EQ(msgs.size(), 3u);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["seq"], i);
    EXPECT_TRUE(msgs[i]["events"][0]["data"]["app"].is_null());  // none and a failed lookup alike
  }
  EXPECT_EQ(app_calls, 3);  // no lookup for a skipped tick
}

TEST(RecordingLoop, NoScreenSendsNothingButStillEndsWithTheSession) {
  RecordingRig rig;
  rig.capture_script = [](int) -> mc::Result<mc::screen::RgbaImage> { return mc::fail("No screen"); };
  rig.on_tick = end_at(rig, 5);
  rig.spawn("s1", 5);
  rig.run();
  EXPECT_TRUE(rig.messages().empty());
  EXPECT_EQ(rig.captures, 4);
}

TEST(RecordingLoop, ARefusedFrameEndsTheTask) {
  RecordingRig rig;
  auto tx = rig.queue->sender;
  rig.queue.reset();  // the relay session that owned the queue has ended
  mc::relay::spawn_recording(rig.ioc.get_executor(), "s1", rig.state, 2, tx, rig.hooks());
  rig.run();
  // The session is still there: only the refused send ended it, after one capture.
  EXPECT_EQ(rig.captures, 1);
  EXPECT_EQ(rig.sleeps.size(), 1u);
}

TEST(RecordingLoop, ATickPastItsCheckFinishesItsFrame) {
  RecordingRig rig;
  // During the second capture the session is stopped; that frame still goes out and
  // the next tick ends the task.
  rig.capture_script = [&rig](int n) -> mc::Result<mc::screen::RgbaImage> {
    if (n == 1) {
      std::promise<void> done;
      asio::co_spawn(
          rig.ioc,
          [&]() -> asio::awaitable<void> { co_await rig.set_session(std::nullopt); },
          [&done](std::exception_ptr) { done.set_value(); });
      done.get_future().wait();
    }
    return tiny_picture();
  };
  rig.spawn("s1", 2);
  rig.run();
  const auto msgs = rig.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["seq"], 1);
  EXPECT_EQ(rig.sleeps.size(), 3u);
}

TEST(RecordingLoop, SwitchesAreNotReadAfterTheStart) {
  RecordingRig rig;
  rig.on_tick = [&rig](int tick) -> asio::awaitable<void> {
    auto g = co_await rig.state.lock();
    g->config.switches.record = false;
    g->config.switches.see = false;
    if (tick == 4) g->session.reset();
  };
  rig.spawn("s1", 5);
  rig.run();
  EXPECT_EQ(rig.messages().size(), 3u);
}

mc::relay::RecordingHooks app_named(RecordingRig& rig, std::string name) {
  auto h = rig.hooks();
  h.frontmost_app = [name] { return std::optional<std::string>(name); };
  return h;
}

TEST(RecordingLoop, ASessionAlreadyRecordedGetsNoSecondTask) {
  RecordingRig rig;
  rig.on_tick = end_at(rig, 6);
  // The tasks tell their frames apart by the application name they report.
  for (std::string name : {"first", "second"}) {
    mc::relay::spawn_recording(rig.ioc.get_executor(), "s1", rig.state, 2, rig.queue->sender, app_named(rig, name));
  }
  rig.run();
  const auto msgs = rig.messages();
  ASSERT_EQ(msgs.size(), 5u);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["events"][0]["data"]["app"], "first");
    EXPECT_EQ(msgs[i]["seq"], i) << "one count, no interleaving";
  }
}

TEST(RecordingLoop, ANewConnectionRecordsAgainWhileTheOldTaskWindsDown) {
  RecordingRig rig;
  rig.on_tick = end_at(rig, 6);
  mc::relay::spawn_recording(rig.ioc.get_executor(), "s1", rig.state, 2, rig.queue->sender, app_named(rig, "old"));
  rig.queue.reset();  // that connection ended; its task has not noticed yet
  auto next = mc::RelayQueuePair::create();
  mc::relay::spawn_recording(rig.ioc.get_executor(), "s1", rig.state, 2, next.sender, app_named(rig, "new"));
  rig.run();
  std::vector<mc::Json> msgs;
  while (auto text = next.receiver.try_receive()) msgs.push_back(mc::Json::parse(*text));
  ASSERT_GE(msgs.size(), 3u);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["events"][0]["data"]["app"], "new");
    EXPECT_EQ(msgs[i]["seq"], i);
  }
}

TEST(CaptureFrameJpeg, EncodesTheCaptureOrPassesItsErrorOn) {
  mc::relay::RecordingHooks h;
  h.capture = [] { return mc::Result<mc::screen::RgbaImage>(mc::fail("Failed to copy data")); };
  auto bad = mc::relay::capture_frame_jpeg(h);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Failed to copy data");

  h.capture = [] { return mc::Result<mc::screen::RgbaImage>(tiny_picture()); };
  auto good = mc::relay::capture_frame_jpeg(h);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->rfind("/9j/", 0), 0u);  // FF D8 FF in base64
}

}  // namespace
