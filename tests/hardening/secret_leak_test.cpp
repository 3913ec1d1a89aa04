// The device token and a shared password through a whole run — pairing, a relay
// session, sharing a login — and every place they must not reach: the output, the
// files under the settings folder, the state snapshot, the events to the pages, the
// relay's frames other than the hello, and the error lines.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../commands/fixture.hpp"
#include "../relay/fake_relay.hpp"
#include "../relay/supervisor_run.hpp"
#include "state/state.hpp"

namespace mc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN = "tok-4f1d9c-NEVER-SHOWN";
const std::string PASSWORD = "pw-correct-horse-9917";

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SecretLeak, TokenAndPasswordStayWhereTheyBelong) {
  // Stores a token: only in the test desktop's own keyring.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("MC_TEST_KEYRING_PASSWORD"))
    GTEST_SKIP() << "needs the test desktop's keyring (scripts/with-desktop)";
  SettingsFolder settings{SettingsFolder::Tokens::SecretService};
  FakeService service;
  FakeRelay relay;
  std::vector<std::string> error_lines;
  std::mutex lines_m;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Json snapshot;
  {
    state::Inner start;
    start.config.server = service.url();
    CommandFixture f(std::move(start));

    service.respond("/api/pair", 200, to_text(Json{{"org", "Northwind"}, {"token", TOKEN}}));
    ASSERT_TRUE(f.call("pair", Json{{"code", "K7QF-2MPX"}}).resolved);

    // The relay with the stored token.
    f.edit([&](state::Inner& in) { in.config.server = relay.server(); });
    relay::RelayOptions options;
    options.error_line = [&](const std::string& line) {
      std::lock_guard lock(lines_m);
      error_lines.push_back(line);
    };
    {
      SupervisorRun run(f.rt, f.state, f.app, options);
      ASSERT_TRUE(relay.wait_messages("hello", 1));
      relay.send_many({R"({"t":"welcome","org":"Northwind","inbox":[],"switches":[true,true,true]})",
                       R"({"t":"session","session":{"id":"s1","mode":"help","reason":"r"}})",
                       R"({"t":"error","message":"bad request"})",
                       R"({"t":"do","id":"d1","action":{"type":"wait","ms":0}})"});
      ASSERT_TRUE(relay.wait_messages("result", 1));
    }

    // Sharing a login, and a service that answers with an error page.
    f.edit([&](state::Inner& in) { in.config.server = service.url(); });
    Json item{{"label", "Mail"}, {"password", PASSWORD}, {"url", "https://mail.example"}, {"username", "ann"}};
    service.respond("/api/device/vault", 200, "{}");
    ASSERT_TRUE(f.call("share_login", Json{{"item", item}}).resolved);
    service.respond("/api/device/vault", 500, "<html>" + PASSWORD + "</html>");
    (void)f.call("share_login", Json{{"item", item}});

    CallResult state = f.call("get_state");
    ASSERT_TRUE(state.resolved);
    snapshot = state.value;
    for (const Json& e : f.published()) EXPECT_EQ(to_text(e).find(TOKEN), std::string::npos);
    for (const auto& e : f.app->events()) {
      std::string payload = to_text(e.payload);
      EXPECT_EQ(payload.find(TOKEN), std::string::npos) << e.name;
      EXPECT_EQ(payload.find(PASSWORD), std::string::npos) << e.name;
    }
    for (const auto& n : f.app->notifications()) {
      EXPECT_EQ((n.title + n.body).find(TOKEN), std::string::npos);
    }
    // The token was used: the vault request carried it, and the hello.
    auto reqs = service.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(header(reqs.back(), "Authorization"), "Device " + TOKEN);
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(snapshot["paired"], true);
  for (const std::string& secret : {TOKEN, PASSWORD}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(to_text(snapshot).find(secret), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
    for (const std::string& line : error_lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& e : fs::recursive_directory_iterator(settings.root())) {
      if (e.is_regular_file()) EXPECT_EQ(contents(e.path()).find(secret), std::string::npos) << e.path();
    }
  }
  for (const Json& m : relay.messages()) {
    if (m.value("t", "") == "hello") {
      EXPECT_EQ(m["token"], TOKEN);
    } else {
      EXPECT_EQ(to_text(m).find(TOKEN), std::string::npos) << to_text(m);
    }
  }
}

}  // namespace
}  // namespace mc::test
