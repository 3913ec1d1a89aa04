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
// hook that runs before every session check. Before each tick the link takes what
// was queued, unless the test plays the link itself.
struct RecordingRig {
  explicit RecordingRig(std::string kind = "agent") : state(make_inner(std::move(kind))) {}

  asio::io_context ioc;
  mc::state::SharedState state;
  std::optional<mc::RelayQueuePair> queue{mc::RelayQueuePair::create()};
  bool link_keeps_up = true;
  std::vector<mc::Json> sent;  // what the link took

  std::mutex mutex;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<int> captures_before_sleep;  // capture calls made before each sleep
  std::atomic<int> captures{0};
  // Capture outcome of call n (0-based); default: the tiny picture.
  std::function<mc::Result<mc::screen::RgbaImage>(int)> capture_script;
  std::function<std::optional<std::string>()> app_script = [] { return std::optional<std::string>("Editor"); };
  // Runs after sleep number n (1-based), before the session check.
  std::function<asio::awaitable<void>(int)> on_tick;

  static mc::state::Inner make_inner(std::string kind) {
    mc::state::Inner inner;
    mc::Session s;
    s.id = "s1";
    s.kind = std::move(kind);
    inner.session = s;
    return inner;
  }

  void take_queued() {
    if (!queue) return;
    while (auto text = queue->receiver.try_receive()) sent.push_back(mc::Json::parse(*text));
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
      if (link_keeps_up) take_queued();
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
    take_queued();
    return sent;
  }

  asio::awaitable<void> set_switches(bool see, bool record) {
    auto g = co_await state.lock();
    g->config.switches.see = see;
    g->config.switches.record = record;
  }

  // Runs `change` on the task's executor from a pool thread (a capture hook) and
  // waits until it has run.
  void from_capture(std::function<asio::awaitable<void>()> change) {
    std::promise<void> done;
    asio::co_spawn(ioc, std::move(change), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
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

// Ticks 1 to 5, with the switches of the case during ticks 2 and 3; the session ends
// at tick 6. A tick that may not take a picture takes none and sends nothing, and the
// frames of the ticks that may are numbered on.
TEST(RecordingLoop, SwitchesTurnedOffStopThePicturesUntilTheyAllowAgain) {
  struct Case {
    const char* kind;
    bool see, record;
    int frames;
  };
  const Case cases[] = {
      {"agent", false, true, 3},   {"agent", true, false, 3},   {"agent", false, false, 3},
      {"request", false, true, 3}, {"request", true, false, 5}, {"agent", true, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " see " + std::to_string(c.see) + " record " + std::to_string(c.record));
    RecordingRig rig(c.kind);
    rig.on_tick = [&rig, c](int tick) -> asio::awaitable<void> {
      if (tick == 2) co_await rig.set_switches(c.see, c.record);
      if (tick == 4) co_await rig.set_switches(true, true);
      if (tick == 6) co_await rig.set_session(std::nullopt);
    };
    rig.spawn("s1", 2);
    rig.run();
    const auto msgs = rig.messages();
    ASSERT_EQ(msgs.size(), std::size_t(c.frames));
    EXPECT_EQ(rig.captures, c.frames) << "a picture taken while the switches forbid it";
    for (std::size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i]["seq"], i);
  }
}

// What changes while the second picture is being taken keeps that frame from the
// service: a switch turned off (the recording goes on once it is back on), or the
// session's end (the recording ends).
TEST(RecordingLoop, WhatChangesDuringTheCaptureKeepsThatFrameBack) {
  struct Case {
    const char* what;
    bool ends;
  };
  for (const Case& c : {Case{"see off", false}, Case{"session ended", true}}) {
    SCOPED_TRACE(c.what);
    RecordingRig rig;
    rig.capture_script = [&rig, c](int n) -> mc::Result<mc::screen::RgbaImage> {
      if (n == 1) {
        rig.from_capture([&rig, c]() -> asio::awaitable<void> {
          if (c.ends) co_await rig.set_session(std::nullopt);
          else co_await rig.set_switches(false, true);
        });
      }
      return tiny_picture();
    };
    rig.on_tick = [&rig](int tick) -> asio::awaitable<void> {
      if (tick == 4) co_await rig.set_switches(true, true);
      if (tick == 6) co_await rig.set_session(std::nullopt);
    };
    rig.spawn("s1", 2);
    rig.run();
    const auto msgs = rig.messages();
    if (c.ends) {
      EXPECT_EQ(msgs.size(), 1u);
      EXPECT_EQ(rig.sleeps.size(), 2u) << "the recording ends with the frame it drops";
    } else {
      // Ticks 1, 4 and 5 send; tick 2's frame is dropped and tick 3 takes no picture.
      ASSERT_EQ(msgs.size(), 3u);
      EXPECT_EQ(rig.captures, 4);
      for (std::size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i]["seq"], i);
    }
  }
}

// While the last frame is still queued, or taken and being written, a tick takes no
// picture; once it is written the next tick sends the next frame, numbered on.
TEST(RecordingLoop, FramesWaitForTheLink) {
  RecordingRig rig;
  rig.link_keeps_up = false;
  std::optional<mc::Outgoing> writing;
  std::vector<int> captures_at;  // captures before each tick's check
  rig.on_tick = [&](int tick) -> asio::awaitable<void> {
    captures_at.push_back(rig.captures);
    if (tick == 3) writing = rig.queue->receiver.try_take();  // the loop starts to write frame 0
    if (tick == 5) writing.reset();                           // written
    if (tick == 7) co_await rig.set_session(std::nullopt);    // ends while frame 1 waits
    co_return;
  };
  rig.spawn("s1", 2);
  rig.run();
  EXPECT_EQ(captures_at, (std::vector<int>{0, 1, 1, 1, 1, 2, 2}));
  const auto msgs = rig.messages();
  ASSERT_EQ(msgs.size(), 1u);  // frame 1, still queued at the end
  EXPECT_EQ(msgs[0]["seq"], 1);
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
  auto next = mc::RelayQueuePair::create();
  std::vector<mc::Json> msgs;
  rig.on_tick = [&rig, &next, &msgs](int tick) -> asio::awaitable<void> {
    while (auto text = next.receiver.try_receive()) msgs.push_back(mc::Json::parse(*text));
    if (tick == 6) co_await rig.set_session(std::nullopt);
  };
  mc::relay::spawn_recording(rig.ioc.get_executor(), "s1", rig.state, 2, rig.queue->sender, app_named(rig, "old"));
  rig.queue.reset();  // that connection ended; its task has not noticed yet
  mc::relay::spawn_recording(rig.ioc.get_executor(), "s1", rig.state, 2, next.sender, app_named(rig, "new"));
  rig.run();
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
