// Action jobs through the session loop: one result per "do", the ids, the order of
// completion, the copies taken when the request was handled, and results dropped
// after their connection ended.
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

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
        return actions::ActionResult::success(Json{{"ok", true}});
      }
      if (type == "block") {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [this] { return released; });
        return actions::ActionResult::success(Json{{"blocked", true}});
      }
      if (type == "throw") throw std::runtime_error("broken");
      return actions::ActionResult::failure("Unknown action");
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
  EXPECT_EQ(*r, Json({{"error", STOPPED_TEXT}, {"id", "long"}, {"ok", false}, {"t", "result"}}));
  EXPECT_EQ(typed().first, 0u);
}

// Whatever ends a long type while it runs: the job stops between two bursts,
// answers with the reason and types nothing after it.
TEST_F(DesktopJobs, ALongTypeEndsWhenItsSessionOrConsentEnds) {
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
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(d->mutex);
      d->key_down = false;
      d->events_.clear();
      d->type_delay_ms = 5;
    }
    apply(R"({"t":"switches","switches":{"see":true,"help":true,"record":false}})");
    apply(R"({"t":"session","session":"s1","mode":"drive"})");
    std::string id = "t" + std::to_string(++n);
    relay.send(long_type(id, 3000));
    ASSERT_TRUE(relay.wait_until([&](const test::FakeRelay&) { return typed().second >= 3; }));
    c.end();
    auto r = result_of(id);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], c.error);
    EXPECT_EQ((*r)["ok"], false);
    auto at_answer = typed();
    EXPECT_LT(at_answer.first, 3000u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(typed(), at_answer) << "typed after the answer";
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
