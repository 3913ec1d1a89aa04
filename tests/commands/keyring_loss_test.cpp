// Pairing while the Secret Service locks or goes away under the running program.
// Runs on a private bus with a keyring of its own (tests/support/private-keyring),
// since the last case ends that keyring's daemon for good.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "state/token_watch.hpp"
#include "store/config.hpp"

namespace mc::test {
namespace {

using namespace std::chrono_literals;

int keyring(const char* what) {
  std::string cmd = std::string(MC_KEYRING_TOOL) + " " + what;
  return std::system(cmd.c_str());
}

// Whether the Secret Service's name has an owner on the session bus.
bool secret_service_on_bus() {
  return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                     "2>/dev/null | grep -q 'boolean true'") == 0;
}

// Starts the keyring daemon again on the same files, unlocked.
bool restart_keyring() {
  std::string cmd = "printf '%s' \"$MC_TEST_KEYRING_PASSWORD\" | "
                    "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  for (int i = 0; i < 200 && !secret_service_on_bus(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return secret_service_on_bus();
}

class KeyringLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pid = std::getenv("MC_TEST_KEYRING_PID");
    if (!pid) GTEST_SKIP() << "needs a private keyring (tests/support/private-keyring)";
    daemon_ = std::atoi(pid);
    state::Inner in;
    in.config.server = service.url();
    in.config.token = "tok-old";
    in.config.org = "Old Org";
    f = std::make_unique<CommandFixture>(std::move(in));
  }
  void TearDown() override {
    if (locked_) keyring("unlock");
  }

  // Pairs with the service's answer `token`/`org`.
  CallResult pair(const std::string& token, const std::string& org) {
    service.respond("/api/pair", 200, to_text(Json{{"org", org}, {"token", token}}));
    return f->call("pair", Json{{"code", "K7QF-2MPX"}}, 30s);
  }
  // The first pairing, through a working store.
  void pair_once() {
    CallResult r = pair("tok-1", "Acme");
    ASSERT_TRUE(r.resolved) << r;
    ASSERT_EQ(store::load_config(settings.file()).token, "tok-1");
  }

  SettingsFolder settings{SettingsFolder::Tokens::SecretService};
  FakeService service;
  std::unique_ptr<CommandFixture> f;
  int daemon_ = 0;
  bool locked_ = false;
};

TEST_F(KeyringLoss, LockedStoreRejectsPairingAndKeepsTheAnswerInMemory) {
  pair_once();
  const auto file_before = settings.read();
  const std::size_t published = f->published().size();

  ASSERT_EQ(keyring("lock"), 0);
  locked_ = true;
  WakeProbe wake(f->rt);
  CallResult r = pair("tok-2", "Beta");
  ASSERT_TRUE(r.settled);
  EXPECT_FALSE(r.resolved) << r;
  EXPECT_EQ(r.error, "The credential store is locked");
  EXPECT_EQ(f->inner().config.token, "tok-2") << "the answer stays in memory";
  EXPECT_EQ(f->inner().config.org, "Beta");
  EXPECT_EQ(f->published().size(), published) << "a failed save is not published";
  EXPECT_TRUE(wake.still_waiting());
  EXPECT_EQ(settings.read(), file_before) << "the failed save wrote nothing";

  ASSERT_EQ(keyring("unlock"), 0);
  locked_ = false;
  store::Config saved = store::load_config(settings.file());
  EXPECT_EQ(saved.token, "tok-1");
  EXPECT_EQ(saved.org, "Acme");
  CallResult again = pair("tok-3", "Gamma");
  ASSERT_TRUE(again.resolved) << again;
  EXPECT_EQ(store::load_config(settings.file()).token, "tok-3");
}

// Start locked: the stored pairing reads as "cannot tell"; a save made meanwhile keeps
// it, and the unlock brings it into the running state through the bus's signals.
TEST_F(KeyringLoss, PairingLockedAtStartComesBackWithTheUnlock) {
  pair_once();
  ASSERT_EQ(keyring("lock"), 0);
  locked_ = true;
  state::Inner in;
  in.config = store::load_config(settings.file());
  ASSERT_EQ(in.config.token, std::nullopt);
  ASSERT_EQ(in.config.org, "Acme");
  CommandFixture g(std::move(in));

  CallResult saved = g.call("set_switches", Json{{"switches", {true, false, true}}}, 30s);
  ASSERT_TRUE(saved.resolved) << saved << ": a save without the token leaves the item alone";
  auto watch = state::watch_stored_token(g.rt.executor(), g.state, g.app);
  ASSERT_NE(watch, nullptr);
  WakeProbe wake(g.rt);
  const std::size_t published = g.published().size();

  ASSERT_EQ(keyring("unlock"), 0);
  locked_ = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!g.inner().config.token && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g.inner().config.token, "tok-1") << "the unlock was not noticed";
  ASSERT_EQ(g.published().size(), published + 1);
  EXPECT_EQ(g.published().back()["paired"], true);
  EXPECT_TRUE(wake.woken());
  watch->stop();
  store::Config after = store::load_config(settings.file());
  EXPECT_EQ(after.token, "tok-1");
  EXPECT_EQ(after.switches, (Switches{true, false, true}));
}

// A service that does not answer costs one wait, not two. The private bus answers a
// call that got no reply with NoReply after 4 s (tests/support/private-keyring).
TEST_F(KeyringLoss, HungServiceIsAskedOnce) {
  pair_once();
  ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  CallResult r = pair("tok-2", "Beta");
  auto waited = std::chrono::steady_clock::now() - start;
  kill(daemon_, SIGCONT);
  ASSERT_TRUE(r.settled);
  EXPECT_FALSE(r.resolved) << r;
  EXPECT_GE(waited, 3500ms) << r;
  EXPECT_LT(waited, 7500ms) << "the call that got no reply was made again";
  CallResult again = pair("tok-3", "Gamma");
  EXPECT_TRUE(again.resolved) << again << ": the service answers again";
}

// Ends the daemon: keep this case last.
TEST_F(KeyringLoss, VanishedServiceRejectsPairingWithItsErrorAndIsFoundAgainWhenBack) {
  pair_once();
  const auto file_before = settings.read();
  const std::size_t published = f->published().size();

  ASSERT_EQ(kill(daemon_, SIGKILL), 0);
  for (int i = 0; i < 200 && secret_service_on_bus(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(secret_service_on_bus());

  WakeProbe wake(f->rt);
  auto start = std::chrono::steady_clock::now();
  CallResult r = pair("tok-2", "Beta");
  ASSERT_TRUE(r.settled) << "pairing hung on the missing store";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(r.resolved) << r;
  EXPECT_NE(r.error.find("not provided by any .service files"), std::string::npos) << r;
  EXPECT_EQ(r.error.find("tok-2"), std::string::npos);
  EXPECT_EQ(f->inner().config.token, "tok-2") << "the answer stays in memory";
  EXPECT_EQ(f->inner().config.org, "Beta");
  EXPECT_EQ(f->published().size(), published);
  EXPECT_TRUE(wake.still_waiting());
  EXPECT_EQ(settings.read(), file_before);

  // The rest of the program carries on.
  CallResult state = f->call("get_state");
  ASSERT_TRUE(state.resolved) << state;
  EXPECT_EQ(state.value["paired"], true);
  EXPECT_EQ(state.value["org"], "Beta");
  CallResult unpair = f->call("unpair");
  ASSERT_TRUE(unpair.settled);
  EXPECT_FALSE(unpair.resolved) << "the token could not be deleted";
  EXPECT_EQ(unpair.error.find("GDBus.Error"), std::string::npos) << unpair;

  // When the Secret Service is back, pairing stores the token again.
  ASSERT_TRUE(restart_keyring());
  CallResult back = pair("tok-3", "Gamma");
  ASSERT_TRUE(back.resolved) << back;
  EXPECT_EQ(store::load_config(settings.file()).token, "tok-3");
}

}  // namespace
}  // namespace mc::test
