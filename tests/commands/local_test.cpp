// The router and the five local commands, on a real settings folder.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/async.hpp"
#include "store/config.hpp"

namespace mc::test {
namespace {

// Only the server is set, so token and org keep their defaults and the state counts as unpaired.
state::Inner unpaired(const std::string& server = "https://marrowick.test/account") {
  state::Inner in;
  in.config.server = server;
  return in;
}

Session session(const std::string& id, const std::string& kind = "agent") {
  Session s;
  s.id = id;
  s.kind = kind;
  return s;
}

// As a member, the settings folder exists before any CommandFixture in a test body and is removed
// after it.
class LocalCommands : public ::testing::Test {
 protected:
  SettingsFolder settings;
};

// ---- router ----

TEST_F(LocalCommands, RoutesTheNineNamesExactly) {
  CommandFixture f(unpaired());
  // Every name reaches its handler: the ones that need arguments are rejected for the
  // missing key, which only the handler can do.
  const struct {
    const char* name;
    bool resolves;
  } routed[] = {{"get_state", true},    {"open_account", true}, {"stop", true},
                {"pair", false},        {"set_switches", false}, {"share_login", false},
                {"device_msg", false},  {"chat_api", false},     {"unpair", true}};
  for (const auto& r : routed) {
    // Default arguments are an empty object, so each handler that needs a key rejects with an
    // error beginning "command `<name>`".
    CallResult res = f.call(r.name);
    ASSERT_TRUE(res.settled) << r.name;
    EXPECT_EQ(res.resolved, r.resolves) << r.name << ": " << res;
    if (!r.resolves) {
      EXPECT_TRUE(res.error.starts_with("command `" + std::string(r.name) + "`"));
    }
  }

  int calls = 0;
  // One reply is shared by every refused name; a name that was routed would answer and raise
  // calls.
  auto reply = std::make_shared<commands::CommandReply>();
  reply->resolve = [&](Json) { ++calls; };
  reply->reject = [&](std::string) { ++calls; };
  for (const char* name : {"Get_state", "get_statE", "GET_STATE", " get_state", "get_state ",
                           "get_stat", "getstate", "", "stop\n", "pai", "open_accounts",
                           "plugin:get_state"}) {
    EXPECT_FALSE(commands::route_command(f.context(), name, Json::object(), reply)) << '"' << name << '"';
  }
  // f.call uses its own reply, so it leaves calls untouched; it only gives a stray answer time to
  // arrive.
  f.call("get_state");  // anything routed above would have answered by now
  EXPECT_EQ(calls, 0);
}

// ---- get_state and open_account ----

TEST_F(LocalCommands, GetStateReturnsTheSnapshotWithoutPublishing) {
  state::Inner in = unpaired();
  // The token is set to check that it never appears in the snapshot text, while paired still reads
  // true.
  in.config.token = "tok-secret";
  in.config.org = "Acme";
  in.session = session("s1");
  CommandFixture f(in);
  CallResult r = f.call("get_state");
  ASSERT_TRUE(r.resolved) << r;
  EXPECT_EQ(r.value, state::state_snapshot(f.inner()));
  EXPECT_EQ(r.value["paired"], true);
  EXPECT_EQ(r.value.dump().find("tok-secret"), std::string::npos);
  EXPECT_TRUE(f.published().empty());
}

TEST_F(LocalCommands, OpenAccountReturnsTheServerAsHeld) {
  // The empty and oddly spaced servers check that the value comes back unchanged, with no call to
  // the app.
  for (const char* server : {"https://marrowick.test/account", "", "http://x/ trailing/"}) {
    CommandFixture f(unpaired(server));
    CallResult r = f.call("open_account", Json{{"ignored", 1}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(r.value, Json(server));
    EXPECT_TRUE(f.app->calls().empty());
  }
}

// ---- set_switches ----

TEST_F(LocalCommands, SetSwitchesSavesPublishesAndQueuesOnlyWhileConnected) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    CommandFixture f(unpaired());
    std::optional<RelayLink> relay;
    if (connected) relay.emplace(f);

    // Array positions are see, help, record: [false, true, false] becomes
    // {"help":true,"record":false,"see":false}, with keys printed in alphabetical order.
    CallResult r = f.call("set_switches", Json{{"switches", {false, true, false}}});
    ASSERT_TRUE(r.resolved) << r;
    EXPECT_EQ(r.value, Json(nullptr));

    store::Config saved = store::load_config(settings.file());
    EXPECT_EQ(saved.switches, (Switches{false, true, false}));
    ASSERT_EQ(f.published().size(), 1u);
    EXPECT_EQ(f.published()[0]["switches"], Json::parse(R"({"help":true,"record":false,"see":false})"));

    if (relay) {
      auto sent = relay->drain();
      ASSERT_EQ(sent.size(), 1u);
      // Only the connected pass has a link, and exactly one switches message is queued.
      EXPECT_EQ(to_text(sent[0]),
                R"({"switches":{"help":true,"record":false,"see":false},"t":"switches"})");
    }
  }
}

TEST_F(LocalCommands, SetSwitchesWithAClosedQueueStillSucceeds) {
  CommandFixture f(unpaired());
  RelayLink relay(f);
  relay.close();
  // The object form gives the same order by name: see true, help false, record true becomes
  // Switches{true, false, true}.
  CallResult r = f.call("set_switches", Json{{"switches", {{"see", true}, {"help", false}, {"record", true}}}});
  ASSERT_TRUE(r.resolved) << r;
  EXPECT_EQ(store::load_config(settings.file()).switches, (Switches{true, false, true}));
  EXPECT_EQ(f.published().size(), 1u);
}

TEST_F(LocalCommands, SetSwitchesWithBadArgumentsChangesNothing) {
  CommandFixture f(unpaired());
  RelayLink relay(f);
  // One case each: an object missing record, a two-element array and null. All three are rejected
  // before anything changes.
  for (const Json& bad : {Json::parse(R"({"see":false,"help":false})"), Json::parse("[false,false]"),
                          Json::parse("null")}) {
    CallResult r = f.call("set_switches", Json{{"switches", bad}});
    ASSERT_TRUE(r.settled);
    EXPECT_FALSE(r.resolved) << bad.dump();
    EXPECT_TRUE(r.error.starts_with("invalid argument `switches` for command `set_switches`"))
        << r.error;
  }
  EXPECT_EQ(f.inner().config.switches, Switches{});
  EXPECT_FALSE(settings.read().has_value());
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(relay.drain().empty());
}

TEST_F(LocalCommands, SetSwitchesSaveFailureKeepsTheChangeInMemoryOnly) {
  // The folder is blocked before the fixture exists, so the save made by set_switches fails.
  settings.block();
  CommandFixture f(unpaired());
  RelayLink relay(f);
  CallResult r = f.call("set_switches", Json{{"switches", {false, false, false}}});
  ASSERT_TRUE(r.settled);
  ASSERT_FALSE(r.resolved) << r;

  store::Config expected = unpaired().config;
  expected.switches = Switches{false, false, false};
  // Repeating the same save directly gives the exact error text the command must pass on.
  auto direct = store::save_config(expected);
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error, direct.error().message);
  EXPECT_FALSE(r.error.empty());

  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(relay.drain().empty());
  // The change survives in memory even though nothing was saved, published or queued.
  CallResult state = f.call("get_state");
  EXPECT_EQ(state.value["switches"], Json::parse(R"({"help":false,"record":false,"see":false})"));
}

// ---- unpair ----

TEST_F(LocalCommands, UnpairOnAnUnpairedComputerSavesPublishesAndWakes) {
  CommandFixture f(unpaired());
  WakeProbe wake(f.rt);
  CallResult r = f.call("unpair");
  ASSERT_TRUE(r.resolved) << r;
  EXPECT_EQ(r.value, Json(nullptr));
  // Even with no token to forget, unpair writes a settings file.
  ASSERT_TRUE(settings.read().has_value());
  EXPECT_EQ(store::load_config(settings.file()).token, std::nullopt);
  ASSERT_EQ(f.published().size(), 1u);
  EXPECT_EQ(f.published()[0]["paired"], false);
  EXPECT_TRUE(wake.woken());
}

TEST_F(LocalCommands, UnpairSaveFailureForgetsInMemoryButNeitherPublishesNorWakes) {
  settings.block();
  state::Inner in = unpaired();
  in.config.org = "Acme";
  in.session = session("s1");
  // The inbox, online and the relay link are set so the test can check that unpair leaves them
  // alone.
  in.inbox = {Json{{"id", "i1"}, {"status", "started"}}};
  in.online = true;
  CommandFixture f(in);
  RelayLink relay(f);
  WakeProbe wake(f.rt);

  CallResult r = f.call("unpair");
  ASSERT_TRUE(r.settled);
  EXPECT_FALSE(r.resolved) << r;
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(wake.still_waiting());
  EXPECT_TRUE(relay.drain().empty());

  state::Inner after = f.inner();
  EXPECT_EQ(after.config.token, std::nullopt);
  EXPECT_EQ(after.config.org, std::nullopt);
  EXPECT_EQ(after.session, std::nullopt);
  // What unpairing does not touch stays.
  EXPECT_EQ(after.inbox, in.inbox);
  EXPECT_TRUE(after.online);
  EXPECT_TRUE(after.relay_tx.has_value());
}

// ---- device_msg ----

TEST_F(LocalCommands, DeviceMessages) {
  // Every queued message has id and name, null when absent, and extra keys such as "extra" are
  // dropped. The cases also show that an unknown t is refused before the connection is checked,
  // and that t must match exactly, with no case folding or trimming.
  const struct {
    const char* name;
    const char* args;
    bool connected;
    bool closed;
    const char* error;  // nullptr: resolves with null
    const char* sent;   // the message queued, nullptr for none
  } cases[] = {
      {"read with id", R"({"t":"read","id":"n1"})", true, false, nullptr,
       R"({"id":"n1","name":null,"t":"read"})"},
      {"no id and no name", R"({"t":"request-start"})", true, false, nullptr,
       R"({"id":null,"name":null,"t":"request-start"})"},
      {"nulls", R"({"t":"request-done","id":null,"name":null})", true, false, nullptr,
       R"({"id":null,"name":null,"t":"request-done"})"},
      {"decline", R"({"t":"request-decline","id":"r9","extra":[1]})", true, false, nullptr,
       R"({"id":"r9","name":null,"t":"request-decline"})"},
      {"automation", R"({"t":"run-automation","name":"Weekly report"})", true, false, nullptr,
       R"({"id":null,"name":"Weekly report","t":"run-automation"})"},
      {"capitals", R"({"t":"READ","id":"n1"})", true, false, "unknown", nullptr},
      {"blank", R"({"t":"read ","id":"n1"})", true, false, "unknown", nullptr},
      {"another type", R"({"t":"stop"})", true, false, "unknown", nullptr},
      {"unknown before connection", R"({"t":"Read"})", false, false, "unknown", nullptr},
      {"not connected", R"({"t":"read","id":"n1"})", false, false, "Not connected", nullptr},
      {"queue closed", R"({"t":"read","id":"n1"})", true, true, "channel closed", nullptr},
      {"numeric id", R"({"t":"read","id":3})", true, false,
       "invalid argument `id` for command `device_msg`: expected a string or null, found number",
       nullptr},
      {"missing t", R"({"id":"n1"})", true, false,
       "command `device_msg` is missing the required key `t`", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f(unpaired());
    std::optional<RelayLink> relay;
    if (c.connected) relay.emplace(f);
    // Kept by the state, while the session loop that drained it has ended.
    if (c.closed) relay->close();

    CallResult r = f.call("device_msg", Json::parse(c.args));
    ASSERT_TRUE(r.settled);
    if (c.error) {
      EXPECT_FALSE(r.resolved) << r;
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_TRUE(r.resolved) << r;
      EXPECT_EQ(r.value, Json(nullptr));
    }
    // Without a link there is no queue to inspect.
    if (relay) {
      auto sent = relay->drain();
      if (c.sent) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_text(sent[0]), c.sent);
      } else {
        EXPECT_TRUE(sent.empty());
      }
    }
    EXPECT_TRUE(f.published().empty());
    EXPECT_FALSE(settings.read().has_value());
  }
}

TEST_F(LocalCommands, DeviceMessageRefusesUnknownTypesWithoutTheLock) {
  CommandFixture f(unpaired());
  RelayLink relay(f);
  // Another task holds the state lock until the test lets go.
  struct Hold {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
  };
  auto hold = std::make_shared<Hold>();
  // The holder takes the lock on the runtime and sleeps in 1 ms steps, for up to 10000 steps,
  // until released, while the main thread waits up to about 5 s for held.
  boost::asio::co_spawn(
      f.rt.executor(),
      [](state::SharedState st, std::shared_ptr<Hold> hold) -> boost::asio::awaitable<void> {
        auto guard = co_await st.lock();
        hold->held.store(true);
        for (int i = 0; i < 10000 && !hold->release.load(); ++i) {
          co_await sleep_for(std::chrono::milliseconds(1));
        }
        // Unlocking before clearing held means the main thread's wait below also covers the
        // unlock.
        guard.unlock();
        hold->held.store(false);
      }(f.state, hold),
      boost::asio::detached);
  for (int i = 0; i < 5000 && !hold->held.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(hold->held.load());

  // The 3 s limit is far shorter than the hold, so an answer can only come from a path that does
  // not take the lock.
  CallResult r = f.call("device_msg", Json{{"t", "READ"}}, std::chrono::seconds(3));
  hold->release.store(true);
  // The holder lets go before the runtime goes away.
  for (int i = 0; i < 5000 && hold->held.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(hold->held.load());
  ASSERT_TRUE(r.settled) << "device_msg waited for the lock";
  EXPECT_EQ(r.error, "unknown");
}

}  // namespace
}  // namespace mc::test
