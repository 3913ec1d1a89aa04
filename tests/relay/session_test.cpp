// The session loop against the fake relay: hello first, pings, the handling of every
// service message with its publish behaviour, and how the session ends.
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/protocol.hpp"
#include "relay_fixture.hpp"

namespace mc::relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Test fixture that runs one session per test through start(). TearDown acts only when the test
// stored its future in `session`; tests that keep a local future end their own sessions.
class RelaySession : public test::RelayFixture {
 protected:
  // Dropping the fake relay's connection ends the session, and the future must be ready within 10
  // s, so a session that does not end on a drop fails the test.
  void TearDown() override {
    if (session.valid()) {
      relay.drop();
      EXPECT_EQ(session.wait_for(10s), std::future_status::ready);
    }
  }
  // Returns only after the hello has reached the relay, so every test begins with the session
  // already past its first write.
  void start() {
    session = start_session();
    ASSERT_TRUE(relay.wait_messages("hello", 1));
  }
  std::future<bool> session;
};

// Lets the first write (the hello) wait until `before_first_write` has run.
class HoldFirstWrite : public RelayConnection {
 public:
  HoldFirstWrite(std::shared_ptr<RelayConnection> inner, std::function<asio::awaitable<void>()> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  // The view is copied before any suspension, so the bytes written do not depend on the caller's
  // buffer outliving the co_await.
  asio::awaitable<void> write_text(std::string_view text) override {
    std::string copy(text);
    if (before_) {
      // The hook is moved out and cleared before it is awaited, so it runs on the first write
      // only, and the moved copy stays alive while it is suspended.
      auto f = std::move(before_);
      before_ = nullptr;
      co_await f();
    }
    co_await inner_->write_text(copy);
  }
  // Passes the inner awaitable straight through; only writes are intercepted.
  asio::awaitable<RelayFrame> read() override { return inner_->read(); }
  std::optional<CloseStatus> close_received() const override { return inner_->close_received(); }
  void abort() override { inner_->abort(); }

 private:
  std::shared_ptr<RelayConnection> inner_;
  std::function<asio::awaitable<void>()> before_;
};

// The hook runs while the hello is being written and queues a command through the sender already
// in the state. The relay must still see the hello first, byte for byte, and only once.
TEST_F(RelaySession, HelloGoesFirstEvenWhenACommandQueuedBeforeIt) {
  // Captured by value, as the fixture's own helpers pass SharedState to their coroutines.
  state::SharedState st = *state;
  session = start_session([st](std::shared_ptr<RelayConnection> conn) {
    return std::make_shared<HoldFirstWrite>(conn, [st]() -> asio::awaitable<void> {
      // The sender is in the state by now: queue a text as a page command would.
      auto g = co_await st.lock();
      EXPECT_TRUE(g->relay_tx.has_value());
      if (g->relay_tx) (void)g->relay_tx->send(R"({"id":null,"name":"x","t":"run-automation"})");
    });
  });
  ASSERT_TRUE(relay.wait_messages("run-automation", 1));
  std::vector<Json> all = relay.messages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["t"], "hello");
  // The exact text fixes both the fields of the hello and their order.
  EXPECT_EQ(relay.texts()[0],
            R"({"build":"desktop","kind":"desktop","platform":"linux x86_64","t":"hello","token":"tok-1","version":1})");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& m) { return m["t"] == "hello"; }), 1);
}

// With a 300 ms interval the first ping must follow the hello within 0.2 s. Then pings that fell
// due while the loop was blocked must be sent back to back once it is free.
TEST_F(RelaySession, FirstPingAtOnceAndMissedPingsBackToBack) {
  options.ping_interval = 300ms;
  start();
  ASSERT_TRUE(relay.wait_messages("ping", 1, 2s));
  auto frames = relay.events("frame");
  ASSERT_GE(frames.size(), 2u);
  // Frame events carry their time in seconds under "t"; frames[0] is the hello and frames[1] the
  // first ping.
  EXPECT_LT(frames[1]["t"].get<double>() - frames[0]["t"].get<double>(), 0.2)
      << "the first ping waits for nothing";

  // Keep the loop busy: it waits for the state lock while handling a message.
  std::size_t pings_before;
  {
    // The test holds the lock, so the "tasks" message leaves the loop waiting on it, and no ping
    // can be written meanwhile.
    auto guard = hold_lock();
    relay.send(R"({"t":"tasks"})");
    // 1000 ms spans about three 300 ms ping ticks.
    std::this_thread::sleep_for(1000ms);
    pings_before = relay.messages("ping").size();
  }
  ASSERT_TRUE(relay.wait_messages("ping", pings_before + 3, 2s));
  std::vector<double> at;
  for (const Json& e : relay.events("frame"))
    if (Json::parse(e["text"].get<std::string>()).value("t", "") == "ping") at.push_back(e["t"]);
  // The ticks missed while the loop was busy go out together.
  ASSERT_GE(at.size(), pings_before + 3);
  // Example: with pings_before = 2, at[2] to at[4] are the three pings after the block, and they
  // must span under 0.15 s, half an interval.
  EXPECT_LT(at[pings_before + 2] - at[pings_before], 0.15);
}

// Frames that fail to parse, or that are not one JSON value, are dropped without the state lock. A
// JSON array does take the lock, which is seen through whether a queued text can still be written.
TEST_F(RelaySession, NonJsonFrameTakesNoLockButAnArrayDoes) {
  start();
  auto tx = snapshot().relay_tx;
  ASSERT_TRUE(tx);
  const int before = published();
  {
    auto guard = hold_lock();
    relay.send("not json");
    // A leading byte-order mark is enough to make the frame unparsable. The final checks show its
    // automations list was never applied.
    relay.send("\xef\xbb\xbf{\"t\":\"automations\",\"automations\":[1]}");  // not one JSON value
    std::this_thread::sleep_for(100ms);
    (void)tx->send(R"({"t":"marker-1"})");
    // The loop is free: the queued text goes out while the test holds the lock.
    EXPECT_TRUE(relay.wait_messages("marker-1", 1, 2s));

    // The array parses, so the loop waits on the lock held above, and marker-2 cannot leave until
    // the guard's scope ends.
    relay.send("[1,2,3]");
    std::this_thread::sleep_for(100ms);
    (void)tx->send(R"({"t":"marker-2"})");
    // Now the loop waits for the lock, so nothing is written.
    EXPECT_FALSE(relay.wait_messages("marker-2", 1, 400ms));
  }
  EXPECT_TRUE(relay.wait_messages("marker-2", 1, 2s));
  // A "t" that is not a string is handled like the frames above. Taken together, the published
  // count, inbox and automations show that none of these frames changed anything.
  apply(R"({"t":5})");
  EXPECT_EQ(published(), before);
  EXPECT_EQ(snapshot().inbox.size(), 0u);
  EXPECT_TRUE(snapshot().automations.empty());
}

// One welcome sets online, inbox, automations, org, discovery and switches, publishes once and
// saves the settings. A second welcome shows what happens to fields it leaves out.
TEST_F(RelaySession, WelcomeSetsEverythingAndSaves) {
  // A previous org makes the overwrite by "Acme" visible.
  change([](state::Inner& in) { in.config.org = "Old"; });
  start();
  const int before = published();
  apply(R"({"t":"welcome","inbox":[{"id":"i1","status":"new"}],"automations":[{"name":"a"}],)"
        R"("org":"Acme","discovery":-5,"switches":{"see":false,"help":true,"record":false}})");
  state::Inner in = snapshot();
  EXPECT_TRUE(in.online);
  EXPECT_EQ(in.inbox, std::vector<Json>{Json({{"id", "i1"}, {"status", "new"}})});
  EXPECT_EQ(in.automations.size(), 1u);
  EXPECT_EQ(in.config.org, "Acme");
  // A negative discovery value is stored as sent.
  EXPECT_EQ(in.discovery_until, -5);
  EXPECT_EQ(in.config.switches, (Switches{false, true, false}));
  EXPECT_EQ(published(), before + 1);
  Json snap = *app->last_event("state");
  EXPECT_EQ(snap["org"], "Acme");
  EXPECT_EQ(snap["online"], true);
  store::Config saved = store::load_config(store::config_path());
  EXPECT_EQ(saved.org, "Acme");
  EXPECT_EQ(saved.switches, (Switches{false, true, false}));

  // No org: forgotten and written as null. Invalid switches: kept, but still saved.
  std::filesystem::remove(store::config_path());
  // This welcome has no org, inbox or discovery, and its switches lack "record". Org, inbox and
  // discovery are cleared, the old switches stay, and the file removed just before is written
  // again.
  apply(R"({"t":"welcome","switches":{"see":true,"help":true}})");
  in = snapshot();
  EXPECT_EQ(in.config.org, std::nullopt);
  EXPECT_EQ(in.config.switches, (Switches{false, true, false}));
  EXPECT_TRUE(in.inbox.empty());
  EXPECT_EQ(in.discovery_until, std::nullopt);
  // The raw text is checked because only the file shows that org is written as an explicit null.
  EXPECT_NE(settings_text().find("\"org\": null"), std::string::npos) << settings_text();
  EXPECT_EQ(published(), before + 2);
}

// A valid switches message replaces and saves the switches. A wrongly typed value or a missing
// object changes nothing and writes no file. All three still publish.
TEST_F(RelaySession, SwitchesMessageSavesOnlyValidSwitches) {
  start();
  const int before = published();
  apply(R"({"t":"switches","switches":{"see":true,"help":false,"record":true}})");
  EXPECT_EQ(snapshot().config.switches, (Switches{true, false, true}));
  EXPECT_EQ(store::load_config(store::config_path()).switches, (Switches{true, false, true}));

  std::filesystem::remove(store::config_path());
  apply(R"({"t":"switches","switches":{"see":"yes","help":false,"record":true}})");
  apply(R"({"t":"switches"})");
  EXPECT_EQ(snapshot().config.switches, (Switches{true, false, true}));
  EXPECT_FALSE(std::filesystem::exists(store::config_path())) << "an invalid switches message saves nothing";
  // One publish for each of the three messages, the rejected ones included.
  EXPECT_EQ(published(), before + 3);
}

// Ten messages go in and published() rises by exactly ten. Every message publishes once, including
// the "end"s that match nothing.
TEST_F(RelaySession, SessionEndDiscoveryAutomations) {
  start();
  const int before = published();
  apply(R"({"t":"end"})");  // nothing runs, no id: equal, nothing changes
  EXPECT_FALSE(snapshot().session);
  apply(R"({"t":"session","session":"s1","mode":"drive","agent":"Ada","reason":"Help","kind":"agent"})");
  EXPECT_EQ(snapshot().session, (Session{"s1", "drive", "Ada", "Help", "agent"}));
  EXPECT_EQ((*app->last_event("state"))["session"]["id"], "s1");
  // An "end" ends the session only when its id is a string equal to the running session's id.
  apply(R"({"t":"end","session":"other"})");
  EXPECT_EQ(snapshot().session->id, "s1");
  apply(R"({"t":"end","session":5})");
  EXPECT_EQ(snapshot().session->id, "s1");
  apply(R"({"t":"end","session":"s1"})");
  EXPECT_FALSE(snapshot().session);
  // Missing or wrongly typed fields fall back to an empty id, agent and reason, mode "observe" and
  // kind "agent".
  apply(R"({"t":"session","mode":3})");
  EXPECT_EQ(snapshot().session, (Session{"", "observe", "", "", "agent"}));

  apply(R"({"t":"discovery","until":-5})");
  EXPECT_EQ(snapshot().discovery_until, -5);
  // Written as 1.5e9, the value clears discovery_until instead of being stored.
  apply(R"({"t":"discovery","until":1.5e9})");
  EXPECT_EQ(snapshot().discovery_until, std::nullopt);
  apply(R"({"t":"automations","automations":[1,2,3]})");
  EXPECT_EQ(snapshot().automations.size(), 3u);
  // Leaving out the list empties the automations.
  apply(R"({"t":"automations"})");
  EXPECT_TRUE(snapshot().automations.empty());
  EXPECT_EQ(published(), before + 10);
}

// The person stopped s1; the service had sent more about s1 before it read the stop.
TEST_F(RelaySession, ASessionThePersonStoppedStaysStopped) {
  // After stop_by_person, messages about s1 do not restart it, whatever their mode or kind. A new
  // id starts normally, and a late s1 leaves that new session running.
  start();
  apply(R"({"t":"session","session":"s1","mode":"drive"})");
  ASSERT_TRUE(app->window("indicator")->visible);
  change([](state::Inner& in) { (void)state::stop_by_person(in); });
  struct Case {
    const char* message;
    const char* running;  // the session afterwards; nullptr: none
  } cases[] = {
      {R"({"t":"session","session":"s1","mode":"drive"})", nullptr},
      {R"({"t":"session","session":"s1","mode":"observe","kind":"request"})", nullptr},
      {R"({"t":"session","session":"s2","mode":"drive"})", "s2"},
      // Another session runs: the stale message leaves it alone.
      {R"({"t":"session","session":"s1","mode":"drive"})", "s2"},
  };
  // Each case checks that the state, the last published snapshot and the indicator window agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    apply(c.message);
    state::Inner in = snapshot();
    if (c.running) {
      ASSERT_TRUE(in.session);
      EXPECT_EQ(in.session->id, c.running);
      EXPECT_EQ((*app->last_event("state"))["session"]["id"], c.running);
    } else {
      EXPECT_FALSE(in.session);
      EXPECT_EQ((*app->last_event("state"))["session"], Json(nullptr));
    }
    EXPECT_EQ(app->window("indicator")->visible, c.running != nullptr);
  }
}

TEST_F(RelaySession, ChatTasksAndInboxNotifications) {
  start();
  const int before = published();
  // Counts "show main" calls in the app's call log.
  auto shown = [&] {
    auto c = app->calls();
    return std::count(c.begin(), c.end(), "show main");
  };

  apply(R"({"t":"chat","message":{"from":"marrowick","name":"Ann","body":"","thread":"t1"}})");
  apply(R"({"t":"chat","message":{"from":"client","body":"mine"}})");
  // A chat message that is not an object emits no chat event, hence two chat events from three
  // messages.
  apply(R"({"t":"chat","message":"just text"})");
  auto chats = app->events_named("chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].payload, Json({{"from", "marrowick"}, {"name", "Ann"}, {"body", ""}, {"thread", "t1"}}));
  EXPECT_EQ(chats[1].payload["from"], "client");

  // A "tasks" message emits a tasks event with a null payload.
  apply(R"({"t":"tasks"})");
  auto tasks = app->events_named("tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0].payload.is_null());
  EXPECT_EQ(published(), before) << "chat and tasks publish nothing";

  const auto shown_before = shown();
  // Notify kind "notify" updates the inbox and notifies without touching the main window.
  apply(R"({"t":"inbox","inbox":[{"id":"n1"}],"notify":{"title":"Update","body":"B","kind":"notify"}})");
  EXPECT_EQ(shown(), shown_before) << "kind notify leaves the main window alone";
  EXPECT_EQ(snapshot().inbox.size(), 1u);
  // A tour notification shows the main window, and its step is shown one higher: step 2 of 5
  // becomes "step 3 of 5".
  apply(R"({"t":"inbox","inbox":[],"notify":{"title":"Step","tour":{"step":2,"of":5}}})");
  EXPECT_EQ(shown(), shown_before + 1);
  auto calls = app->calls();
  auto show = std::find(calls.rbegin(), calls.rend(), "show main");
  auto focus = std::find(calls.rbegin(), calls.rend(), "focus main");
  // On reverse iterators, a smaller position is later in the log, so focus < show means focus came
  // after show.
  EXPECT_TRUE(show != calls.rend() && focus != calls.rend() && focus < show) << "shown, then focused";
  EXPECT_TRUE(snapshot().inbox.empty());
  apply(R"({"t":"inbox","notify":{"title":"Rec","kind":"request"}})");
  // The three inbox messages publish once each.
  EXPECT_EQ(published(), before + 3);

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& n : app->notifications()) got.emplace_back(n.title, n.body);
  // The five notifications, in order, come from the first chat (empty body, titled with the
  // sender's name), the tasks message and the three inbox messages. The other two chats raise
  // none.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Ann", "Sent you a file"},
      {"Marrowick asked you to show them something", "Open Marrowick Connect when you have a few minutes."},
      {"Update", "B"},
      {"Marrowick tour, step 3 of 5: Step", ""},
      {"Marrowick asks: Rec", ""},
  };
  EXPECT_EQ(got, expected);
}

// With every app call failing, the session still applies the inbox and the session to the state.
TEST_F(RelaySession, FailingShellCallsAreIgnored) {
  app->set_failing(true);
  start();
  apply(R"({"t":"inbox","inbox":[1],"notify":{"title":"T"}})");
  apply(R"({"t":"session","session":"s"})");
  EXPECT_EQ(snapshot().inbox.size(), 1u);
  EXPECT_EQ(snapshot().session->id, "s");
}

// Each error line is "server: " followed by the compact JSON of the message. Strings keep their
// quotes and escapes, a missing message gives null, and object keys come out sorted.
TEST_F(RelaySession, ErrorMessageLine) {
  start();
  const int before = published();
  apply(R"({"t":"error","message":"bad \"thing\""})");
  apply(R"({"t":"error"})");
  apply(R"({"t":"error","message":{"b":1,"a":[true]}})");
  EXPECT_EQ(error_lines(), (std::vector<std::string>{R"(server: "bad \"thing\"")", "server: null",
                                                     R"(server: {"a":[true],"b":1})"}));
  EXPECT_EQ(published(), before + 3);
}

// A binary frame and a protocol ping frame publish nothing. Only the probe's automations message
// is counted.
TEST_F(RelaySession, BinaryAndPingFramesAreDropped) {
  start();
  relay.send_binary("00ff");
  relay.command({{"cmd", "ping"}});
  const int before = published();
  apply(R"({"t":"automations","automations":[1]})");
  EXPECT_EQ(published(), before + 1);
  EXPECT_TRUE(relay.wait_until([](const test::FakeRelay& f) {
    for (const Json& e : f.events("frame")) if (e["opcode"] == "pong") return true;
    return false;
  })) << "the client answers ping frames by itself";
}

// Only close code 4001 makes relay_session return true. Every case runs a fresh session against
// the same relay, so n counts the hellos seen so far.
TEST_F(RelaySession, EndOfTheSession) {
  struct Case {
    const char* how;
    std::optional<int> code;
    bool unpaired;
  };
  const std::vector<Case> cases = {
      {"close 4001", 4001, true}, {"close 1000", 1000, false}, {"close 4000", 4000, false},
      {"close without status", std::nullopt, false}, {"drop", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::future<bool> s = start_session();
    ASSERT_TRUE(relay.wait_messages("hello", ++n)) << c.how;
    // A drop ends the connection with no close frame, so it adds no "closed" event, which leaves
    // four for the five cases.
    if (std::string(c.how) == "drop") relay.drop();
    else relay.close(c.code);
    ASSERT_EQ(s.wait_for(10s), std::future_status::ready) << c.how;
    EXPECT_EQ(s.get(), c.unpaired) << c.how;
    // The loop sends no close frame of its own; the sender in the state stays.
    EXPECT_TRUE(snapshot().relay_tx.has_value()) << c.how;
    EXPECT_TRUE(snapshot().relay_tx->is_closed()) << c.how;
  }
  EXPECT_EQ(relay.count("closed"), 4) << "only the echoes of the four close frames of the service";
}

// What one connection holds while the service does not keep up. The runner's requests
// block until released.
class RelaySessionBounds : public RelaySession {
 protected:
  // Runs before any session starts. Each runner call counts itself, then blocks for up to 20 s
  // until release() and answers {"done":true}.
  void SetUp() override {
    options.run_action = [this](const Json&, const std::optional<Session>&, const Switches&) {
      std::unique_lock lock(m);
      ++started;
      cv.wait_for(lock, 20s, [this] { return released; });
      return Result<Json>(Json{{"done", true}});
    };
  }
  // Releases the blocked runner calls before the base class waits 10 s for the session to end.
  void TearDown() override {
    release();
    RelaySession::TearDown();
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  // Read under m because run_action changes the counter while holding that lock.
  int started_now() {
    std::lock_guard lock(m);
    return started;
  }
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
};

// With at most four open requests, only four of twenty "do" messages start. Pings and queued texts
// still go out, and after release each id gets exactly one result.
TEST_F(RelaySessionBounds, OpenRequestsHoldReadingBackWhilePingsAndTextsGoOnAndNothingIsLost) {
  options.max_open_requests = 4;
  options.ping_interval = 100ms;
  start();
  std::vector<std::string> dos;
  for (int i = 0; i < 20; ++i) dos.push_back(R"({"t":"do","id":"r)" + std::to_string(i) + R"("})");
  relay.send_many(dos);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started_now() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // An extra 300 ms gives starts beyond the bound time to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started_now(), 4) << "requests started beyond the bound";

  // Not reading holds back nothing that goes the other way.
  const std::size_t pings = relay.messages("ping").size();
  // At a 100 ms interval, three more pings within 3 s show the writer is not blocked.
  EXPECT_TRUE(relay.wait_messages("ping", pings + 3, 3s));
  (void)snapshot().relay_tx->send(R"({"t":"marker"})");
  EXPECT_TRUE(relay.wait_messages("marker", 1, 3s));

  release();
  ASSERT_TRUE(relay.wait_messages("result", 20, 10s));
  // A multiset catches both duplicate and missing ids.
  std::multiset<std::string> ids;
  for (const Json& r : relay.messages("result")) ids.insert(r.value("id", ""));
  std::multiset<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.insert("r" + std::to_string(i));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(started_now(), 20);
}

// Requests read at the bound wait in order, and what comes behind them is still heard:
// an "end" behind twenty blocked requests ends the session at once, so that the held
// ones are refused when they start. Only once the held requests reach their byte bound
// is the socket left unread, and the "end" waits for room.
TEST_F(RelaySessionBounds, MessagesBehindHeldRequestsAreHeardUntilTheHeldOnesFillTheirBound) {
  struct Case {
    const char* what;
    std::size_t held_bytes;
    bool end_heard_while_blocked;
  } cases[] = {{"room to hold", 4u << 20, true}, {"held requests full", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(m);
      released = false;
      started = 0;
    }
    // start_session copies options into its coroutine, so setting them per case affects only the
    // session started next.
    options.max_open_requests = 4;
    options.max_held_request_bytes = c.held_bytes;
    // The case index plus one (1, then 2) serves as a cumulative count, because the relay keeps
    // messages from earlier cases.
    const std::size_t n = static_cast<std::size_t>(&c - cases) + 1;
    std::future<bool> session = start_session();
    ASSERT_TRUE(relay.wait_messages("hello", n, 5s));
    // The running session s1 gives the "end" at the tail of the batch something to end.
    relay.send_many({R"({"t":"session","session":"s1","mode":"drive"})"});
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!snapshot().session && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(snapshot().session);
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) texts.push_back(R"({"t":"do","id":"h)" + std::to_string(i) + R"("})");
    texts.push_back(R"({"t":"end","session":"s1"})");
    relay.send_many(texts);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started_now() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // When the end should be heard it gets up to 5 s. Otherwise the session must still exist after
    // 500 ms.
    deadline = std::chrono::steady_clock::now() + (c.end_heard_while_blocked ? 5s : 500ms);
    while (snapshot().session && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(started_now(), 4) << "requests started beyond the bound";
    EXPECT_EQ(!snapshot().session, c.end_heard_while_blocked);
    release();
    // Each case adds 20 results, so 20 * n counts them across cases, refused requests included.
    ASSERT_TRUE(relay.wait_messages("result", 20 * n, 10s));
    EXPECT_FALSE(snapshot().session) << "the end is heard once there is room";
    relay.drop();
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  }
}

// After the hello, each write of the loop either stands still until the session ends
// (steps < 0), or takes one byte a step of 100 ms for `steps` steps before it goes.
class PacedWrites : public RelayConnection {
 public:
  // steps < 0 waits one hour and then runs no step loop. Example: steps = 10 delays each later
  // write by at least 1 s and raises sent_ by 10 before the text's own size is added.
  PacedWrites(std::shared_ptr<RelayConnection> inner, int steps) : inner_(std::move(inner)), steps_(steps) {}
  asio::awaitable<void> write_text(std::string_view text) override {
    std::string copy(text);
    // The post-increment leaves the first write, the hello, unpaced.
    if (writes_++ > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      if (steps_ < 0) {
        // One hour is far beyond any limit or wait in these tests, so the write does not finish
        // while a test watches.
        pause.expires_after(1h);
        co_await pause.async_wait(asio::use_awaitable);
      }
      for (int i = 0; i < steps_; ++i) {
        pause.expires_after(100ms);
        co_await pause.async_wait(asio::use_awaitable);
        ++sent_;
      }
    }
    co_await inner_->write_text(copy);
    sent_ += copy.size();
  }
  asio::awaitable<RelayFrame> read() override { return inner_->read(); }
  std::optional<CloseStatus> close_received() const override { return inner_->close_received(); }
  void abort() override { inner_->abort(); }
  // The count rises one per step even while a write waits. That separates the trickling case from
  // the one that stands still in the stall test.
  std::optional<std::uint64_t> bytes_sent() const override { return sent_; }

 private:
  std::shared_ptr<RelayConnection> inner_;
  int steps_;
  int writes_ = 0;
  std::uint64_t sent_ = 0;
};

// A producer that follows its text sees it pending until the loop has written it, not
// only until the loop took it from the queue.
TEST_F(RelaySession, AFollowedTextIsPendingUntilTheLoopHasWrittenIt) {
  // Each write after the hello takes at least one second. The first ping is also written at once
  // after the hello, so the marker cannot be written within the 300 ms checked below.
  session = start_session([](std::shared_ptr<RelayConnection> conn) { return std::make_shared<PacedWrites>(conn, 10); });
  ASSERT_TRUE(relay.wait_messages("hello", 1));
  // send_followed returns a Delivery whose pending() stays true until the loop has finished the
  // write.
  Result<Delivery> marker = snapshot().relay_tx->send_followed(R"({"t":"marker"})");
  ASSERT_TRUE(marker);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(marker->pending());
  EXPECT_TRUE(relay.messages("marker").empty());
  ASSERT_TRUE(relay.wait_messages("marker", 1, 5s));
  // Polled because pending() turns false only after the paced write returns.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (marker->pending() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(marker->pending());
}

// With a 1 s stall limit, a write that makes no progress ends the session with one error line. A
// write that trickles for 3 s keeps the session alive.
TEST_F(RelaySessionBounds, AWriteThatStandsStillEndsTheSessionOneThatTricklesDoesNot) {
  options.write_stall_limit = 1s;
  struct Case {
    const char* name;
    int steps;
    bool ends;
  };
  // 30 steps of 100 ms make 3 s, three times the limit.
  const Case cases[] = {{"stands still", -1, true}, {"trickles for 3 s", 30, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int steps = c.steps;
    std::future<bool> s = start_session(
        [steps](std::shared_ptr<RelayConnection> conn) { return std::make_shared<PacedWrites>(conn, steps); });
    ASSERT_TRUE(relay.wait_messages("hello", ++n));
    const auto began = std::chrono::steady_clock::now();
    if (c.ends) {
      // The first ping is the write that stands still.
      ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
      const auto took = std::chrono::steady_clock::now() - began;
      // 900 ms rather than 1 s, because the first ping's write begins right after the hello,
      // slightly before the test sees the hello.
      EXPECT_GE(took, 900ms);
      EXPECT_FALSE(s.get());
      EXPECT_EQ(error_lines(), std::vector<std::string>{"relay: the service took nothing for 1 s; the connection is closed"});
      // The relay sees its connection end.
      EXPECT_TRUE(relay.wait_count("eof", 1));
    } else {
      EXPECT_TRUE(relay.wait_messages("ping", 1, 6s));
      // A zero wait only checks whether the session has already ended.
      EXPECT_EQ(s.wait_for(0s), std::future_status::timeout) << "a slow write is no stall";
      relay.drop();
      ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
    }
  }
  // error_lines() accumulates across both cases, so only the stall wrote a line.
  EXPECT_EQ(error_lines().size(), 1u);
}

}  // namespace
}  // namespace mc::relay
