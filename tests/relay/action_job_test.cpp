// Action jobs through the session loop: one result per "do", the ids, the order of
// completion, the copies taken when the request was handled, and results dropped
// after their connection ended.
#include <condition_variable>
#include <thread>

#include "relay_fixture.hpp"

namespace mc {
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
        return ActionResult::success(Json{{"ok", true}});
      }
      if (type == "block") {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [this] { return released; });
        return ActionResult::success(Json{{"blocked", true}});
      }
      if (type == "throw") throw std::runtime_error("broken");
      return ActionResult::failure("Unknown action");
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

}  // namespace
}  // namespace mc
