// What the session, supervisor and action-job tests share: a private settings folder
// with an in-memory credential store, a runtime, a headless application handle, the
// shared state and the fake relay.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_relay.hpp"
#include "supervisor_run.hpp"
#include "relay/connect.hpp"
#include "relay/session.hpp"
#include "relay/supervisor.hpp"
#include "state/state.hpp"
#include "store/config.hpp"
#include "store/credentials.hpp"
#include "support/async.hpp"
#include "support/headless_app.hpp"
#include "support/memory_credentials.hpp"
#include "support/temp_env.hpp"

namespace mc::test {

using namespace std::chrono_literals;

class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() {
    env.set("HOME", dir.str());
    env.set("XDG_CONFIG_HOME", dir.str());
    store::set_credential_store(creds);
    state::Inner inner;
    inner.config.server = relay.server();
    inner.config.token = "tok-1";
    inner.config.switches.record = false;  // no recordings unless a test asks
    state = std::make_unique<state::SharedState>(std::move(inner));
    options.error_line = [this](const std::string& line) {
      std::lock_guard lock(lines_m);
      lines.push_back(line);
    };
    options.ping_interval = 1h;
    options.backoff_unit = 10ms;
  }
  ~RelayFixture() override { store::set_credential_store(nullptr); }

  // A copy of the state as it is now.
  state::Inner snapshot() {
    return run_on(rt, [](state::SharedState s) -> boost::asio::awaitable<state::Inner> {
      auto g = co_await s.lock();
      co_return *g;
    }(*state));
  }
  template <typename F>
  void change(F f) {
    run_on(rt, [](state::SharedState s, F f) -> boost::asio::awaitable<void> {
      auto g = co_await s.lock();
      f(*g);
    }(*state, std::move(f)));
  }
  // Holds the state lock until the result is destroyed.
  std::unique_ptr<state::SharedState::Guard> hold_lock() {
    return run_on(rt, [](state::SharedState s) -> boost::asio::awaitable<std::unique_ptr<state::SharedState::Guard>> {
      co_return std::make_unique<state::SharedState::Guard>(co_await s.lock());
    }(*state));
  }
  std::vector<std::string> error_lines() {
    std::lock_guard lock(lines_m);
    return lines;
  }
  std::string settings_text() {
    std::ifstream f(store::config_path());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int published() const { return static_cast<int>(app->events_named("state").size()); }

  // Connects to the fake relay and runs one session on a strand; `wrap` may put a
  // decorator around the connection.
  std::future<bool> start_session(
      std::function<std::shared_ptr<mc::relay::RelayConnection>(std::shared_ptr<mc::relay::RelayConnection>)> wrap = {}) {
    auto strand = boost::asio::make_strand(rt.executor());
    auto body = [](std::string url, std::shared_ptr<AppHandle> app, state::SharedState state,
                   mc::relay::RelayOptions options,
                   std::function<std::shared_ptr<mc::relay::RelayConnection>(std::shared_ptr<mc::relay::RelayConnection>)> wrap)
        -> boost::asio::awaitable<bool> {
      auto r = co_await mc::relay::connect_relay(url, 5s);
      if (!r) throw std::runtime_error(r.error().message);
      auto conn = r.value();
      if (wrap) conn = wrap(conn);
      bool unpaired = co_await mc::relay::relay_session(conn, app, state, "tok-1", options);
      conn->abort();
      co_return unpaired;
    };
    return boost::asio::co_spawn(strand, body(mc::relay::relay_url(relay.server()), app, *state, options, wrap),
                                 boost::asio::use_future);
  }

  // Sends `text`, then a "do" probe, and waits for the probe's result: by then the
  // session loop has handled `text`.
  void apply(const std::string& text) {
    std::string id = "probe-" + std::to_string(++probes);
    relay.send_many({text, R"({"t":"do","id":")" + id + R"(","action":null})"});
    bool seen = relay.wait_until([&](const FakeRelay& f) {
      for (const Json& m : f.messages("result"))
        if (m.value("id", "") == id) return true;
      return false;
    });
    ASSERT_TRUE(seen) << "no answer to " << id << " after " << text;
  }

  TempDir dir;
  EnvGuard env;
  std::shared_ptr<MemoryCredentials> creds = std::make_shared<MemoryCredentials>();
  FakeRelay relay;
  Runtime rt{3};
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::unique_ptr<state::SharedState> state;
  mc::relay::RelayOptions options;
  std::mutex lines_m;
  std::vector<std::string> lines;
  int probes = 0;
};

}  // namespace mc::test

namespace mc::detail {
std::size_t relay_wake_waiter_count();  // the queue's own count of joined waiters
}
