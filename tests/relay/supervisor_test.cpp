// The supervisor against the fake relay, with a backoff step of a few milliseconds:
// waiting while unpaired, the backoff series and its reset, wakes in every wait,
// the clean-up after a session, close 4001, and the failure lines.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

#include "relay/tls.hpp"
#include "relay_fixture.hpp"

namespace mc::relay {
namespace {

using namespace std::chrono_literals;

class RelaySupervisor : public test::RelayFixture {
 protected:
  void SetUp() override {
    options.on_backoff = [this](std::uint64_t d) {
      std::lock_guard lock(delays_m);
      delays.push_back(d);
    };
    options.run_action = [](const Json&, const std::optional<Session>&, const Switches&) {
      return Result<Json>(fail("none"));
    };
  }
  void run() { sup = std::make_unique<test::SupervisorRun>(rt, *state, app, options); }
  void TearDown() override { sup.reset(); }
  std::vector<std::uint64_t> backoffs() {
    std::lock_guard lock(delays_m);
    return delays;
  }
  bool wait_backoffs(std::size_t n, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (backoffs().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_waiting(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (detail::relay_wake_waiter_count() > 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::mutex delays_m;
  std::vector<std::uint64_t> delays;
  std::unique_ptr<test::SupervisorRun> sup;
};

TEST_F(RelaySupervisor, UnpairedWaitsForAWakeThenConnectsAtOnce) {
  change([](state::Inner& in) { in.config.token.reset(); });
  run();
  ASSERT_TRUE(wait_waiting());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.count("tcp"), 0);
  EXPECT_TRUE(error_lines().empty());

  wake_relay();  // the token is still missing: back to waiting
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(wait_waiting());
  EXPECT_EQ(relay.count("tcp"), 0);

  change([](state::Inner& in) { in.config.token = ""; });  // an empty token counts as present
  wake_relay();
  ASSERT_TRUE(relay.wait_messages("hello", 1, 2s));
  EXPECT_EQ(relay.messages("hello")[0]["token"], "");
}

TEST_F(RelaySupervisor, BackoffDoublesUpToTheCap) {
  relay.mode("drop");
  run();
  ASSERT_TRUE(wait_backoffs(9, 20s));
  sup.reset();
  std::vector<std::uint64_t> d = backoffs();
  d.resize(9);
  EXPECT_EQ(d,
            (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // The attempts wait out those delays (10 ms a step): none comes early. The times are the
  // fake relay's, taken when it gets round to each connection; a loaded machine can stamp
  // any one of them late, so only spans long against that are compared, and with slack.
  std::vector<double> at;
  for (const Json& e : relay.events("tcp")) at.push_back(e["t"]);
  ASSERT_GE(at.size(), 8u);
  double waited = 0;
  for (std::size_t k = 3; k < 8; ++k) {
    waited += 0.01 * static_cast<double>(d[k - 1]);
    if (waited >= 0.25) EXPECT_GT(at[k] - at[2], waited - 0.1) << "attempt " << k;
  }
  for (const std::string& line : error_lines())
    EXPECT_EQ(line.rfind("relay: ", 0), 0u) << line;
  EXPECT_EQ(published(), 0) << "failed attempts publish nothing";
}

TEST_F(RelaySupervisor, ACloseOtherThan4001ReconnectsAndResetsTheDelay) {
  relay.mode("drop");
  run();
  ASSERT_TRUE(wait_backoffs(3));
  relay.mode("accept");
  ASSERT_TRUE(relay.wait_messages("hello", 1, 5s));
  relay.mode("drop");
  relay.close(4000);
  ASSERT_TRUE(wait_backoffs(6));
  auto d = backoffs();
  // After the session the delay starts again at 1, then doubles.
  auto session_at = std::find(d.begin() + 3, d.end(), 1u);
  ASSERT_NE(session_at, d.end());
  EXPECT_EQ(*(session_at + 1), 2u);
  state::Inner in = snapshot();
  EXPECT_EQ(in.config.token, "tok-1");
  EXPECT_FALSE(in.online);
  EXPECT_FALSE(in.relay_tx);
}

TEST_F(RelaySupervisor, WakeDuringBackoffStartsTheNextCycleAndTheDelayStillDoubles) {
  options.backoff_unit = 400ms;
  relay.mode("drop");
  run();
  ASSERT_TRUE(wait_backoffs(2, 5s));  // waits of 1 and now 2 units
  ASSERT_TRUE(wait_waiting());
  const int attempts = relay.count("tcp");
  auto woken_at = std::chrono::steady_clock::now();
  wake_relay();
  ASSERT_TRUE(relay.wait_count("tcp", attempts + 1, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - woken_at, 400ms);
  ASSERT_TRUE(wait_backoffs(3, 2s));
  EXPECT_EQ(backoffs()[2], 4u);
}

TEST_F(RelaySupervisor, WakeDuringASessionEndsItWithoutACloseFrameAndCleansUp) {
  run();
  ASSERT_TRUE(relay.wait_messages("hello", 1));
  apply(R"({"t":"welcome","org":"Acme"})");
  apply(R"({"t":"session","session":"s1"})");
  ASSERT_TRUE(snapshot().online);
  const int before = published();
  // The unpair command's order: change and save, publish, unlock, then wake.
  change([](state::Inner& in) {
    in.config.token.reset();
    in.config.org.reset();
  });
  wake_relay();
  ASSERT_TRUE(relay.wait_count("eof", 1, 2s));
  ASSERT_TRUE(app->wait_until([&](const test::HeadlessApp& a) {
    return static_cast<int>(a.events_named("state").size()) > before;
  }));
  EXPECT_EQ(relay.count("closed"), 0) << "no close frame";
  state::Inner in = snapshot();
  EXPECT_FALSE(in.online);
  EXPECT_FALSE(in.relay_tx);
  EXPECT_FALSE(in.session);
  Json snap = *app->last_event("state");
  EXPECT_TRUE(snap["session"].is_null());
  EXPECT_EQ(snap["online"], false);
  // One unit later the cycle finds no token and waits for the next wake.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(wait_waiting());
  EXPECT_EQ(relay.count("tcp"), 1);
}

TEST_F(RelaySupervisor, Close4001ForgetsThePairingSavesAndWaits) {
  change([](state::Inner& in) { in.config.org = "Acme"; });
  run();
  ASSERT_TRUE(relay.wait_messages("hello", 1));
  apply(R"({"t":"session","session":"s1"})");
  relay.close(4001);
  ASSERT_TRUE(app->wait_until([](const test::HeadlessApp& a) {
    auto s = a.last_event("state");
    return s && (*s)["paired"] == false;
  }));
  state::Inner in = snapshot();
  EXPECT_EQ(in.config.token, std::nullopt);
  EXPECT_EQ(in.config.org, std::nullopt);
  EXPECT_FALSE(in.session);
  EXPECT_FALSE(in.relay_tx);
  store::Config saved = store::load_config(store::config_path());
  EXPECT_EQ(saved.org, std::nullopt);
  EXPECT_EQ(saved.token, std::nullopt);
  EXPECT_EQ(creds->token(), std::nullopt);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wait_waiting());
  EXPECT_EQ(relay.count("tcp"), 1) << "no further attempt while unpaired";
}

// However the service ends the connection after its close 4001 (at once, with a
// reset, not at all), over ws and wss, and while texts are being written, the
// pairing is forgotten and no new attempt follows.
TEST_F(RelaySupervisor, Close4001IsHeardWhateverEndsTheConnection) {
  test::TempDir cert_dir;
  auto certs = test::TestCertificates::create(cert_dir.path());
  ASSERT_TRUE(tls::add_trusted_ca_pem(certs.ca_pem));
  struct Case {
    const char* then;
    bool tls;
    bool flowing;  // texts queued all the while, as results and recording frames are
  };
  const Case cases[] = {
      {"end", false, false}, {"reset", false, false}, {"hold", false, false},
      {"end", false, true},  {"reset", false, true},
      {"end", true, false},  {"reset", true, false},  {"hold", true, false},
      {"end", true, true},   {"reset", true, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.tls ? "wss" : "ws") + ": close, then " + c.then +
                             (c.flowing ? ", texts flowing" : "");
    SCOPED_TRACE(name);
    std::optional<test::FakeRelay::Tls> tls;
    if (c.tls) tls = test::FakeRelay::Tls{certs.server_cert, certs.server_key};
    test::FakeRelay fake(tls);
    const std::string server = fake.server(c.tls ? "localhost" : "127.0.0.1", c.tls);
    change([&](state::Inner& in) {
      in.config.server = server;
      in.config.token = "tok-1";
      in.config.org = "Acme";
    });
    run();
    ASSERT_TRUE(fake.wait_messages("hello", 1));
    std::atomic<bool> stop{false};
    std::thread flow;
    if (c.flowing) {
      auto tx = snapshot().relay_tx;
      ASSERT_TRUE(tx);
      flow = std::thread([tx, &stop] {
        const std::string pad(5000, 'y');
        for (int i = 0; i < 3000 && !stop; ++i) {
          if (!tx->send(R"({"pad":")" + pad + R"(","t":"flow"})")) return;  // the session has ended
          std::this_thread::sleep_for(1ms);
        }
      });
      ASSERT_TRUE(fake.wait_messages("flow", 5));
    }
    const int before = published();
    fake.command({{"cmd", "close"}, {"code", 4001}, {"then", c.then}});
    EXPECT_TRUE(app->wait_until([&](const test::HeadlessApp& a) {
      auto s = a.last_event("state");
      return static_cast<int>(a.events_named("state").size()) > before && s && (*s)["paired"] == false;
    }, 15s));
    stop = true;
    if (flow.joinable()) flow.join();
    state::Inner in = snapshot();
    EXPECT_EQ(in.config.token, std::nullopt);
    EXPECT_EQ(in.config.org, std::nullopt);
    EXPECT_EQ(store::load_config(store::config_path()).token, std::nullopt);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(wait_waiting());
    EXPECT_EQ(fake.count("tcp"), 1) << "no further attempt while unpaired";
    sup.reset();
  }
  tls::clear_added_cas();
}

// A service that stops reading while large answers are due: once the writes stand
// still the connection ends, and the next one follows after the usual backoff.
TEST_F(RelaySupervisor, ServiceThatStopsReadingIsLeftAndConnectedAgain) {
  test::TempDir cert_dir;
  auto certs = test::TestCertificates::create(cert_dir.path());
  ASSERT_TRUE(tls::add_trusted_ca_pem(certs.ca_pem));
  options.write_stall_limit = 1s;
  const std::string big(2 << 20, 'x');
  options.run_action = [&big](const Json&, const std::optional<Session>&, const Switches&) {
    return Result<Json>(Json{{"text", big}});
  };
  for (const bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "wss" : "ws");
    std::optional<test::FakeRelay::Tls> tls;
    if (use_tls) tls = test::FakeRelay::Tls{certs.server_cert, certs.server_key};
    test::FakeRelay fake(tls);
    const std::string server = fake.server(use_tls ? "localhost" : "127.0.0.1", use_tls);
    change([&](state::Inner& in) { in.config.server = server; });
    {
      std::lock_guard lock(delays_m);
      delays.clear();
    }
    {
      std::lock_guard lock(lines_m);
      lines.clear();
    }
    run();
    ASSERT_TRUE(fake.wait_messages("hello", 1));
    fake.reading(false);
    // More than the sockets' buffers can take.
    fake.send_many(std::vector<std::string>(100, R"({"t":"do","id":"big"})"));
    ASSERT_TRUE(fake.wait_count("open", 2, 30s));
    EXPECT_EQ(error_lines(), std::vector<std::string>{"relay: the service took nothing for 1 s; the connection is closed"});
    EXPECT_EQ(backoffs().at(0), 1u);
    EXPECT_TRUE(fake.wait_until([](const test::FakeRelay& f) { return !f.messages("hello", 2).empty(); }))
        << "the new connection says hello";
    sup.reset();
  }
  tls::clear_added_cas();
}

TEST_F(RelaySupervisor, FailureLines) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = a.local_endpoint().port();
  a.close();
  change([port](state::Inner& in) { in.config.server = "http://127.0.0.1:" + std::to_string(port); });
  run();
  ASSERT_TRUE(wait_backoffs(1));
  change([](state::Inner& in) { in.config.server = ""; });
  ASSERT_TRUE(wait_backoffs(3));
  sup.reset();
  auto lines = error_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "relay: IO error: Connection refused (os error 111)");
  EXPECT_EQ(lines.back(), "relay: URL error: No host name in the URL");
}

}  // namespace
}  // namespace mc::relay
