// Pairing answers that store the token: they go through the settings file and the
// Secret Service of the test desktop, whose keyring is its own.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "relay/protocol.hpp"
#include "store/config.hpp"

namespace mc::test {
namespace {

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pairing overwrites and unpairing deletes the stored token: only ever in the test
    // desktop's own keyring, never in a developer's session.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("MC_TEST_KEYRING_PASSWORD"))
      GTEST_SKIP() << "needs the test desktop's keyring (scripts/with-desktop)";
    // Any existing COMPUTERNAME is remembered so TearDown can put it back; the fixed "Test Desk"
    // is what the pair request body later shows as "Test Desk (linux)".
    const char* name = std::getenv("COMPUTERNAME");
    if (name) old_name_ = name;
    setenv("COMPUTERNAME", "Test Desk", 1);
  }
  void TearDown() override {
    // TearDown still runs after GTEST_SKIP in SetUp, but a skipped test neither changed the name
    // nor stored a token, so there is nothing to restore or clear.
    if (IsSkipped()) return;
    if (old_name_) {
      setenv("COMPUTERNAME", old_name_->c_str(), 1);
    } else {
      unsetenv("COMPUTERNAME");
    }
    // Leave no token in the desktop's store.
    store::Config clean;
    // A config without a token is saved over whatever the test stored; its result is discarded, so
    // a failed cleanup does not fail the test.
    clean.server = "https://marrowick.test/account";
    (void)store::save_config(clean);
  }

  // Builds the state before pairing: the server points at the fake service, the token is optional,
  // and org, switches, session and inbox are filled so the tests can check which ones pairing
  // keeps and which it replaces.
  state::Inner start(std::optional<std::string> token = std::nullopt) {
    state::Inner in;
    in.config.server = service.url();
    in.config.token = std::move(token);
    in.config.org = "Old Org";
    in.config.switches = Switches{true, false, true};
    in.session = Session{};
    in.inbox = {Json{{"id", "i1"}}};
    return in;
  }

  // Tokens::SecretService makes the settings keep the token in the credential store, which is why
  // the file text must not contain it while load_config still returns it.
  SettingsFolder settings{SettingsFolder::Tokens::SecretService};
  FakeService service;
  std::optional<std::string> old_name_;
};

TEST_F(Pairing, StoresTheTokenPublishesAndWakes) {
  CommandFixture f(start());
  WakeProbe wake(f.rt);
  // org comes back as the number 7, so the command's result keeps it but the config drops it as no
  // organisation name.
  service.respond("/api/pair", 200, R"({"token":"tok-new-SECRET","org":7})");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The code is sent exactly as given, surrounding spaces included, as the body check below shows.
  CallResult r = f.call("pair", Json{{"code", " ab-12 "}});
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(r.resolved) << r;
  EXPECT_EQ(to_text(r.value), R"({"org":7})");

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/pair");
  EXPECT_EQ(header(reqs[0], "Authorization"), std::nullopt);
  // The body's keys appear in sorted order; name is COMPUTERNAME followed by the platform in
  // parentheses, and no Authorization header is sent because pairing happens before there is a
  // token.
  EXPECT_EQ(reqs[0]["body"], R"({"build":"desktop","code":" ab-12 ","kind":"desktop",)"
                            R"x("name":"Test Desk (linux)","platform":")x" +
                                std::string(relay::platform_name()) + R"("})");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");

  state::Inner after = f.inner();
  EXPECT_EQ(after.config.token, "tok-new-SECRET");
  EXPECT_EQ(after.config.org, std::nullopt);  // 7 is no organisation name
  EXPECT_EQ(after.config.switches, (Switches{true, false, true}));
  EXPECT_TRUE(after.session.has_value());      // pairing leaves the session alone
  EXPECT_EQ(after.inbox.size(), 1u);

  // A successful pair publishes the new state once and wakes the waiter once.
  ASSERT_EQ(f.published().size(), 1u);
  EXPECT_EQ(f.published()[0]["paired"], true);
  EXPECT_EQ(f.published()[0]["org"], Json(nullptr));
  EXPECT_TRUE(wake.woken());

  // The token went to the credential store, not into the file, nor to any output.
  auto file = settings.read();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->find("tok-new-SECRET"), std::string::npos);
  // Reading back through the settings file yields the token, so it was stored in the keyring
  // rather than in the file.
  EXPECT_EQ(store::load_config(settings.file()).token, "tok-new-SECRET");
  EXPECT_EQ(out.find("tok-new-SECRET"), std::string::npos);
  EXPECT_EQ(err.find("tok-new-SECRET"), std::string::npos);
}

TEST_F(Pairing, AnswerWithoutATokenLeavesTheComputerUnpaired) {
  CommandFixture f(start("earlier-token"));
  WakeProbe wake(f.rt);
  // A 200 answer without a token clears the earlier token, both in memory and in storage, yet the
  // call resolves, publishes paired=false and wakes.
  service.respond("/api/pair", 200, R"({"org":"Acme"})");
  CallResult r = f.call("pair", Json{{"code", "X"}});
  ASSERT_TRUE(r.resolved) << r;
  EXPECT_EQ(r.value, Json::parse(R"({"org":"Acme"})"));
  EXPECT_EQ(f.inner().config.token, std::nullopt);
  EXPECT_EQ(f.inner().config.org, "Acme");
  ASSERT_EQ(f.published().size(), 1u);
  EXPECT_EQ(f.published()[0]["paired"], false);
  EXPECT_EQ(store::load_config(settings.file()).token, std::nullopt);
  EXPECT_TRUE(wake.woken());

  // Neither key: {"org": null}; a body that is not an object counts the same.
  for (const char* body : {"{}", "[\"token\"]", "\"tok\""}) {
    // Each of these bodies lacks both keys or is not an object, and each still resolves, with org
    // null.
    service.respond("/api/pair", 200, body);
    CallResult again = f.call("pair", Json{{"code", "X"}});
    ASSERT_TRUE(again.resolved) << body << ": " << again;
    EXPECT_EQ(again.value, Json::parse(R"({"org":null})"));
  }
}

TEST_F(Pairing, SaveFailureKeepsTheTokenInMemoryOnly) {
  // Blocking the settings folder makes the save fail after the service has already answered.
  settings.block();
  CommandFixture f(start());
  WakeProbe wake(f.rt);
  service.respond("/api/pair", 200, R"({"token":"tok-mem","org":"Acme"})");
  CallResult r = f.call("pair", Json{{"code", "X"}});
  // The call rejects with the save error, but memory already holds the new token and org; nothing
  // is published and the waiter stays asleep.
  ASSERT_TRUE(r.settled);
  EXPECT_FALSE(r.resolved) << r;
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(f.inner().config.token, "tok-mem");
  EXPECT_EQ(f.inner().config.org, "Acme");
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(wake.still_waiting());
}

TEST_F(Pairing, UnpairForgetsTheStoredToken) {
  CommandFixture f(start());
  service.respond("/api/pair", 200, R"({"token":"tok-gone","org":"Acme"})");
  // Pairing first, so there is a stored token for unpair to forget.
  ASSERT_TRUE(f.call("pair", Json{{"code", "X"}}).resolved);
  ASSERT_EQ(store::load_config(settings.file()).token, "tok-gone");

  WakeProbe wake(f.rt);
  // unpair takes no arguments and clears both token and org in the saved settings, then publishes
  // paired=false.
  CallResult r = f.call("unpair");
  ASSERT_TRUE(r.resolved) << r;
  store::Config saved = store::load_config(settings.file());
  EXPECT_EQ(saved.token, std::nullopt);
  EXPECT_EQ(saved.org, std::nullopt);
  EXPECT_EQ(f.published().back()["paired"], false);
  EXPECT_TRUE(wake.woken());

  // Switches go through the same save.
  ASSERT_TRUE(f.call("set_switches", Json{{"switches", {false, false, true}}}).resolved);
  EXPECT_EQ(store::load_config(settings.file()).switches, (Switches{false, false, true}));
}

}  // namespace
}  // namespace mc::test
