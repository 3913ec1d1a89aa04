// The WebSocket client against the fake relay: the opening handshake as sent, and
// every failure class text of a connection attempt.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fake_relay.hpp"
#include "relay/connect.hpp"
#include "relay/tls.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

namespace mc::relay {
namespace {

using namespace std::chrono_literals;
using ConnectResult = Result<std::shared_ptr<RelayConnection>>;

// The wait gets five seconds more than the attempt's own limit, so the attempt's limit is the one
// that runs out first.
ConnectResult connect(Runtime& rt, const std::string& url, std::chrono::milliseconds timeout = 10s) {
  return test::run_on(rt, connect_relay(url, timeout), timeout + 5s);
}

// Gives the error message, or a placeholder when the attempt connected, so that assertion output
// always has text to print.
std::string failure(const ConnectResult& r) {
  if (!r) return r.error().message;
  return "(connected)";
}

// A loopback port that nobody listens on.
int closed_port() {
  boost::asio::io_context io;
  // Port 0 makes the system choose a free port. The acceptor is destroyed on return, so a later
  // connection to that port finds no listener unless something else takes the port.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class RelayConnect : public ::testing::Test {
 protected:
  Runtime rt{2};
};

TEST_F(RelayConnect, UpgradeRequestCarriesOnlyTheStandardHeaders) {
  test::FakeRelay relay;
  auto r = connect(rt, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/account/relay?x=1");
  ASSERT_TRUE(r) << failure(r);
  // Waits for the fake relay's recorded upgrade request, the first event that matches the
  // predicate.
  auto req = relay.wait_for([](const Json& e) { return e["ev"] == "request"; });
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["path"], "/account/relay?x=1");
  std::map<std::string, std::string> headers;
  for (const auto& h : (*req)["headers"]) {
    std::string name = h[0];
    // Header names are compared in lower case. The std::map then sorts them, so the expected list
    // is alphabetical, and any extra header would change it.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = h[1];
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(headers["connection"], "Upgrade");
  EXPECT_EQ(headers["upgrade"], "websocket");
  EXPECT_EQ(headers["sec-websocket-version"], "13");
  EXPECT_EQ(headers["sec-websocket-key"].size(), 24u);  // 16 bytes in base64
}

TEST_F(RelayConnect, TextFramesBothWaysAndCloseCodes) {
  test::FakeRelay relay;
  auto r = connect(rt, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay");
  ASSERT_TRUE(r) << failure(r);
  auto conn = r.value();
  // Waiting for "open" ensures the relay has finished the handshake before frames are exchanged.
  ASSERT_TRUE(relay.wait_count("open", 1));

  // 200000 bytes need the 64-bit length form. The check below requires a single frame with FIN set
  // rather than fragments.
  std::string big(200000, 'x');
  test::run_on(rt, conn->write_text(big));
  ASSERT_TRUE(relay.wait_until([&](const test::FakeRelay& f) { return !f.texts().empty(); }));
  auto frames = relay.events("frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["fin"], true);  // one message, one frame
  EXPECT_EQ(frames[0]["text"].get<std::string>().size(), big.size());

  relay.send("{\"t\":\"tasks\"}");
  // The relay's text comes back as a Text frame with the same content.
  RelayFrame f = test::run_on(rt, conn->read());
  EXPECT_EQ(f.kind, RelayFrame::Kind::Text);
  EXPECT_EQ(f.text, "{\"t\":\"tasks\"}");
  relay.send_binary("0102");
  EXPECT_EQ(test::run_on(rt, conn->read()).kind, RelayFrame::Kind::Binary);
  // The close code the relay sends is reported on the Close frame.
  relay.close(4001);
  f = test::run_on(rt, conn->read());
  EXPECT_EQ(f.kind, RelayFrame::Kind::Close);
  EXPECT_EQ(f.close_code, 4001);
}

// What the kernel holds, sent or not, on this process's loopback connection to
// `port`, from /proc/net/tcp (its tx_queue).
std::optional<std::uint64_t> kernel_send_queue(int port) {
  // This is Linux's TCP table for the process's network namespace. Each row holds a slot, the
  // local and remote address:port in hex, the state, and tx_queue:rx_queue in hex.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // Only established rows (state "01") whose remote port equals `port` qualify, which is the
    // client's side of the connection. The port is parsed from the hex text after the colon.
    if (state != "01" || std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    // tx_queue is the hex part before the colon.
    return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

// A peer that reads nothing: the kernel keeps little of a long write unsent beside
// what the peer's buffers took, so the backlog stays with the program.
TEST_F(RelayConnect, APeerThatReadsNothingLeavesLittleUnsentInTheKernel) {
  test::FakeRelay relay;
  auto r = connect(rt, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay");
  ASSERT_TRUE(r) << failure(r);
  auto conn = r.value();
  ASSERT_TRUE(relay.wait_count("open", 1));
  // The relay stops reading, so the write backs up.
  relay.reading(false);

  // 16 MiB, far more than the socket buffers take.
  const std::string big(16u << 20, 'x');
  // Runs the write in the background. The future becomes ready only when the write completes or
  // fails.
  auto writing = boost::asio::co_spawn(rt.new_strand(), conn->write_text(big), boost::asio::use_future);
  // Until the kernel takes no more.
  std::uint64_t taken = 0;
  // Polls bytes_sent every 50 ms. `still` is the time of the last change, and polling stops once
  // the count has not moved for 500 ms, or after 10 s in total.
  for (auto still = std::chrono::steady_clock::now(), until = still + 10s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    // An absent count is treated as zero.
    const std::uint64_t now = conn->bytes_sent().value_or(0);
    if (now != taken) {
      taken = now;
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still > 500ms) {
      break;
    }
  }
  EXPECT_GT(taken, 0u);
  std::optional<std::uint64_t> unsent = kernel_send_queue(relay.port());
  ASSERT_TRUE(unsent.has_value());
  // The limit, and one buffer of the kernel's beyond it.
  EXPECT_LT(*unsent, std::uint64_t(UNSENT_LIMIT_BYTES) + (64u << 10));
  // The write is still pending, so the remaining backlog is held by the program.
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);
  // After abort the pending write has to finish within five seconds.
  conn->abort();
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
}

TEST_F(RelayConnect, CloseWithoutStatusAndDroppedStream) {
  test::FakeRelay relay;
  std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay";
  auto conn = connect(rt, url).value();
  ASSERT_TRUE(relay.wait_count("open", 1));
  // A close without status reaches the reader as a Close frame whose close_code is empty.
  relay.close(std::nullopt);
  RelayFrame f = test::run_on(rt, conn->read());
  EXPECT_EQ(f.kind, RelayFrame::Kind::Close);
  EXPECT_EQ(f.close_code, std::nullopt);

  auto conn2 = connect(rt, url).value();
  ASSERT_TRUE(relay.wait_count("open", 2));
  relay.drop();
  f = test::run_on(rt, conn2->read());
  // A dropped stream may be reported as a clean end or as an error, depending on timing.
  EXPECT_TRUE(f.kind == RelayFrame::Kind::End || f.kind == RelayFrame::Kind::Error);
}

TEST_F(RelayConnect, FailureClassTexts) {
  test::FakeRelay relay;
  const std::string at = "127.0.0.1:" + std::to_string(relay.port());
  struct Case {
    const char* mode;  // of the fake relay; nullptr: not used
    std::string url;
    std::string starts_with;
    std::string or_starts_with = {};  // a second acceptable start, where timing decides
  };
  // A relay mode, once set, stays for every later case. All the cases without a mode come first,
  // so they see the relay's default behaviour.
  const std::vector<Case> cases = {
      {nullptr, "ws://127.0.0.1:" + std::to_string(closed_port()) + "/relay",
       "IO error: Connection refused (os error 111)"},
      {nullptr, "ws://no-such-host.invalid/relay", "IO error: failed to lookup address information: "},
      {nullptr, "HTTPS://" + at + "/relay", "URL error: URL scheme not supported"},
      {nullptr, "/relay", "URL error: No host name in the URL"},
      {nullptr, "ws://user@/relay", "URL error: URL contains empty host name"},
      {nullptr, at + "/relay", "HTTP format error: "},
      {"refuse401", "ws://" + at + "/relay", "HTTP error: 401 Unauthorized"},
      {"bad_accept", "ws://" + at + "/relay", "WebSocket protocol error: "},
      {"subprotocol", "ws://" + at + "/relay",
       "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested"},
      // A peer that drops the connection before answering is seen as a reset or as a
      // clean end of the stream, depending on whether it had read the request yet.
      {"drop", "ws://" + at + "/relay", "IO error: ",
       "WebSocket protocol error: Handshake not finished"},
  };
  for (const Case& c : cases) {
    if (c.mode) relay.mode(c.mode);
    std::string text = failure(connect(rt, c.url));
    // rfind with position 0 is a starts-with test.
    bool first = text.rfind(c.starts_with, 0) == 0;
    // The second prefix counts only when it is non-empty, because an empty prefix would match any
    // text.
    bool second = !c.or_starts_with.empty() && text.rfind(c.or_starts_with, 0) == 0;
    EXPECT_TRUE(first || second) << c.url << " -> " << text;
  }
}

TEST_F(RelayConnect, SilentPeerIsBoundedByTheAttemptTimeLimit) {
  test::FakeRelay relay;
  relay.mode("silent");
  auto start = std::chrono::steady_clock::now();
  // A relay that never answers must end the attempt near the 300 ms limit, with the timeout
  // message, well inside five seconds.
  std::string text = failure(connect(rt, "ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay", 300ms));
  EXPECT_EQ(text, "IO error: the connection attempt timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

class RelayConnectTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh certificates are written into this test's temporary directory.
    certs = test::TestCertificates::create(dir.path());
  }
  // Added CAs would otherwise stay trusted in the tests that follow.
  void TearDown() override { tls::clear_added_cas(); }
  // dir is declared before certs, so it is built first and removed last.
  test::TempDir dir;
  test::TestCertificates certs;
  Runtime rt{2};
};

TEST_F(RelayConnectTls, TrustedCaConnectsOnlyUnderTheCertificatesName) {
  test::FakeRelay relay(test::FakeRelay::Tls{certs.server_cert, certs.server_key});
  const std::string port = std::to_string(relay.port());

  // Not trusted yet: the built-in roots do not know the test CA.
  std::string untrusted = failure(connect(rt, "wss://localhost:" + port + "/relay"));
  EXPECT_EQ(untrusted.rfind("IO error: ", 0), 0u) << untrusted;
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;

  // The call returns true when the PEM is accepted. After that the same server becomes reachable
  // under the name its certificate carries.
  ASSERT_TRUE(tls::add_trusted_ca_pem(certs.ca_pem));
  auto ok = connect(rt, "wss://localhost:" + port + "/relay");
  ASSERT_TRUE(ok) << failure(ok);
  auto conn = ok.value();
  test::run_on(rt, conn->write_text("{\"t\":\"ping\"}"));
  EXPECT_TRUE(relay.wait_until([](const test::FakeRelay& f) { return f.texts().size() == 1; }));

  // The same server reached under another name fails the host-name check.
  std::string wrong_name = failure(connect(rt, "wss://127.0.0.1:" + port + "/relay"));
  EXPECT_EQ(wrong_name.rfind("IO error: ", 0), 0u) << wrong_name;
  EXPECT_NE(wrong_name.find("mismatch"), std::string::npos) << wrong_name;
}

TEST_F(RelayConnectTls, SelfSignedOrExpiredCertificateIsRefused) {
  ASSERT_TRUE(tls::add_trusted_ca_pem(certs.ca_pem));
  // The test CA stays trusted here. One certificate is self-signed and the other expired, and both
  // must still fail verification.
  const std::pair<std::string, std::string> cases[] = {
      {certs.self_signed_cert, certs.self_signed_key},
      {certs.expired_cert, certs.expired_key},
  };
  for (const auto& [cert, key] : cases) {
    test::FakeRelay relay(test::FakeRelay::Tls{cert, key});
    std::string text = failure(connect(rt, "wss://localhost:" + std::to_string(relay.port()) + "/relay"));
    EXPECT_EQ(text.rfind("IO error: ", 0), 0u) << cert << ": " << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << cert << ": " << text;
  }
}

// A service that ends the connection right after its close frame: the next writes meet
// the ended connection, after which the WebSocket stream reads no more. The close frame
// that arrived before the end is still what the read reports.
TEST_F(RelayConnectTls, ACloseFrameBeforeTheEndIsHeardAfterAFailedWrite) {
  ASSERT_TRUE(tls::add_trusted_ca_pem(certs.ca_pem));
  // All four combinations of plain or TLS transport with an orderly end or a reset after the close
  // frame.
  for (const bool secure : {false, true}) {
    for (const char* then : {"end", "reset"}) {
      SCOPED_TRACE(std::string(secure ? "wss" : "ws") + ", then " + then);
      std::optional<test::FakeRelay::Tls> tls;
      if (secure) tls = test::FakeRelay::Tls{certs.server_cert, certs.server_key};
      test::FakeRelay relay(tls);
      auto r = connect(rt, relay_url(relay.server(secure ? "localhost" : "127.0.0.1", secure)));
      ASSERT_TRUE(r) << failure(r);
      auto conn = r.value();
      ASSERT_TRUE(relay.wait_count("open", 1));
      // Tells the relay to send close 4001 and then end or reset. The "done" event confirms it
      // acted before any writing starts.
      relay.command({{"cmd", "close"}, {"code", 4001}, {"then", then}});
      ASSERT_TRUE(relay.wait_for([](const Json& e) { return e["ev"] == "done" && e["cmd"] == "close"; }));
      bool failed = false;
      // Up to 200 writes, 5 ms apart, until one throws. The first writes can succeed before the
      // ended connection is noticed.
      for (int i = 0; i < 200 && !failed; ++i) {
        try {
          test::run_on(rt, conn->write_text("{\"t\":\"late\"}"));
          std::this_thread::sleep_for(5ms);
        } catch (const boost::system::system_error&) {
          failed = true;
        }
      }
      ASSERT_TRUE(failed) << "a write met the ended connection";
      // Even after the failed write, the read must report the close frame that came before the
      // end.
      RelayFrame f = test::run_on(rt, conn->read());
      EXPECT_EQ(f.kind, RelayFrame::Kind::Close) << f.text;
      EXPECT_EQ(f.close_code, 4001);
      // value_or keeps the check from touching an empty optional.
      EXPECT_EQ(conn->close_received().value_or(CloseStatus{}).code, 4001);
    }
  }
}

TEST(RelayTls, BuiltInRootsAndServerNames) {
  // More than a hundred built-in roots are expected.
  EXPECT_GT(tls::builtin_roots_count(), 100u);
  EXPECT_FALSE(tls::add_trusted_ca_pem("not a certificate"));
  // Accepted names include IP literals, a trailing dot and an underscore in a label. Rejected ones
  // are the empty name, a hyphen at either end of a label, an empty label, a space and other
  // punctuation.
  for (const char* ok : {"localhost", "relay.marrowick.example", "127.0.0.1", "::1", "a-b.c_d.example."})
    EXPECT_TRUE(tls::is_valid_server_name(ok)) << ok;
  for (const char* bad : {"", "-bad.example", "bad-.example", "a..b", "a b", "x!y"})
    EXPECT_FALSE(tls::is_valid_server_name(bad)) << bad;
}

}  // namespace
}  // namespace mc::relay
