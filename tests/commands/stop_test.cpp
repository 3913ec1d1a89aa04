// The stop flow: the page command and the tray's task.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace mc::test {
namespace {

// Each row gives the session and inbox a stop starts from, whether a relay link is attached, and
// the exact relay text expected. A "request-done" naming the item is expected only when the kind
// is exactly "request" and the first item whose status is exactly the string "started" has a text
// id. Every other row expects a "stop" naming the session id, or null when there is no session.
struct StopCase {
  const char* name;
  std::optional<Session> session;
  const char* inbox;  // JSON array
  bool connected;
  // Compared with to_text of the drained message, so the expected text must be compact, with keys
  // in the sorted order to_text writes.
  const char* sent;  // the message queued, nullptr for none
};

Session make_session(const std::string& id, const std::string& kind) {
  Session s;
  s.id = id;
  s.kind = kind;
  s.mode = "drive";
  return s;
}

const StopCase CASES[] = {
    {"requested recording, started item with a text id", make_session("s1", "request"),
     R"([{"id":"n0","status":"done"},{"id":"r7","status":"started","title":"Record"}])", true,
     R"({"id":"r7","t":"request-done"})"},
    {"requested recording, started item with a numeric id", make_session("s1", "request"),
     R"([{"id":7,"status":"started"}])", true, R"({"session":"s1","t":"stop"})"},
    {"first started item numeric, second text", make_session("s1", "request"),
     R"([{"id":7,"status":"started"},{"id":"r8","status":"started"}])", true,
     R"({"session":"s1","t":"stop"})"},
    {"started item without id", make_session("s1", "request"), R"([{"status":"started"}])", true,
     R"({"session":"s1","t":"stop"})"},
    {"requested recording, nothing started", make_session("s1", "request"),
     R"([{"id":"r7","status":"Started"},{"id":"r8","status":["started"]}])", true,
     R"({"session":"s1","t":"stop"})"},
    {"agent session with a started item", make_session("s2", "agent"),
     R"([{"id":"r7","status":"started"}])", true, R"({"session":"s2","t":"stop"})"},
    {"kind differing in case", make_session("s3", "Request"), R"([{"id":"r7","status":"started"}])",
     true, R"({"session":"s3","t":"stop"})"},
    {"no session", std::nullopt, R"([{"id":"r7","status":"started"}])", true,
     R"({"session":null,"t":"stop"})"},
    {"not connected", make_session("s1", "request"), R"([{"id":"r7","status":"started"}])", false,
     nullptr},
};

// Both entry points must leave the same end state: no session, the inbox untouched, exactly one
// published state with a null session, and the indicator hidden. A null relay means no link was
// attached, so nothing may be queued.
void check_after_stop(CommandFixture& f, const StopCase& c, RelayLink* relay) {
  state::Inner after = f.inner();
  EXPECT_EQ(after.session, std::nullopt);
  EXPECT_EQ(Json(after.inbox), Json::parse(c.inbox));  // the inbox is left as it was
  ASSERT_EQ(f.published().size(), 1u);
  EXPECT_EQ(f.published()[0]["session"], Json(nullptr));
  EXPECT_EQ(f.published()[0]["inbox"], Json::parse(c.inbox));
  EXPECT_FALSE(f.app->window("indicator")->visible);
  // The service may still send the stopped session: it does not begin again.
  if (c.session) {
    EXPECT_FALSE(state::begin_session(after, *c.session));
  }
  if (relay) {
    auto sent = relay->drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_text(sent[0]), c.sent);
  } else {
    // Nothing is kept for a later connection either.
    EXPECT_FALSE(after.relay_tx.has_value());
  }
}

// Each case gets a fresh state, so no stop in the loop sees what an earlier case left behind.
state::Inner start(const StopCase& c) {
  state::Inner in;
  in.config.server = "https://marrowick.test/account";
  in.session = c.session;
  for (const auto& item : Json::parse(c.inbox)) in.inbox.push_back(item);
  return in;
}

TEST(StopFlow, PageCommand) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    CommandFixture f(start(c));
    std::optional<RelayLink> relay;
    if (c.connected) relay.emplace(f);
    // The argument names a session that does not exist, yet the expected texts name the state's
    // session, so the argument plays no part.
    CallResult r = f.call("stop", Json{{"session", "ignored"}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(r.value, Json(nullptr));
    check_after_stop(f, c, relay ? &*relay : nullptr);
  }
}

TEST(StopFlow, TrayTask) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    CommandFixture f(start(c));
    std::optional<RelayLink> relay;
    if (c.connected) relay.emplace(f);
    // The tray task finishes later, so the checks first wait for its published "state" event.
    commands::tray_stop_task(f.context());
    ASSERT_TRUE(f.app->wait_until(
        [](const HeadlessApp& a) { return !a.events_named("state").empty(); }));
    check_after_stop(f, c, relay ? &*relay : nullptr);
  }
}

TEST(StopFlow, ClosedQueueIsIgnoredAndSecondStopSendsNull) {
  // The first stop sends the "request-done" for r7; the second finds the session already cleared
  // and so sends a stop with a null session.
  StopCase c = CASES[0];
  CommandFixture f(start(c));
  RelayLink relay(f);
  ASSERT_TRUE(f.call("stop").resolved);
  ASSERT_TRUE(f.call("stop").resolved);
  auto sent = relay.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(to_text(sent[1]), R"({"session":null,"t":"stop"})");

  // With the link closed, a stop still resolves and still publishes, a third time, so a failed
  // send does not fail the stop.
  relay.close();
  CallResult r = f.call("stop");
  EXPECT_TRUE(r.resolved) << r;
  EXPECT_EQ(f.published().size(), 3u);
}

}  // namespace
}  // namespace mc::test
