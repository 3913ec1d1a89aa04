// The service requests that store nothing: sharing a login, the chat and tasks proxy,
// pairing answers that fail, the client's transport, TLS and time limits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "screen/encode.hpp"
#include "commands/http_client.hpp"
#include "fixture.hpp"
#include "relay/tls.hpp"
#include "support/async.hpp"

namespace mc::test {
namespace {

// A recognisable token, so the tests can look for it in request headers and in captured output.
constexpr const char* TOKEN = "tok-3f9a-SECRET";

// State of a computer paired with the given server; passing std::nullopt as the token gives the
// unpaired state, which the commands answer with "Not connected" before sending anything.
state::Inner paired(const std::string& server, std::optional<std::string> token = TOKEN) {
  state::Inner in;
  in.config.server = server;
  in.config.token = std::move(token);
  in.config.org = "Acme";
  return in;
}

// Prefix of the rejection when a body that should be JSON does not parse; tests match only the
// prefix, because the parser's own message follows it.
const std::string DECODING = "Invalid response from the service: ";

// Fixture for commands that must not save anything: TearDown fails the test if a settings file
// exists afterwards.
class ServiceRequests : public ::testing::Test {
 protected:
  SettingsFolder settings;  // nothing here may write it
  FakeService service;

  void TearDown() override { EXPECT_FALSE(settings.read().has_value()); }
};

// ---- share_login ----

TEST_F(ServiceRequests, ShareLoginSendsTheItemWithTheDeviceToken) {
  CommandFixture f(paired(service.url()));
  // The answer's body is not read on success.
  service.respond("/api/device/vault", 201, "<not json>");
  Json item = Json::parse(
      R"({"url":"https://mail.example","label":"Mail","username":"ann","password":"hunter2!","notes":"","agents":true})");
  // Only item is forwarded; "other" is dropped, and the body lists the item's keys in sorted
  // order.
  CallResult r = f.call("share_login", Json{{"item", item}, {"other", 1}});
  ASSERT_TRUE(r.resolved) << r;
  // A successful share resolves to null whatever the answer contains.
  EXPECT_EQ(r.value, Json(nullptr));

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/device/vault");
  EXPECT_EQ(header(reqs[0], "Authorization"), std::string("Device ") + TOKEN);
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[0]["body"],
            R"({"agents":true,"label":"Mail","notes":"","password":"hunter2!","url":"https://mail.example","username":"ann"})");
  EXPECT_TRUE(f.published().empty());
}

// share_login takes a string "error" from an object body as its text, even when it is empty; any
// other body, a non-string error or a non-object falls back to "Couldn't share it", so even
// unparsable HTML gives no decoding text.
TEST_F(ServiceRequests, ShareLoginFailures) {
  const struct {
    int status;
    const char* body;
    const char* error;
  } cases[] = {
      {502, "<html><body>Bad gateway</body></html>", "Couldn't share it"},
      {400, R"({"error":"The vault is full"})", "The vault is full"},
      {400, R"({"error":""})", ""},
      {403, R"({"error":5})", "Couldn't share it"},
      {500, R"(["error"])", "Couldn't share it"},
      {500, "", "Couldn't share it"},
      {302, R"({"error":"Moved"})", "Moved"},
  };
  CommandFixture f(paired(service.url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every answer carries a Location header, so the 302 case shows that a redirect is turned into
    // a rejection with its error text rather than followed.
    service.respond("/api/device/vault", c.status, c.body,
                    Json{{"headers", {{"Location", service.url() + "/elsewhere"}}}});
    CallResult r = f.call("share_login", Json{{"item", {{"password", "pw"}}}});
    ASSERT_TRUE(r.settled);
    EXPECT_FALSE(r.resolved) << r;
    EXPECT_EQ(r.error, c.error);
  }
  // One request per call: a redirect is not followed.
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

// ---- chat_api ----

TEST_F(ServiceRequests, ChatApiMethodFollowsTheBody) {
  CommandFixture f(paired(service.url()));
  service.respond("/api/device/chat", 200, R"({"threads":[{"id":"t1","title":"Hi"}],"z":1,"a":null})");
  service.respond("/api/device/tasks/42/start", 200, R"({})");

  // A null body means a GET with no body and no Content-Type; any other body, even an empty
  // object, means a POST with JSON.
  CallResult list = f.call("chat_api", Json{{"path", "/api/device/chat"}, {"body", nullptr}});
  ASSERT_TRUE(list.resolved) << list;
  // The keys come back reordered, so the answer is parsed and compared as JSON rather than passed
  // through as text.
  EXPECT_EQ(list.value, Json::parse(R"({"a":null,"threads":[{"id":"t1","title":"Hi"}],"z":1})"));

  CallResult start = f.call("chat_api", Json{{"path", "/api/device/tasks/42/start"}, {"body", Json::object()}});
  ASSERT_TRUE(start.resolved) << start;

  CallResult post = f.call("chat_api", Json{{"path", "/api/device/chat"},
                                             {"body", {{"title", "New"}, {"body", "hello"}}}});
  ASSERT_TRUE(post.resolved) << post;

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(header(reqs[0], "Content-Type"), std::nullopt);
  EXPECT_EQ(header(reqs[0], "Authorization"), std::string("Device ") + TOKEN);
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["path"], "/api/device/tasks/42/start");
  EXPECT_EQ(reqs[1]["body"], "{}");
  EXPECT_EQ(header(reqs[1], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[2]["body"], R"({"body":"hello","title":"New"})");
}

// Surrounding whitespace is allowed, and any JSON value, arrays included, resolves on 200. A body
// that does not parse rejects with the decoding text whatever the status. A parsed non-2xx answer
// uses a string "error", even an empty one, and otherwise "Something went wrong".
TEST_F(ServiceRequests, ChatApiAnswers) {
  const struct {
    int status;
    const char* body;
    bool resolves;
    const char* expected;  // the result (JSON) or the exact rejection text
  } cases[] = {
      {200, R"( {"thread":"t9"} )", true, R"({"thread":"t9"})"},
      {200, "[1,2]", true, "[1,2]"},
      {200, "", false, nullptr},  // decoding text, not "Something went wrong"
      {200, "<html></html>", false, nullptr},
      {404, "<html>Not found</html>", false, nullptr},
      {500, R"({})", false, "Something went wrong"},
      {500, "null", false, "Something went wrong"},
      {400, R"({"error":""})", false, ""},
      {409, R"({"error":"Task already started"})", false, "Task already started"},
      {301, R"({"error":false})", false, "Something went wrong"},
  };
  CommandFixture f(paired(service.url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service.respond("/api/device/chat/t9", c.status, c.body);
    // No body key is given, so each of these requests is a GET.
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat/t9"}});
    ASSERT_TRUE(r.settled);
    EXPECT_EQ(r.resolved, c.resolves) << r;
    if (c.resolves) {
      EXPECT_EQ(r.value, Json::parse(c.expected));
    } else if (c.expected) {
      EXPECT_EQ(r.error, c.expected);
    } else {
      EXPECT_TRUE(r.error.starts_with(DECODING)) << r.error;
    }
  }
}

// Paths are checked before the token, so an unpaired computer still gets "bad path" for each
// listed path: trailing slashes, queries, dots, non-ASCII bytes, extra segments, other letter case
// and other endpoints.
TEST_F(ServiceRequests, ChatApiRefusesPathsBeforeLookingAtTheToken) {
  CommandFixture f(paired(service.url(), std::nullopt));  // not paired
  for (const char* path :
       {"/api/device/chat/", "/api/device/chat/abc/", "/api/device/chat?after=1",
        "/api/device/tasks/42", "/api/device/tasks//start", "/api/device/chat/a.b",
        "/api/device/chat/caf\xc3\xa9", "/api/device/chat/abc/rename/x", "/API/device/chat",
        "/api/device/vault", "/api/pair"}) {
    CallResult r = f.call("chat_api", Json{{"path", path}, {"body", {{"x", 1}}}});
    EXPECT_EQ(r.error, "bad path") << path << ": " << r;
  }
  // An allowed path gets as far as the token.
  CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat/a-B_9/rename"}});
  EXPECT_EQ(r.error, "Not connected") << r;
  // None of the refused or unpaired calls reached the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceRequests, NotPairedSendsNothing) {
  CommandFixture f(paired(service.url(), std::nullopt));
  // Both commands check the token before anything is sent, even when the item is null.
  EXPECT_EQ(f.call("share_login", Json{{"item", nullptr}}).error, "Not connected");
  EXPECT_EQ(f.call("chat_api", Json{{"path", "/api/device/tasks"}}).error, "Not connected");
  EXPECT_TRUE(service.requests().empty());
}

// ---- pairing answers that store nothing ----

TEST_F(ServiceRequests, PairingFailuresStoreNothing) {
  // For pair, an unparsable body at any status, including an empty 200, gives the decoding text,
  // unlike share_login; a string "error" is passed on as it is, and anything else becomes "Pairing
  // failed".
  const struct {
    int status;
    const char* body;
    const char* error;  // nullptr: the client's decoding text
  } cases[] = {
      {502, "<html><body>Bad gateway</body></html>", nullptr},
      {200, "", nullptr},
      {400, R"({"error":""})", ""},
      {400, R"({"error":"That code has expired"})", "That code has expired"},
      {404, R"({"message":"no"})", "Pairing failed"},
      {500, R"("error")", "Pairing failed"},
      {307, R"({})", "Pairing failed"},
  };
  state::Inner in = paired(service.url(), "old-token");
  CommandFixture f(in);
  WakeProbe wake(f.rt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service.respond("/api/pair", c.status, c.body);
    CallResult r = f.call("pair", Json{{"code", "ABC-123"}});
    ASSERT_TRUE(r.settled);
    EXPECT_FALSE(r.resolved) << r;
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_TRUE(r.error.starts_with(DECODING)) << r.error;
    }
  }
  // After every failure the config equals the starting one, so the old token survives; nothing is
  // published and the waiter stays asleep.
  EXPECT_EQ(f.inner().config, in.config);
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(wake.still_waiting());
}

TEST_F(ServiceRequests, PairingRequestCarriesNoAuthorization) {
  CommandFixture f(paired(service.url() + "/base/"));  // a trailing slash doubles up
  // Both possible paths are answered, so whichever one is requested shows how the base path and
  // "/api/pair" are joined; only "/base//api/pair" arrives.
  service.respond("//api/pair", 403, R"({"error":"no"})");
  service.respond("/base//api/pair", 403, R"({"error":"no"})");
  ASSERT_EQ(f.call("pair", Json{{"code", "x"}}).error, "no");
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/base//api/pair");
  EXPECT_EQ(header(reqs[0], "Authorization"), std::nullopt);
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
}

// ---- transport ----

TEST_F(ServiceRequests, ClientErrorsBeforeAndDuringTheRequest) {
  // A token with a line break never goes out.
  {
    // A CR LF inside the token fails header validation in the client, for each command that sends
    // Authorization, so no request goes out.
    CommandFixture f(paired(service.url(), "tok\r\nX-Injected: 1"));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat"}});
    EXPECT_EQ(r.error,
              "Invalid request: the Authorization header value is not a valid header value");
    EXPECT_EQ(f.call("share_login", Json{{"item", 1}}).error, r.error);
    EXPECT_TRUE(service.requests().empty());
  }
  // An empty server address (MARROWICK_SERVER set to nothing) cannot be reached.
  {
    // The address check rejects an empty server for pair as well, which sends no token.
    CommandFixture f(paired(""));
    EXPECT_EQ(f.call("pair", Json{{"code", "x"}}).error,
              "Invalid request: the service address is not an http or https URL");
  }
  // Nobody listens on the port.
  {
    // Binding port 0 gets a free port from the kernel; closing the acceptor again leaves nothing
    // listening, so the connection is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    int port = probe.local_endpoint().port();
    probe.close();
    CommandFixture f(paired("http://127.0.0.1:" + std::to_string(port)));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/tasks"}});
    EXPECT_EQ(r.error, "Request to the service failed: Connection refused") << r;
  }
  // The service drops the connection without an answer.
  {
    // "close" makes the fake drop the connection instead of sending the prepared answer.
    service.respond("/api/device/tasks", 200, "{}", Json{{"close", true}});
    CommandFixture f(paired(service.url()));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/tasks"}});
    EXPECT_TRUE(r.error.starts_with("Request to the service failed: ")) << r;
  }
}

// ---- time limits ----

// The client's limits shortened: silence of 800 ms in place of 60 s.
const commands::HttpLimits SHORT{std::chrono::milliseconds(1500), std::chrono::milliseconds(800)};
// HttpLimits holds the connect limit, which includes the TLS handshake, and then the silence
// limit; the error names whichever ran out, here SHORT's 800 ms.
const std::string SILENCE = "Request to the service failed: no answer within 800 milliseconds";
// The same silence, with room for a TLS handshake with the fake service on a slow,
// loaded machine (sanitizer builds); only the never-handshaking case needs SHORT's.
const commands::HttpLimits SHORT_SILENCE{std::chrono::seconds(15), std::chrono::milliseconds(800)};

// Lowercase hex of the SHA-256, high nibble first, two digits per byte and 64 in all, in the form
// the fake reports as body_sha256.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A chat message as the main page posts it, carrying a file of `size` bytes.
std::string message_with_file(std::size_t size) {
  // A xorshift generator from a fixed seed fills the file, so the bytes and their hash are the
  // same on every run; each byte is the low 8 bits of the state.
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // Base64 makes the file about four thirds its size inside the JSON message.
  Json file{{"name", "scan.pdf"}, {"mime", "application/pdf"}, {"b64", screen::base64(bytes)}};
  return to_text(Json{{"thread", "t1"}, {"body", "the scan"}, {"file", file}});
}

// The largest attachment the page lets through.
const std::string& largest_message() {
  // 26'214'400 bytes is 25 MiB, about 35 MB once base64-encoded; the static builds it once and all
  // cases share it.
  static const std::string text = message_with_file(26'214'400);
  return text;
}

struct Timed {
  commands::HttpOutcome outcome;
  double seconds;
};

// Sends one request on a fresh one-thread runtime and measures the wall time; run_on's 60 s cap is
// far above every case, so the client's own limits decide the outcome.
Timed timed_request(commands::HttpRequest req, const commands::HttpLimits& limits) {
  Runtime rt(1);
  auto start = std::chrono::steady_clock::now();
  auto outcome = run_on(rt, commands::send_request(std::move(req), limits), std::chrono::seconds(60));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {std::move(outcome), took.count()};
}

// Mirrors chat_api: without a body the request is a GET, with one it is a POST carrying the text
// as JSON.
commands::HttpRequest chat_request(const std::string& server, const std::string* body) {
  commands::HttpRequest req;
  req.url = server + "/api/device/chat";
  req.authorization = std::string("Device ") + TOKEN;
  if (body) {
    req.method = "POST";
    req.json_body = *body;
  }
  return req;
}

// Only silence ends a request: a slow link that keeps moving is waited for however long
// the whole takes, a service that stops sending or reading half-way is given up on.
TEST(HttpClientLimits, SlowRequestsFinishStalledOnesFailAfterTheSilence) {
  // About 1 MB: 1024 strings of 1000 characters each.
  const std::string answer_1mb = to_text(Json{{"messages", std::vector<std::string>(1024, std::string(1000, 'm'))}});
  // Case arithmetic: the upload is about 35 MB / 256 KiB ≈ 134 steps × 20 ms ≈ 2.7 s, and the
  // answer is about 1 MB / 32 KiB ≈ 32 chunks × 60 ms ≈ 1.9 s, both longer than the 800 ms silence
  // yet never silent that long; the stalling cases take at least the 800 ms silence.
  const struct {
    const char* what;
    bool upload;         // the largest message, else a GET
    Json link;           // how the fake reads and answers
    const std::string* answer;
    bool succeeds;
    double at_least;     // seconds the request takes
  } cases[] = {
      // ~35 MB in 256 KiB steps every 20 ms: seconds in all, never long without a byte.
      {"upload at a trickle", true, Json{{"read", {{"chunk", 262144}, {"pause", 0.02}}}}, nullptr, true, 2.5},
      {"answer at a trickle", false, Json{{"write", {{"chunk", 32768}, {"pause", 0.06}}}}, &answer_1mb, true,
       1.8},
      {"service stops reading", true, Json{{"read", {{"stall_after", 1 << 20}}}}, nullptr, false, 0.8},
      {"service stops answering", false, Json{{"write", {{"stall_after", 1000}}}}, &answer_1mb, false, 0.8},
  };
  FakeService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recorded requests are cleared so each case counts only its own.
    service.clear();
    const std::string answer = c.answer ? *c.answer : std::string(R"({"thread":"t1"})");
    service.respond("/api/device/chat", 200, answer, c.link);

    // All cases use SHORT, so a successful case proves that a total time well past both limits is
    // allowed while bytes keep flowing.
    Timed t = timed_request(chat_request(service.url(), c.upload ? &largest_message() : nullptr), SHORT);
    EXPECT_GE(t.seconds, c.at_least);
    auto reqs = service.requests();
    if (c.succeeds) {
      ASSERT_TRUE(t.outcome) << t.outcome.error().message;
      const auto& response = *t.outcome;
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(response.body, answer);
      ASSERT_EQ(reqs.size(), 1u);
      if (c.upload) {
        // Delivered whole and unchanged.
        EXPECT_EQ(reqs[0]["body_length"], largest_message().size());
        EXPECT_EQ(reqs[0]["body_sha256"], sha256_hex(largest_message()));
      }
    } else {
      ASSERT_FALSE(t.outcome);
      EXPECT_EQ(t.outcome.error().message, SILENCE);
      // Given up on after the silence, not when the fake lets go (10 s).
      EXPECT_LT(t.seconds, 4.0);
    }
  }
}

TEST(HttpClientLimits, ServiceThatNeverAnswersOrNeverHandshakes) {
  // The kernel accepts the connection; nobody ever reads or answers.
  boost::asio::io_context io;
  // The acceptor listens but never accepts, so the kernel completes the TCP connection and then
  // nothing more happens.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());

  // Plain HTTP: connected at once, then silence after the request.
  Timed plain = timed_request(chat_request("http://127.0.0.1:" + port, nullptr), SHORT);
  ASSERT_FALSE(plain.outcome);
  EXPECT_EQ(plain.outcome.error().message, SILENCE);
  // Finishing under 1.5 s shows the 800 ms silence limit applied, not the connect limit.
  EXPECT_LT(plain.seconds, 1.5);

  // HTTPS: the handshake is part of connecting and has the connection's limit.
  Timed tls = timed_request(chat_request("https://127.0.0.1:" + port, nullptr), SHORT);
  ASSERT_FALSE(tls.outcome);
  EXPECT_EQ(tls.outcome.error().message,
            "Request to the service failed: no answer within 1500 milliseconds");
  // At least 1.5 s: the handshake that never completes used up the whole connect limit.
  EXPECT_GE(tls.seconds, 1.5);
}

// ---- TLS ----

class TlsRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new TestCa();
    good = ca->issue("service", "DNS:localhost,IP:127.0.0.1");
    wrong = ca->issue("elsewhere", "DNS:elsewhere.test");
    expired = ca->issue("expired", "DNS:localhost,IP:127.0.0.1", -1);
  }
  static void TearDownTestSuite() {
    delete ca;
    ca = nullptr;
  }
  // CAs added to the trust store stay there until cleared, so clearing after each test keeps the
  // untrusted case in another test meaningful.
  void TearDown() override { relay::tls::clear_added_cas(); }

  static TestCa* ca;
  static std::pair<std::string, std::string> good, wrong, expired;
  SettingsFolder settings;
};
TestCa* TlsRequests::ca = nullptr;
std::pair<std::string, std::string> TlsRequests::good, TlsRequests::wrong, TlsRequests::expired;

TEST_F(TlsRequests, TrustedCaByNameAndByAddress) {
  ASSERT_TRUE(relay::tls::add_trusted_ca_pem(ca->ca_pem()));
  FakeService service(good.first, good.second);
  service.respond("/api/device/chat", 200, R"({"threads":[]})");
  // Both names work because the good certificate lists a DNS entry and an IP entry.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    CommandFixture f(paired(service.url(host)));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat"}});
    ASSERT_TRUE(r.resolved) << host << ": " << r;
    EXPECT_EQ(r.value, Json::parse(R"({"threads":[]})"));
  }
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The Host header carries the name used in the URL together with the port.
  EXPECT_EQ(header(reqs[0], "Host"), "localhost:" + std::to_string(service.port()));
  EXPECT_EQ(header(reqs[1], "Authorization"), std::string("Device ") + TOKEN);
}

TEST_F(TlsRequests, UntrustedMismatchedOrExpiredCertificatesFailBeforeTheRequest) {
  {
    // The CA is trusted only after this block, so this failure comes from the untrusted CA alone.
    FakeService service(good.first, good.second);  // the test CA is not trusted
    CommandFixture f(paired(service.url("localhost")));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat"}});
    EXPECT_TRUE(r.error.starts_with("Request to the service failed: ")) << r;
    EXPECT_NE(r.error.find("certificate verify failed"), std::string::npos) << r;
    // Verification fails during the handshake, so no request reaches the fake in any of these
    // blocks.
    EXPECT_TRUE(service.requests().empty());
  }
  ASSERT_TRUE(relay::tls::add_trusted_ca_pem(ca->ca_pem()));
  {
    FakeService service(wrong.first, wrong.second);  // a certificate for another name
    CommandFixture f(paired(service.url("localhost")));
    CallResult r = f.call("share_login", Json{{"item", {{"password", "pw"}}}});
    EXPECT_NE(r.error.find("certificate verify failed"), std::string::npos) << r;
    EXPECT_TRUE(service.requests().empty());
  }
  {
    FakeService service(expired.first, expired.second);  // right name, trusted CA, out of date
    CommandFixture f(paired(service.url("localhost")));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat"}});
    EXPECT_TRUE(r.error.starts_with("Request to the service failed: ")) << r;
    EXPECT_NE(r.error.find("certificate verify failed"), std::string::npos) << r;
    EXPECT_TRUE(service.requests().empty());
  }
  {
    FakeService plain;  // TLS spoken to a plain HTTP server
    // A fake without a certificate answers the TLS handshake with plain HTTP.
    CommandFixture f(paired("https://127.0.0.1:" + std::to_string(plain.port())));
    CallResult r = f.call("chat_api", Json{{"path", "/api/device/chat"}});
    EXPECT_TRUE(r.error.starts_with("Request to the service failed: ")) << r;
  }
}

TEST_F(TlsRequests, SlowUploadFinishesStalledAnswerFailsOverTls) {
  ASSERT_TRUE(relay::tls::add_trusted_ca_pem(ca->ca_pem()));
  FakeService service(good.first, good.second);
  // A 3 MiB file is about 4 MiB after base64; at 128 KiB per 50 ms, that is about 32 steps,
  // roughly 1.6 s.
  const std::string message = message_with_file(3 << 20);

  service.respond("/api/device/chat", 200, R"({"thread":"t1"})",
                  Json{{"read", {{"chunk", 131072}, {"pause", 0.05}}}});
  // SHORT_SILENCE gives the handshake 15 s, so a slow machine does not fail on connecting, while
  // the silence limit stays at 800 ms.
  Timed slow = timed_request(chat_request(service.url("localhost"), &message), SHORT_SILENCE);
  ASSERT_TRUE(slow.outcome)
      << slow.outcome.error().message;
  EXPECT_GE(slow.seconds, 1.6);
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body_sha256"], sha256_hex(message));

  // 100 000 spaces before the "{}" mean the answer is far from complete when the fake stops
  // writing after 5000 bytes.
  service.respond("/api/device/chat", 200, std::string(100000, ' ') + "{}",
                  Json{{"write", {{"stall_after", 5000}}}});
  Timed stalled = timed_request(chat_request(service.url("localhost"), nullptr), SHORT_SILENCE);
  ASSERT_FALSE(stalled.outcome);
  EXPECT_EQ(stalled.outcome.error().message, SILENCE);
  EXPECT_LT(stalled.seconds, 4.0);
}

// ---- secrets ----

TEST_F(ServiceRequests, NoSecretInAnyOutput) {
  // Both streams are captured around failing and succeeding calls and get_state, to check that
  // neither the token nor the password appears anywhere.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    CommandFixture f(paired(service.url()));
    Json item = Json{{"password", "pw-77-hidden"}, {"username", "ann"}};
    service.respond("/api/device/vault", 500, "<html>oops</html>");
    // The call results are ignored; only what reaches the output matters here.
    f.call("share_login", Json{{"item", item}});
    service.respond("/api/device/vault", 200, "");
    f.call("share_login", Json{{"item", item}});
    service.respond("/api/device/chat", 500, "{}");
    f.call("chat_api", Json{{"path", "/api/device/chat"}});
    // get_state is included so that the state it reports is checked for secrets too.
    f.call("get_state");
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  for (const std::string& secret : {std::string(TOKEN), std::string("pw-77-hidden")}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace mc::test
