// Action jobs through the session loop: one result per "do", the ids, the order of
// completion, the copies taken when the request was handled, and results dropped
// after their connection ended.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "platform/desktop.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "relay_fixture.hpp"

namespace mc::relay {
namespace {

using namespace std::chrono_literals;

// A runner whose "wait" sleeps for `ms` and whose "block" waits until released; it
// records the session and switches every call saw.
struct FakeRunner {
  struct Seen {
    Json action;
    std::optional<Session> session;
    Switches switches;
  };
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<Seen> seen;

  ActionRunner runner() {
    return [this](const Json& action, const std::optional<Session>& session, const Switches& sw) {
      {
        std::lock_guard lock(m);
        seen.push_back({action, session, sw});
      }
      std::string type = action.is_object() ? action.value("type", "") : "";
      if (type == "wait") {
        std::this_thread::sleep_for(std::chrono::milliseconds(action.value("ms", 0)));
        return Result<Json>(Json{{"ok", true}});
      }
      if (type == "block") {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [this] { return released; });
        return Result<Json>(Json{{"blocked", true}});
      }
      if (type == "throw") throw std::runtime_error("broken");
      return Result<Json>(fail("Unknown action"));
    };
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  std::vector<Seen> calls() {
    std::lock_guard lock(m);
    return seen;
  }
};

class RelayActionJobs : public test::RelayFixture {
 protected:
  void SetUp() override { options.run_action = fake.runner(); }
  void TearDown() override {
    fake.release();
    if (session.valid()) {
      relay.drop();
      EXPECT_EQ(session.wait_for(10s), std::future_status::ready);
    }
  }
  void start() {
    const std::size_t hellos = relay.messages("hello").size();
    session = start_session();
    ASSERT_TRUE(relay.wait_messages("hello", hellos + 1));
  }
  FakeRunner fake;
  std::future<bool> session;
};

TEST_F(RelayActionJobs, OneResultPerDoWithItsId) {
  start();
  relay.send_many({
      R"({"t":"do","id":"a","action":{"type":"wait","ms":0}})",
      R"({"t":"do","id":7,"action":{"type":"wait"}})",
      R"({"t":"do","action":{"type":"nope"}})",
      R"({"t":"do","id":"a","action":{"type":"throw"}})",
      R"({"t":"do","id":"n"})",
  });
  ASSERT_TRUE(relay.wait_messages("result", 5));
  EXPECT_FALSE(relay.wait_messages("result", 6, 300ms)) << "exactly one result per do";
  std::multiset<std::string> texts;
  for (const std::string& t : relay.texts())
    if (t.find("\"t\":\"result\"") != std::string::npos) texts.insert(t);
  const std::multiset<std::string> expected = {
      R"({"data":{"ok":true},"id":"a","ok":true,"t":"result"})",
      R"({"data":{"ok":true},"id":"","ok":true,"t":"result"})",
      R"({"error":"Unknown action","id":"","ok":false,"t":"result"})",
      R"({"error":"broken","id":"a","ok":false,"t":"result"})",
      R"({"error":"Unknown action","id":"n","ok":false,"t":"result"})",
  };
  EXPECT_EQ(texts, expected);
  bool saw_null = false;
  for (const auto& c : fake.calls()) saw_null = saw_null || c.action.is_null();
  EXPECT_TRUE(saw_null) << "a do without action hands null to the dispatcher";
}

TEST_F(RelayActionJobs, ResultsInOrderOfCompletion) {
  start();
  relay.send_many({R"({"t":"do","id":"slow","action":{"type":"wait","ms":400}})",
                   R"({"t":"do","id":"fast","action":{"type":"wait","ms":0}})"});
  ASSERT_TRUE(relay.wait_messages("result", 2));
  auto results = relay.messages("result");
  EXPECT_EQ(results[0]["id"], "fast");
  EXPECT_EQ(results[1]["id"], "slow");
}

TEST_F(RelayActionJobs, SessionAndSwitchesAreThoseOfTheMomentTheDoWasHandled) {
  start();
  apply(R"({"t":"session","session":"s1","mode":"drive"})");
  const std::size_t before = fake.calls().size();
  relay.send(R"({"t":"do","id":"first","action":{"type":"block"}})");
  ASSERT_TRUE(relay.wait_until([&](const test::FakeRelay&) { return fake.calls().size() == before + 1; }));
  apply(R"({"t":"switches","switches":{"see":false,"help":false,"record":false}})");
  apply(R"({"t":"end","session":"s1"})");
  relay.send(R"({"t":"do","id":"second","action":{"type":"wait"}})");
  ASSERT_TRUE(relay.wait_until([](const test::FakeRelay& f) {
    for (const Json& m : f.messages("result")) if (m["id"] == "second") return true;
    return false;
  }));
  fake.release();
  ASSERT_TRUE(relay.wait_until([](const test::FakeRelay& f) {
    for (const Json& m : f.messages("result")) if (m["id"] == "first") return true;
    return false;
  }));
  auto calls = fake.calls();
  auto find = [&](const char* type) {
    for (const auto& c : calls) if (c.action.is_object() && c.action.value("type", "") == type) return c;
    ADD_FAILURE() << type;
    return FakeRunner::Seen{};
  };
  auto first = find("block");
  auto second = find("wait");
  ASSERT_TRUE(first.session);
  EXPECT_EQ(first.session->id, "s1");
  EXPECT_EQ(first.session->mode, "drive");
  EXPECT_TRUE(first.switches.see);
  EXPECT_TRUE(first.switches.help);
  EXPECT_FALSE(second.session);
  EXPECT_FALSE(second.switches.see);
  EXPECT_FALSE(second.switches.help);
}

TEST_F(RelayActionJobs, ResultOfAnEndedConnectionIsDropped) {
  start();
  relay.send(R"({"t":"do","id":"late","action":{"type":"block"}})");
  ASSERT_TRUE(relay.wait_until([&](const test::FakeRelay&) { return fake.calls().size() == 1; }));
  relay.drop();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  session = {};

  start();  // a new connection, a new queue
  fake.release();
  apply(R"({"t":"tasks"})");
  std::this_thread::sleep_for(200ms);
  for (const Json& m : relay.messages("result")) EXPECT_NE(m["id"], "late");
}

TEST_F(RelayActionJobs, RealDispatcherGatesOnTheSession) {
  options.run_action = nullptr;  // the desktop's own dispatcher
  start();
  relay.send(R"({"t":"do","id":"w1","action":{"type":"wait","ms":0}})");
  ASSERT_TRUE(relay.wait_messages("result", 1));
  EXPECT_EQ(relay.texts().back(), R"({"error":"No session","id":"w1","ok":false,"t":"result"})");
  apply(R"({"t":"session","session":"s"})");
  relay.send(R"({"t":"do","id":"w2","action":{"type":"wait","ms":0}})");
  ASSERT_TRUE(relay.wait_until([](const test::FakeRelay& f) {
    for (const Json& m : f.messages("result")) if (m["id"] == "w2") return true;
    return false;
  }));
  for (const Json& m : relay.messages("result"))
    if (m["id"] == "w2") EXPECT_EQ(m, Json({{"data", {{"ok", true}}}, {"id", "w2"}, {"ok", true}, {"t", "result"}}));
}

// The desktop's own dispatcher on a fake desktop whose pauses are real time.
class DesktopJobs : public test::RelayFixture {
 protected:
  void SetUp() override {
    options.run_action = nullptr;
    d = platform::fake::FakeDesktop::create();
    d->displays.push_back(platform::fake::FakeDisplay{.id = 1, .bounds = {0, 0, 1440, 900}, .pixel_width = 1440, .main = true});
    auto desk = d->desktop();
    desk->sleeper = nullptr;  // the real sleeper: waits and pauses take real time
    platform::set_desktop(desk);
    session = start_session();
    ASSERT_TRUE(relay.wait_messages("hello", 1));
  }
  void TearDown() override {
    relay.drop();
    if (session.valid()) EXPECT_EQ(session.wait_for(10s), std::future_status::ready);
    platform::set_desktop(nullptr);
  }
  std::optional<Json> result_of(const std::string& id, std::chrono::milliseconds limit = 10s) {
    std::optional<Json> found;
    relay.wait_until([&](const test::FakeRelay& f) {
      for (const Json& m : f.messages("result"))
        if (m.value("id", "") == id) found = m;
      return found.has_value();
    }, limit);
    return found;
  }
  // The characters typed so far, and in how many bursts.
  std::pair<std::size_t, std::size_t> typed() {
    std::size_t chars = 0, bursts = 0;
    for (const auto& e : d->events())
      if (e.kind == platform::fake::EventKind::Type) {
        chars += e.text.size();
        ++bursts;
      }
    return {chars, bursts};
  }
  std::string long_type(const std::string& id, std::size_t n) {
    Json text = std::string(n, 'x');
    return R"({"t":"do","id":")" + id + R"(","action":{"type":"type","text":)" + text.dump() + "}}";
  }
  // Starts a long type in a driving session, slow enough to be caught in the middle,
  // and waits for its first bursts.
  bool type_slowly(const std::string& id) {
    apply(R"({"t":"session","session":"s1","mode":"drive"})");
    {
      std::lock_guard lock(d->mutex);
      d->type_delay_ms = 5;
    }
    relay.send(long_type(id, 3000));
    return relay.wait_until([&](const test::FakeRelay&) { return typed().second >= 3; });
  }
  std::shared_ptr<platform::fake::FakeDesktop> d;
  std::future<bool> session;
};

TEST_F(DesktopJobs, EndRightAfterALongTypeTypesNothing) {
  apply(R"({"t":"session","session":"s1","mode":"drive"})");
  relay.send_many({long_type("long", 3000), R"({"t":"end","session":"s1"})"});
  auto r = result_of("long");
  ASSERT_TRUE(r);
  // Ended before its first burst: as if it had come after the end.
  EXPECT_EQ(*r, Json({{"error", "No session"}, {"id", "long"}, {"ok", false}, {"t", "result"}}));
  EXPECT_EQ(typed().first, 0u);
}

// Holds every thread of the blocking pool until released: what is posted meanwhile
// waits in the pool's queue, as behind a flood of slow requests.
class PoolJam {
 public:
  PoolJam() : gate_(std::make_shared<Gate>()) {
    const std::size_t n = detail::blocking_pool_ceiling();
    for (std::size_t i = 0; i < n; ++i)
      post_blocking([gate = gate_] {
        std::unique_lock lock(gate->m);
        ++gate->busy;
        gate->cv.notify_all();
        gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
      });
    std::unique_lock lock(gate_->m);
    jammed_ = gate_->cv.wait_for(lock, 10s, [&] { return gate_->busy == n; });
  }
  ~PoolJam() { release(); }
  bool jammed() const { return jammed_; }
  // Waits until `n` jobs wait in the pool's queue.
  static bool queued(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (detail::blocking_pool_queued() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void release() {
    std::lock_guard lock(gate_->m);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::size_t busy = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
  bool jammed_ = false;
};

// A request whose job has not started when its session ends, or its switch goes
// off, answers as a request that arrives then would: an observation waiting for a
// thread of the pool, a driving action waiting for its activity guard.
TEST_F(DesktopJobs, AJobThatHasNotStartedWhenTheStateChangesIsRefused) {
  // SID: the round's session, a new one each round (a stopped one stays stopped).
  const char* end = R"({"t":"end","session":"SID"})";
  const char* again = R"({"t":"session","session":"SID","mode":"drive"})";
  struct Case {
    const char* name;
    const char* action;
    std::vector<const char*> changes;  // messages of the service; nullptr: the person's Stop
    const char* error;
  } cases[] = {
      {"end, windows", R"({"type":"windows"})", {end}, "No session"},
      {"stop, screenshot", R"({"type":"screenshot"})", {nullptr}, "No session"},
      {"another session, read", R"({"type":"read"})", {R"({"t":"session","session":"s2","mode":"drive"})"}, "No session"},
      {"see off, snapshot", R"({"type":"snapshot"})", {R"({"t":"switches","switches":{"see":false,"help":true,"record":true}})"},
       "Turned off on this computer (see)"},
      {"end, keys", R"({"type":"keys","keys":"ctrl+a"})", {end}, "No session"},
      {"help off, click", R"({"type":"click","target":{"point":[5,5]}})",
       {R"({"t":"switches","switches":{"see":true,"help":false,"record":true}})"}, "Turned off on this computer (help)"},
      {"observe, type", R"({"type":"type","text":"x"})", {R"({"t":"session","session":"SID","mode":"observe"})"}, "Observe session"},
      // The service sent the same session again before it read the stop, or began it anew.
      {"stop, the same session again, type", R"({"type":"type","text":"x"})", {nullptr, again}, "No session"},
      {"end, the same session again, keys", R"({"type":"keys","keys":"ctrl+a"})", {end, again}, "No session"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply(R"({"t":"switches","switches":{"see":true,"help":true,"record":false}})");
    std::string id = "q" + std::to_string(++n);
    const std::string sid = "s-" + id;
    auto with_sid = [&sid](std::string text) {
      if (auto at = text.find("SID"); at != std::string::npos) text.replace(at, 3, sid);
      return text;
    };
    apply(with_sid(again));
    const int lists = d->window_list_calls();
    const std::size_t events = d->events().size();
    {
      PoolJam jam;
      ASSERT_TRUE(jam.jammed());
      relay.send(R"({"t":"do","id":")" + id + R"(","action":)" + c.action + "}");
      ASSERT_TRUE(PoolJam::queued(1)) << "the job did not reach the pool";
      for (const char* m : c.changes) {
        if (m) {
          apply(with_sid(m));
        } else {
          change([](state::Inner& in) { (void)state::stop_by_person(in); });
        }
      }
    }
    auto r = result_of(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json({{"error", c.error}, {"id", id}, {"ok", false}, {"t", "result"}}));
    EXPECT_EQ(d->window_list_calls(), lists) << "the desktop was read";
    EXPECT_EQ(d->events().size(), events) << "input was sent";
  }
}

// A burst that waited in the pool's queue runs in its place there: it is not sent
// to the back of the queue behind the work posted after it.
TEST_F(DesktopJobs, AnObservationThatWaitedInThePoolKeepsItsPlace) {
  apply(R"({"t":"session","session":"s1","mode":"observe"})");
  constexpr int LATER = 200;
  auto done = std::make_shared<std::atomic<int>>(0);
  {
    PoolJam jam;
    ASSERT_TRUE(jam.jammed());
    relay.send(R"({"t":"do","id":"first","action":{"type":"windows"}})");
    ASSERT_TRUE(PoolJam::queued(1));
    std::this_thread::sleep_for(50ms);  // longer than a look stays fresh
    for (int i = 0; i < LATER; ++i)
      post_blocking([done] {
        std::this_thread::sleep_for(50ms);
        ++*done;
      });
  }
  auto r = result_of("first");
  const int before = done->load();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  // Behind all of them it would come after about LATER - threads of them.
  EXPECT_LT(before, LATER / 2) << "answered after " << before << " of the later jobs";
  for (int i = 0; i < 500 && done->load() < LATER; ++i) std::this_thread::sleep_for(10ms);
}

// Holds every window list until opened, as a busy display connection would.
class GatedWindows : public platform::Windows {
 public:
  explicit GatedWindows(std::shared_ptr<platform::Windows> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<platform::WindowInfo>> window_list() override {
    {
      std::unique_lock lock(m_);
      ++entered_;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [this] { return open_; });
    }
    return inner_->window_list();
  }
  std::optional<std::int64_t> frontmost_pid() override { return inner_->frontmost_pid(); }
  bool entered(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void set_open(bool open) {
    std::lock_guard lock(m_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<platform::Windows> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// An observation that was still reading the desktop when its session ended or "see"
// went off is dropped: part of what it read may show the desktop after that moment.
TEST_F(DesktopJobs, AnObservationStillReadingWhenItsSessionEndsIsDropped) {
  auto desk = d->desktop();
  desk->sleeper = nullptr;
  auto gate = std::make_shared<GatedWindows>(desk->windows);
  desk->windows = gate;
  platform::set_desktop(desk);
  struct Case {
    const char* name;
    const char* action;
    std::vector<const char*> changes;  // messages of the service (SID: the round's session); nullptr: Stop
    const char* error;                 // nullptr: answered ok
  } cases[] = {
      {"end", R"({"type":"windows"})", {R"({"t":"end","session":"SID"})"}, "No session"},
      {"stop", R"({"type":"snapshot"})", {nullptr}, "No session"},
      {"see off", R"({"type":"windows"})", {R"({"t":"switches","switches":{"see":false,"help":true,"record":false}})"},
       "Turned off on this computer (see)"},
      {"end, the same session again", R"({"type":"snapshot"})",
       {R"({"t":"end","session":"SID"})", R"({"t":"session","session":"SID"})"}, "No session"},
      {"the session goes on in another mode", R"({"type":"windows"})",
       {R"({"t":"session","session":"SID","mode":"drive"})"}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "o" + std::to_string(++n);
    const std::string sid = "s-" + id;
    auto with_sid = [&sid](std::string text) {
      if (auto at = text.find("SID"); at != std::string::npos) text.replace(at, 3, sid);
      return text;
    };
    gate->set_open(false);
    apply(R"({"t":"switches","switches":{"see":true,"help":true,"record":false}})");
    apply(with_sid(R"({"t":"session","session":"SID"})"));
    relay.send(R"({"t":"do","id":")" + id + R"(","action":)" + c.action + "}");
    ASSERT_TRUE(gate->entered(n)) << "the reading did not begin";
    for (const char* m : c.changes) {
      if (m) {
        apply(with_sid(m));
      } else {
        change([](state::Inner& in) { (void)state::stop_by_person(in); });
      }
    }
    gate->set_open(true);
    auto r = result_of(id);
    ASSERT_TRUE(r);
    if (c.error) {
      EXPECT_EQ(*r, Json({{"error", c.error}, {"id", id}, {"ok", false}, {"t", "result"}}));
    } else {
      EXPECT_EQ((*r)["ok"], true) << r->dump();
    }
  }
}

// Whatever ends a long type or a chord of 16 keys while it runs: the job stops
// between two bursts (a chord between two presses), answers with the reason, sends
// nothing after it and leaves no key down.
TEST_F(DesktopJobs, ALongActionEndsWhenItsSessionOrConsentEnds) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* error;
  } cases[] = {
      {"stop", [this] { change([](state::Inner& in) { in.session.reset(); }); }, STOPPED_TEXT},
      {"end", [this] { relay.send(R"({"t":"end","session":"s1"})"); }, STOPPED_TEXT},
      {"another session", [this] { relay.send(R"({"t":"session","session":"s2","mode":"drive"})"); }, STOPPED_TEXT},
      {"observe", [this] { relay.send(R"({"t":"session","session":"s1","mode":"observe"})"); }, "Observe session"},
      {"help off", [this] { relay.send(R"({"t":"switches","switches":{"see":true,"help":false,"record":false}})"); },
       "Turned off on this computer (help)"},
      {"see off", [this] { relay.send(R"({"t":"switches","switches":{"see":false,"help":true,"record":false}})"); },
       "Turned off on this computer (see)"},
      {"person types", [this] {
         std::lock_guard lock(d->mutex);
         d->key_down = true;
       }, actions::ACTIVE_TEXT},
  };
  const std::string chord = R"({"type":"keys","keys":"ctrl+shift+alt+cmd+a+b+c+d+e+f+g+h+i+j+k+l"})";
  struct Work {
    const char* name;
    std::function<std::string(const std::string& id)> request;
    std::size_t whole;  // input events of the whole action
  } works[] = {
      {"type", [this](const std::string& id) { return long_type(id, 3000); }, 3000 / actions::TYPE_BATCH_CHARS},
      {"keys", [&chord](const std::string& id) { return R"({"t":"do","id":")" + id + R"(","action":)" + chord + "}"; },
       31},
  };
  int n = 0;
  for (const Work& w : works)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      {
        std::lock_guard lock(d->mutex);
        d->key_down = false;
        d->events_.clear();
        d->type_delay_ms = 5;
        d->key_delay_ms = 20;
      }
      apply(R"({"t":"switches","switches":{"see":true,"help":true,"record":false}})");
      apply(R"({"t":"session","session":"s1","mode":"drive"})");
      std::string id = "t" + std::to_string(++n);
      relay.send(w.request(id));
      ASSERT_TRUE(relay.wait_until([&](const test::FakeRelay&) { return d->events().size() >= 3; }));
      c.end();
      auto r = result_of(id);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["error"], c.error);
      EXPECT_EQ((*r)["ok"], false);
      const std::size_t at_answer = d->events().size();
      EXPECT_LT(at_answer, w.whole);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(d->events().size(), at_answer) << "input after the answer";
      EXPECT_TRUE(d->keys_held().empty()) << "a key was left down";
    }
}

TEST_F(DesktopJobs, AStopStopsTypingAtOnce) {
  ASSERT_TRUE(type_slowly("long"));
  change([](state::Inner& in) { in.session.reset(); });
  auto at_stop = typed();
  ASSERT_TRUE(result_of("long"));
  // At most the burst under way when the state changed.
  EXPECT_LE(typed().second, at_stop.second + 1);
}

TEST_F(DesktopJobs, ADroppedConnectionStopsTyping) {
  ASSERT_TRUE(type_slowly("long"));
  relay.drop();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);
  auto settled = typed();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(typed(), settled);
  EXPECT_LT(settled.first, 3000u);
}

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Thousands of waits hold no threads: each is a timer. A quick request meanwhile is
// answered at once, and every wait is answered in the end.
TEST_F(DesktopJobs, AFloodOfWaitsHoldsNoThreads) {
  apply(R"({"t":"session","session":"s1","mode":"observe"})");
  const std::size_t before = thread_count();
  constexpr int WAITS = 2000;
  std::vector<std::string> texts;
  for (int i = 0; i < WAITS; ++i)
    texts.push_back(R"({"t":"do","id":"w)" + std::to_string(i) + R"(","action":{"type":"wait","ms":5000}})");
  relay.send_many(texts);
  auto asked = std::chrono::steady_clock::now();
  relay.send(R"({"t":"do","id":"quick","action":{"type":"windows"}})");
  auto quick = result_of("quick", 4s);
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["ok"], true);
  // Well before the waits end, even where a sanitizer slows the 2,000 messages ahead of it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms);
  EXPECT_LT(thread_count(), before + 16) << "threads before: " << before;
  ASSERT_TRUE(relay.wait_messages("result", WAITS + 2, 20s));
  std::set<std::string> ids;
  for (const Json& m : relay.messages("result"))
    if (m.value("id", "").rfind("w", 0) == 0 && m["ok"] == true) ids.insert(m["id"]);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(WAITS));
}

}  // namespace
}  // namespace mc::relay
