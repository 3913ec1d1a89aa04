// Relay messages: the exact text of every client message, the defaults of every
// service message, the relay address rule and the address parser's failure classes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "relay/connect.hpp"
#include "relay/protocol.hpp"


namespace mc::relay {
namespace {

// Each expected text is compared byte for byte, which pins the serializer: keys come out sorted, a
// double keeps its decimal point (2.0), nullopt and nullptr both become null, and a quote inside a
// string is backslash-escaped.
TEST(RelayClientMessages, ExactTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Only help is set. The expected switches text shows see and record as true, which a default
  // Switches must therefore supply.
  Switches sw;
  sw.help = false;
  // The fields are the application, the base64 JPEG text and a millisecond timestamp, in the order
  // the expected frame event shows.
  FrameEvent frame{std::string("Files"), "AAEC", 1700000000123ULL};
  FrameEvent no_app{std::nullopt, "", 0};
  // The 4294967295 case checks that the largest 32-bit sequence number is written unchanged. The
  // last case checks that é stays raw UTF-8 while a newline and U+0001 are escaped.
  const std::vector<Case> cases = {
      {"hello", hello_message("tok\"en"),
       R"({"build":"desktop","kind":"desktop","platform":"linux x86_64","t":"hello","token":"tok\"en","version":1})"},
      {"hello with empty token", hello_message(""),
       R"({"build":"desktop","kind":"desktop","platform":"linux x86_64","t":"hello","token":"","version":1})"},
      {"ping", ping_message(), R"({"t":"ping"})"},
      {"result ok", result_ok_message("r1", Json{{"z", 1}, {"a", {{"y", 2.0}, {"b", nullptr}}}}),
       R"({"data":{"a":{"b":null,"y":2.0},"z":1},"id":"r1","ok":true,"t":"result"})"},
      {"result ok with null data", result_ok_message("", nullptr),
       R"({"data":null,"id":"","ok":true,"t":"result"})"},
      {"result error", result_error_message("r2", "No session"),
       R"({"error":"No session","id":"r2","ok":false,"t":"result"})"},
      {"recording", recording_message("s1", 7, frame),
       R"({"events":[{"data":{"app":"Files","jpeg":"AAEC"},"timestamp":1700000000123,"type":"frame"}],"seq":7,"session":"s1","t":"recording"})"},
      {"recording without app", recording_message("s1", 4294967295u, no_app),
       R"({"events":[{"data":{"app":null,"jpeg":""},"timestamp":0,"type":"frame"}],"seq":4294967295,"session":"s1","t":"recording"})"},
      {"usage", usage_message({{"Files", 300}, {"Terminal", 15}}),
       R"({"items":[{"kind":"app","name":"Files","seconds":300},{"kind":"app","name":"Terminal","seconds":15}],"t":"usage"})"},
      {"switches", switches_message(sw),
       R"({"switches":{"help":false,"record":true,"see":true},"t":"switches"})"},
      {"device read", device_message("read", std::string("i1"), std::nullopt),
       R"({"id":"i1","name":null,"t":"read"})"},
      {"device run-automation", device_message("run-automation", std::nullopt, std::string("Daily")),
       R"({"id":null,"name":"Daily","t":"run-automation"})"},
      {"stop", stop_message(std::string("s1")), R"({"session":"s1","t":"stop"})"},
      {"stop without session", stop_message(std::nullopt), R"({"session":null,"t":"stop"})"},
      {"request-done", request_done_message("i9"), R"({"id":"i9","t":"request-done"})"},
      {"non-ASCII written directly, controls escaped", result_error_message("é\n", "\x01"),
       "{\"error\":\"\\u0001\",\"id\":\"\xc3\xa9\\n\",\"ok\":false,\"t\":\"result\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// A parse failure is only a non-fatal expectation and yields null, which read_service_message
// treats like any other unusable message.
Json parse(const char* text) {
  auto v = parse_relay(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

TEST(RelayServiceMessages, DoEndSessionDiscovery) {
  // std::get throws if the message was read as another kind, and the test reports that as a
  // failure.
  auto do_msg = [](const char* text) { return std::get<DoMessage>(read_service_message(parse(text))); };
  EXPECT_EQ(do_msg(R"({"t":"do","id":"a","action":{"type":"wait"}})").id, "a");
  EXPECT_EQ(do_msg(R"({"t":"do","id":"a","action":{"type":"wait"}})").action, Json({{"type", "wait"}}));
  // A non-string id becomes empty, a missing action stays null, and an action of any JSON type is
  // kept unchanged.
  EXPECT_EQ(do_msg(R"({"t":"do","id":5})").id, "");
  EXPECT_EQ(do_msg(R"({"t":"do"})").id, "");
  EXPECT_TRUE(do_msg(R"({"t":"do"})").action.is_null());
  EXPECT_EQ(do_msg(R"({"t":"do","action":[1]})").action, Json::array({1}));

  auto end = [](const char* text) { return std::get<EndMessage>(read_service_message(parse(text))).session; };
  EXPECT_EQ(end(R"({"t":"end","session":"s"})"), "s");
  // A non-string session is treated like a missing one.
  EXPECT_EQ(end(R"({"t":"end","session":3})"), std::nullopt);
  EXPECT_EQ(end(R"({"t":"end"})"), std::nullopt);

  auto session = [](const char* text) {
    return std::get<SessionMessage>(read_service_message(parse(text))).session;
  };
  Session full = session(R"({"t":"session","session":"s","mode":"drive","agent":"A","reason":"R","kind":"request"})");
  EXPECT_EQ(full, (Session{"s", "drive", "A", "R", "request"}));
  // The defaults are mode observe and kind agent, with empty strings elsewhere. Each field of the
  // wrong type falls back to its own default.
  EXPECT_EQ(session(R"({"t":"session"})"), (Session{"", "observe", "", "", "agent"}));
  EXPECT_EQ(session(R"({"t":"session","session":1,"mode":2,"agent":null,"reason":[],"kind":{}})"),
            (Session{"", "observe", "", "", "agent"}));

  auto until = [](const char* text) { return std::get<DiscoveryMessage>(read_service_message(parse(text))).until; };
  // Only JSON integers that fit a signed 64-bit value are accepted, negatives included. 1.5e9 is
  // rejected although it is whole, and 9223372036854775808 is one past the signed 64-bit maximum.
  EXPECT_EQ(until(R"({"t":"discovery","until":1700000000})"), 1700000000);
  EXPECT_EQ(until(R"({"t":"discovery","until":-5})"), -5);
  EXPECT_EQ(until(R"({"t":"discovery","until":1.5e9})"), std::nullopt);
  EXPECT_EQ(until(R"({"t":"discovery","until":"1"})"), std::nullopt);
  EXPECT_EQ(until(R"({"t":"discovery","until":9223372036854775808})"), std::nullopt);
}

TEST(RelayServiceMessages, WelcomeSwitchesAutomations) {
  auto welcome = [](const char* text) { return std::get<WelcomeMessage>(read_service_message(parse(text))); };
  WelcomeMessage w = welcome(
      R"({"t":"welcome","inbox":[{"id":"i"}],"automations":[1,2],"org":"Acme","discovery":12,)"
      R"("switches":{"see":false,"help":true,"record":false}})");
  EXPECT_EQ(w.inbox, std::vector<Json>{Json({{"id", "i"}})});
  EXPECT_EQ(w.automations, (std::vector<Json>{1, 2}));
  EXPECT_EQ(w.org, "Acme");
  EXPECT_EQ(w.discovery, 12);
  ASSERT_TRUE(w.switches);
  // A Switches value lists see, help and record in that order.
  EXPECT_EQ(*w.switches, (Switches{false, true, false}));

  // Every field here has the wrong type: the arrays fall back to empty, the optionals to none, and
  // 1.0 is refused like any float.
  WelcomeMessage empty = welcome(R"({"t":"welcome","inbox":{},"automations":"x","org":1,"discovery":1.0})");
  EXPECT_TRUE(empty.inbox.empty());
  EXPECT_TRUE(empty.automations.empty());
  EXPECT_EQ(empty.org, std::nullopt);
  EXPECT_EQ(empty.discovery, std::nullopt);
  EXPECT_EQ(empty.switches, std::nullopt);

  // An object must carry all three switches. An array is read by position, in the same see, help,
  // record order.
  EXPECT_EQ(welcome(R"({"t":"welcome","switches":{"see":true,"help":true}})").switches, std::nullopt);
  EXPECT_EQ(welcome(R"({"t":"welcome","switches":[false,false,true]})").switches,
            (Switches{false, false, true}));

  auto switches = [](const char* text) {
    return std::get<SwitchesMessage>(read_service_message(parse(text))).switches;
  };
  EXPECT_EQ(switches(R"({"t":"switches","switches":{"see":true,"help":false,"record":true}})"),
            (Switches{true, false, true}));
  // Booleans are required, so 1 does not count as true.
  EXPECT_EQ(switches(R"({"t":"switches","switches":{"see":1,"help":false,"record":true}})"), std::nullopt);
  EXPECT_EQ(switches(R"({"t":"switches"})"), std::nullopt);

  auto automations = [](const char* text) {
    return std::get<AutomationsMessage>(read_service_message(parse(text))).automations;
  };
  EXPECT_EQ(automations(R"({"t":"automations","automations":[{"name":"n"}]})").size(), 1u);
  EXPECT_TRUE(automations(R"({"t":"automations","automations":null})").empty());
}

// A missing or non-string title becomes Marrowick. A usable tour object gives "Marrowick tour,
// step step+1 of of" and wins over kind request, which gives "Marrowick asks". A missing or
// invalid step defaults to 0 and of to 1, so step 2 of 5 reads "step 3 of 5". The largest uint64
// step prints as 18446744073709551616, without wrapping. Only the exact kind notify keeps the main
// window from being raised.
TEST(RelayServiceMessages, InboxNotificationTitles) {
  struct Case {
    const char* text;
    std::string title;
    std::string body;
    bool raises;
  };
  const std::vector<Case> cases = {
      {R"({"title":"Hi","body":"B"})", "Hi", "B", true},
      {R"({})", "Marrowick", "", true},
      {R"({"title":5,"body":false})", "Marrowick", "", true},
      {R"({"title":"Hi","kind":"request"})", "Marrowick asks: Hi", "", true},
      {R"({"title":"Hi","kind":"notify"})", "Hi", "", false},
      {R"({"title":"Hi","kind":"Notify"})", "Hi", "", true},
      {R"({"title":"Hi","kind":"request","tour":{"step":0,"of":3}})", "Marrowick tour, step 1 of 3: Hi", "", true},
      {R"({"title":"Hi","tour":{"step":2,"of":5}})", "Marrowick tour, step 3 of 5: Hi", "", true},
      {R"({"title":"Hi","tour":{}})", "Marrowick tour, step 1 of 1: Hi", "", true},
      {R"({"title":"Hi","tour":{"step":-1,"of":2.0}})", "Marrowick tour, step 1 of 1: Hi", "", true},
      {R"({"title":"Hi","tour":{"step":2.5}})", "Marrowick tour, step 1 of 1: Hi", "", true},
      {R"({"title":"Hi","tour":{"step":18446744073709551615,"of":1}})",
       "Marrowick tour, step 18446744073709551616 of 1: Hi", "", true},
      {R"({"title":"Hi","tour":[0,3],"kind":"request"})", "Marrowick asks: Hi", "", true},
  };
  for (const Case& c : cases) {
    // Each case becomes the notify field of an inbox message with a one-item inbox.
    std::string text = std::string(R"({"t":"inbox","inbox":[1],"notify":)") + c.text + "}";
    auto m = std::get<InboxMessage>(read_service_message(parse(text.c_str())));
    EXPECT_EQ(m.inbox.size(), 1u);
    ASSERT_TRUE(m.notify) << c.text;
    EXPECT_EQ(m.notify->notification_title(), c.title) << c.text;
    EXPECT_EQ(m.notify->body, c.body) << c.text;
    EXPECT_EQ(m.notify->raises_main_window(), c.raises) << c.text;
  }
  // A non-object notify yields no notification, and a missing inbox reads as empty.
  auto no_notify = std::get<InboxMessage>(read_service_message(parse(R"({"t":"inbox","notify":"x"})")));
  EXPECT_FALSE(no_notify.notify);
  EXPECT_TRUE(no_notify.inbox.empty());
}

// Only the exact sender marrowick is shown. A missing or non-string name becomes Marrowick, while
// an empty name stays empty. A missing, empty or non-string body becomes "Sent you a file".
TEST(RelayServiceMessages, ChatNotification) {
  struct Case {
    const char* entry;
    bool shown;
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {R"({"from":"marrowick","name":"Ann","body":"Hello"})", true, "Ann", "Hello"},
      {R"({"from":"marrowick","name":"","body":""})", true, "", "Sent you a file"},
      {R"({"from":"marrowick"})", true, "Marrowick", "Sent you a file"},
      {R"({"from":"marrowick","name":1,"body":2})", true, "Marrowick", "Sent you a file"},
      {R"({"from":"client","name":"Ann","body":"Hello"})", false, "", ""},
      {R"({"from":"Marrowick"})", false, "", ""},
      {R"({"name":"Ann"})", false, "", ""},
  };
  for (const Case& c : cases) {
    auto n = chat_notification(parse(c.entry));
    ASSERT_EQ(n.has_value(), c.shown) << c.entry;
    if (!n) continue;
    EXPECT_EQ(n->title, c.title) << c.entry;
    EXPECT_EQ(n->body, c.body) << c.entry;
  }
  // The chat message is kept only when it is an object; a string leaves it empty.
  auto chat = std::get<ChatNotice>(read_service_message(parse(R"({"t":"chat","message":{"thread":"x"}})")));
  EXPECT_EQ(chat.message, Json({{"thread", "x"}}));
  EXPECT_FALSE(std::get<ChatNotice>(read_service_message(parse(R"({"t":"chat","message":"x"})"))).message);
}

TEST(RelayServiceMessages, ErrorTasksAndIgnored) {
  EXPECT_EQ(std::get<ServerErrorMessage>(read_service_message(parse(R"({"t":"error","message":"x"})"))).message, "x");
  // A missing error message is null, not an empty string.
  EXPECT_TRUE(std::get<ServerErrorMessage>(read_service_message(parse(R"({"t":"error"})"))).message.is_null());
  EXPECT_TRUE(std::holds_alternative<TasksMessage>(read_service_message(parse(R"({"t":"tasks"})"))));
  // Anything other than an object with a known lowercase string t is ignored rather than treated
  // as an error, including bare strings and null.
  for (const char* text : {R"([1,2])", R"({"t":5})", R"({"t":"DO"})", R"({"t":"nope"})", R"({})", R"("do")", "null"}) {
    EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(read_service_message(parse(text)))) << text;
  }
  // A later duplicate key counts.
  EXPECT_TRUE(std::holds_alternative<TasksMessage>(read_service_message(parse(R"({"t":"do","t":"tasks"})"))));
}

TEST(RelayAddress, RelayUrlTable) {
  struct Case {
    const char* server;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"https://h.example:8443/account", "wss://h.example:8443/account/relay"},
      {"http://h.example", "ws://h.example/relay"},
      {"https://h.example/", "wss://h.example//relay"},
      {"HTTPS://h.example", "HTTPS://h.example/relay"},
      {"", "/relay"},
      {"wss://h.example/x?q=1", "wss://h.example/x?q=1/relay"},
      {"ftp://h/http", "ftp://h/ws/relay"},
      {"httphttp://h", "wshttp://h/relay"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_url(c.server), c.url) << c.server;
}

// Only lowercase ws and wss parse. The port defaults to 80 or 443, and the host header shows a
// port only when the URL gives one. User info and the fragment are dropped, the query stays in the
// target, and an empty path becomes /. Failures fall into a URL error class and an HTTP format
// error class, each with fixed messages.
TEST(RelayAddress, ParseTable) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: parses
    const char* host_header;
    const char* target;
    unsigned port;
  };
  const std::vector<Case> cases = {
      {"wss://h.example/account/relay", nullptr, "h.example", "/account/relay", 443},
      {"ws://h.example:8080/relay", nullptr, "h.example:8080", "/relay", 8080},
      {"ws://user:pw@h.example:81/r?x=1#frag", nullptr, "h.example:81", "/r?x=1", 81},
      {"ws://[::1]:9/relay", nullptr, "[::1]:9", "/relay", 9},
      {"ws://h.example", nullptr, "h.example", "/", 80},
      {"HTTPS://h.example/relay", "URL error: URL scheme not supported", "", "", 0},
      {"https://h.example/relay", "URL error: URL scheme not supported", "", "", 0},
      {"ftp://h.example/relay", "URL error: URL scheme not supported", "", "", 0},
      {"/relay", "URL error: No host name in the URL", "", "", 0},
      {"ws://user@/relay", "URL error: URL contains empty host name", "", "", 0},
      {"ws://user@:80/relay", "URL error: URL contains empty host name", "", "", 0},
      {"h.example/relay", "HTTP format error: invalid format", "", "", 0},
      {"localhost:8080/relay", "HTTP format error: invalid format", "", "", 0},
      {"ws://h.example:99999/relay", "HTTP format error: invalid port", "", "", 0},
      {"ws://h.example:x/relay", "HTTP format error: invalid port", "", "", 0},
      {"ws://h ex/relay", "HTTP format error: invalid uri character", "", "", 0},
      {"ws://h\xc3\xa9/relay", "HTTP format error: invalid uri character", "", "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_relay_address(c.url);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.url;
      EXPECT_EQ(parsed.error().message, c.error) << c.url;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // after a failed parse.
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message;
    const RelayAddress& a = parsed.value();
    EXPECT_EQ(a.host_header, c.host_header) << c.url;
    EXPECT_EQ(a.target, c.target) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace mc::relay
