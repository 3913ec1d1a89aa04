// A pairing whose token could not be read at start comes back, in the running state,
// once the credential store can be read. The store here is in memory; the keyring
// itself is exercised by tests/commands/keyring_loss_test.cpp.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../commands/fixture.hpp"
#include "state/token_watch.hpp"
#include "store/config.hpp"
#include "support/async.hpp"

namespace mc::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh settings folder whose in-memory credential store holds "tok-stored" but
// refuses reads, and builds its state from a file loaded under that condition.
class TokenRecovery : public ::testing::Test {
 protected:
  // The program's start: the settings loaded while the store cannot be read.
  state::Inner start_locked() {
    // The token is set before the store turns unreadable, so the load below meets a stored token
    // it cannot read and marks it unread.
    settings.credentials->set_token("tok-stored");
    settings.credentials->unreadable(true);
    std::filesystem::create_directories(std::filesystem::path(settings.file()).parent_path());
    std::filesystem::permissions(std::filesystem::path(settings.file()).parent_path(),
                                 std::filesystem::perms::owner_all);
    // The file has a server and an org but no token key, so the token can only come from the
    // store.
    std::ofstream(settings.file()) << R"({"server":"https://marrowick.test/account","org":"Acme"})";
    state::Inner in;
    in.config = store::load_config(settings.file());
    return in;
  }
  // Runs one recovery attempt to completion on the fixture's runtime; as the tests use it, false
  // means keep waiting and true means nothing is left to read.
  bool recover(CommandFixture& f) { return run_on(f.rt, state::recover_stored_token(f.state, f.app)); }

  SettingsFolder settings;
};

TEST_F(TokenRecovery, TokenFoundOnceReadableIsUsedAtOnce) {
  CommandFixture f(start_locked());
  ASSERT_EQ(f.inner().config.token, std::nullopt);

  WakeProbe early(f.rt);
  // While the store still refuses reads, the attempt returns false, publishes nothing and wakes no
  // relay.
  EXPECT_FALSE(recover(f)) << "still unreadable: keep waiting";
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(early.still_waiting());

  // Once readable, the attempt takes "tok-stored" into the state, keeps the org from the file,
  // publishes one update with paired true and wakes the relay.
  settings.credentials->unreadable(false);
  EXPECT_TRUE(recover(f));
  EXPECT_EQ(f.inner().config.token, "tok-stored");
  EXPECT_EQ(f.inner().config.org, "Acme");
  ASSERT_EQ(f.published().size(), 1u);
  EXPECT_EQ(f.published()[0]["paired"], true);
  EXPECT_TRUE(early.woken()) << "the relay is woken to connect with it";

  // A fresh probe after success shows a repeat attempt is idle: it returns true, publishes no
  // second update and wakes nothing.
  WakeProbe later(f.rt);
  EXPECT_TRUE(recover(f)) << "nothing left to read";
  EXPECT_EQ(f.published().size(), 1u);
  EXPECT_TRUE(later.still_waiting());
}

// Cases where the store's answer must not change the state; in both, nothing is published, nothing
// is woken and the unread mark is cleared.
TEST_F(TokenRecovery, NeitherAPairingMeanwhileNorAnEmptyStoreIsOverwritten) {
  struct Case {
    const char* name;
    std::optional<std::string> in_memory;  // what the state holds when the store answers
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a pairing whose save failed is newer", "tok-paired-meanwhile", "tok-stored", "tok-paired-meanwhile"},
      {"the store holds none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f(start_locked());
    // The in-memory token is set before the store answers, as a pairing whose save failed would
    // leave it.
    f.edit([&](state::Inner& in) { in.config.token = c.in_memory; });
    // For the second case set_token gets nullopt, so the store answers that it holds no token at
    // all.
    settings.credentials->set_token(c.stored);
    settings.credentials->unreadable(false);
    WakeProbe wake(f.rt);
    EXPECT_TRUE(recover(f));
    EXPECT_EQ(f.inner().config.token, c.expected);
    EXPECT_TRUE(f.published().empty());
    EXPECT_TRUE(wake.still_waiting());
    EXPECT_FALSE(store::stored_token_unread());
  }
}

// The store is asked without the state lock; what it answers is taken only when no
// pairing or unpairing has been saved in the meantime.
TEST_F(TokenRecovery, StoreIsReadOutsideTheLockAndSavesMeanwhileWin) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> saved_meanwhile;  // the tokens of each save
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing meanwhile", {}, "tok-stored"},
      {"a pairing meanwhile", {"tok-paired"}, "tok-paired"},
      {"a pairing and an unpairing meanwhile", {"tok-paired", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f(start_locked());
    settings.credentials->unreadable(false);
    // Held reads keep the store from answering, so the test can act while the recovery attempt
    // waits on it.
    settings.credentials->hold_reads(true);
    // The log length before the attempt; polling until it grows, for up to 5 s, proves the store
    // was asked.
    const std::size_t reads = settings.credentials->log().size();
    auto attempt = boost::asio::co_spawn(f.rt.executor(), state::recover_stored_token(f.state, f.app),
                                         boost::asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (settings.credentials->log().size() == reads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(settings.credentials->log().size(), reads) << "the store was not asked";

    // While the store has not answered, the state can be locked, as a pairing does.
    auto locked = boost::asio::co_spawn(
        f.rt.executor(),
        [](state::SharedState s, std::vector<std::optional<std::string>> saves) -> boost::asio::awaitable<void> {
          // Each save takes the state lock, sets the token and writes the config, as a pairing or
          // an unpairing would; in the third case the last save is an unpairing.
          for (const auto& token : saves) {
            auto g = co_await s.lock();
            g->config.token = token;
            EXPECT_TRUE(store::save_config(g->config));
          }
        }(f.state, c.saved_meanwhile),
        boost::asio::use_future);
    // If recovery held the state lock while its read is held back, these saves could not finish
    // and the wait would time out after 2 s; reads are released before the assert so the attempt
    // can end either way.
    const bool free = locked.wait_for(2s) == std::future_status::ready;
    settings.credentials->hold_reads(false);
    ASSERT_TRUE(free) << "the state lock was held while the store was asked";
    ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(attempt.get());
    // With no save meanwhile the stored token is taken and published once; after any save the
    // saved value stands and nothing is published, so pairing then unpairing ends at nullopt.
    EXPECT_EQ(f.inner().config.token, c.expected);
    EXPECT_EQ(f.published().size(), c.saved_meanwhile.empty() ? 1u : 0u);
  }
}

TEST_F(TokenRecovery, WatchTriesAtOnceAndOnlyWhenSomethingIsUnread) {
  {
    CommandFixture f(start_locked());
    // The store is readable before the watch begins, so the watch must read it at once; the loop
    // below polls up to 5 s for the token to arrive.
    settings.credentials->unreadable(false);  // unlocked before the watch began
    auto watch = state::watch_stored_token(f.rt.executor(), f.state, f.app);
    ASSERT_NE(watch, nullptr);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!f.inner().config.token && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.inner().config.token, "tok-stored");
    watch->stop();
  }
  // In this state no watch is needed, and watch_stored_token returns nullptr instead of starting
  // one.
  CommandFixture f(state::Inner{});
  EXPECT_EQ(state::watch_stored_token(f.rt.executor(), f.state, f.app), nullptr) << "read at start: nothing to watch";
}

}  // namespace
}  // namespace mc::test
