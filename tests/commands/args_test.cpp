// The pieces of the commands that need neither the runtime nor the state: argument
// rules, the chat_api allow-list, addresses, header values, answers and the pairing
// identity.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/api_path.hpp"
#include "commands/args.hpp"
#include "commands/device.hpp"
#include "commands/http_client.hpp"

namespace mc::commands {
namespace {

// What one argument rule makes of one argument object: the value taken, or the
// rejection text.
struct ArgCase {
  const char* name;
  const char* args;      // the call's argument object
  const char* expected;  // the value taken, as JSON text; nullptr: rejected
  const char* error;     // the rejection text when rejected
};

enum class Rule { RequiredText, OptionalText, OptionalJson, RequiredJson, Switches };

Json take(Rule rule, const CallArgs& a, const char* key) {
  switch (rule) {
    case Rule::RequiredText:
      return a.required_text(key);
    case Rule::OptionalText: {
      auto v = a.optional_text(key);
      return v ? Json(*v) : Json("<none>");
    }
    case Rule::OptionalJson: {
      auto v = a.optional_json(key);
      return v ? *v : Json("<none>");
    }
    case Rule::RequiredJson:
      return a.required_json(key);
    case Rule::Switches: {
      Switches s = a.switches(key);
      return Json::array({s.see, s.help, s.record});
    }
  }
  return nullptr;
}

void check(Rule rule, const char* command, const char* key, const ArgCase& c) {
  SCOPED_TRACE(c.name);
  Json args = Json::parse(c.args);
  CallArgs a(command, args);
  if (c.expected) {
    EXPECT_EQ(take(rule, a, key), Json::parse(c.expected));
  } else {
    try {
      take(rule, a, key);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(CommandArgs, RequiredText) {
  const ArgCase cases[] = {
      {"string", R"({"code":"AB-12"})", R"("AB-12")", nullptr},
      {"taken as sent", R"({"code":"  ab \n"})", R"("  ab \n")", nullptr},
      {"empty", R"({"code":""})", R"("")", nullptr},
      {"extra keys ignored", R"({"code":"x","other":[1],"t":5})", R"("x")", nullptr},
      {"missing", R"({"Code":"x"})", nullptr,
       "command `pair` is missing the required key `code`"},
      {"arguments not an object", R"([])", nullptr,
       "command `pair` is missing the required key `code`"},
      {"null", R"({"code":null})", nullptr,
       "invalid argument `code` for command `pair`: expected a string, found null"},
      {"number", R"({"code":12})", nullptr,
       "invalid argument `code` for command `pair`: expected a string, found number"},
      {"object", R"({"code":{}})", nullptr,
       "invalid argument `code` for command `pair`: expected a string, found object"},
  };
  for (const auto& c : cases) check(Rule::RequiredText, "pair", "code", c);
}

TEST(CommandArgs, OptionalText) {
  const ArgCase cases[] = {
      {"absent", R"({"t":"read"})", R"("<none>")", nullptr},
      {"null", R"({"id":null})", R"("<none>")", nullptr},
      {"string", R"({"id":"i-1"})", R"("i-1")", nullptr},
      {"number", R"({"id":7})", nullptr,
       "invalid argument `id` for command `device_msg`: expected a string or null, found number"},
      {"boolean", R"({"id":false})", nullptr,
       "invalid argument `id` for command `device_msg`: expected a string or null, found boolean"},
  };
  for (const auto& c : cases) check(Rule::OptionalText, "device_msg", "id", c);
}

TEST(CommandArgs, JsonValues) {
  const ArgCase optional[] = {
      {"absent", R"({})", R"("<none>")", nullptr},
      {"null", R"({"body":null})", R"("<none>")", nullptr},
      {"empty object", R"({"body":{}})", R"({})", nullptr},
      {"false", R"({"body":false})", R"(false)", nullptr},
  };
  for (const auto& c : optional) check(Rule::OptionalJson, "chat_api", "body", c);

  const ArgCase required[] = {
      {"object", R"({"item":{"b":1,"a":2}})", R"({"a":2,"b":1})", nullptr},
      {"null counts", R"({"item":null})", R"(null)", nullptr},
      {"missing", R"({"items":{}})", nullptr,
       "command `share_login` is missing the required key `item`"},
  };
  for (const auto& c : required) check(Rule::RequiredJson, "share_login", "item", c);
}

TEST(CommandArgs, Switches) {
  const std::string invalid =
      "invalid argument `switches` for command `set_switches`: expected an object with the "
      "booleans see, help and record, or an array of three booleans; ";
  const std::string lacks_record = invalid + "key \"record\" is missing";
  const std::string two = invalid + "found an array of 2 elements";
  const std::string null_element = invalid + "element 2 is not a boolean, found null";
  const std::string number_see = invalid + "key \"see\" is not a boolean, found number";
  const std::string text = invalid + "found string";
  const ArgCase cases[] = {
      {"object", R"({"switches":{"see":false,"help":true,"record":false}})", "[false,true,false]",
       nullptr},
      {"object with extra key", R"({"switches":{"see":true,"help":false,"record":true,"x":1}})",
       "[true,false,true]", nullptr},
      {"array of three", R"({"switches":[true,false,false]})", "[true,false,false]", nullptr},
      {"object without record", R"({"switches":{"see":true,"help":true}})", nullptr,
       lacks_record.c_str()},
      {"array of two", R"({"switches":[true,false]})", nullptr, two.c_str()},
      {"array with null", R"({"switches":[true,false,null]})", nullptr, null_element.c_str()},
      {"number for see", R"({"switches":{"see":1,"help":true,"record":true}})", nullptr,
       number_see.c_str()},
      {"text", R"({"switches":"on"})", nullptr, text.c_str()},
      {"missing", R"({"switch":[true,true,true]})", nullptr,
       "command `set_switches` is missing the required key `switches`"},
  };
  for (const auto& c : cases) check(Rule::Switches, "set_switches", "switches", c);
}

TEST(ApiPath, AllowList) {
  const struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/api/device/chat", true},
      {"/api/device/tasks", true},
      {"/api/device/chat/Ab9-_x", true},
      {"/api/device/chat/Ab9-_x/rename", true},
      {"/api/device/tasks/42/start", true},
      {"/api/device/chat/", false},
      {"/api/device/chat/abc/", false},
      {"/api/device/chat?after=3", false},
      {"/api/device/chat/abc?x=1", false},
      {"/api/device/tasks/42", false},
      {"/api/device/tasks/42/", false},
      {"/api/device/tasks//start", false},
      {"/api/device/tasks/", false},
      {"/api/device/chat/a.b", false},
      {"/api/device/chat/caf\xc3\xa9", false},
      {"/api/device/chat/abc/rename/x", false},
      {"/api/device/chat/abc/renamed", false},
      {"/api/device/chat/abc/start", false},
      {"/api/device/tasks/42/rename", false},
      {"/API/device/chat", false},
      {"/api/device/chats", false},
      {"api/device/chat", false},
      {"//api/device/chat", false},
      {"/api/device/chat/../../pair", false},
      {"/api/device/vault", false},
      {"/api/pair", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_api_path(c.path), c.allowed) << c.path;
}

TEST(HttpClient, ParsesServiceAddresses) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* target;
    const char* host_header;
  } good[] = {
      {"https://app.example.com/account/api/pair", true, "app.example.com", 443,
       "/account/api/pair", "app.example.com"},
      {"HTTP://LocalHost:8080/api/pair", false, "localhost", 8080, "/api/pair",
       "localhost:8080"},
      {"http://127.0.0.1:80/x", false, "127.0.0.1", 80, "/x", "127.0.0.1"},
      {"https://[::1]:8443/api", true, "::1", 8443, "/api", "[::1]:8443"},
      {"https://example.com//api/pair", true, "example.com", 443, "//api/pair", "example.com"},
      {"https://example.com", true, "example.com", 443, "/", "example.com"},
      {"https://example.com?q=1", true, "example.com", 443, "/?q=1", "example.com"},
      {"https://example.com/a b#frag", true, "example.com", 443, "/a%20b", "example.com"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const ParsedUrl& u = *parsed;
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.host_header, c.host_header);
  }

  const struct {
    const char* url;
    const char* error;
  } bad[] = {
      {"", "Invalid request: the service address is not an http or https URL"},
      {"/api/pair", "Invalid request: the service address is not an http or https URL"},
      {"ftp://example.com/api", "Invalid request: the service address is not an http or https URL"},
      {"https:///api/pair", "Invalid request: the service address is not a valid URL"},
      {"https://user:pw@example.com/api", "Invalid request: the service address is not a valid URL"},
      {"https://example.com:0/api", "Invalid request: the service address is not a valid URL"},
      {"https://example.com:99999/api", "Invalid request: the service address is not a valid URL"},
      {"https://example.com:8x/api", "Invalid request: the service address is not a valid URL"},
      {"https://exa mple.com/api", "Invalid request: the service address is not a valid URL"},
      {"https://[::1/api", "Invalid request: the service address is not a valid URL"},
  };
  for (const auto& c : bad) {
    auto parsed = parse_url(c.url);
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error().message, c.error) << c.url;
  }
}

TEST(HttpClient, HeaderValues) {
  EXPECT_TRUE(is_valid_header_value("Device abc.DEF-123_~+/="));
  EXPECT_TRUE(is_valid_header_value("Device a\tb"));
  EXPECT_TRUE(is_valid_header_value("Device \xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value("Device abc\r\nX-Evil: 1"));
  EXPECT_FALSE(is_valid_header_value("Device abc\n"));
  EXPECT_FALSE(is_valid_header_value(std::string("Device a\0b", 10)));
  EXPECT_FALSE(is_valid_header_value("Device \x7f"));
}

TEST(HttpClient, ReadsJsonBodies) {
  auto value = read_json_body(" \r\n{\"a\":[1,2]}\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(*read_json_body("null"), Json(nullptr));

  for (const char* bad : {"", "  ", "<html>Bad gateway</html>", "{\"a\":1} x", "{\"a\":1,}"}) {
    auto r = read_json_body(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("Invalid response from the service: "))
        << bad;
  }

  EXPECT_EQ(service_error_text(Json::parse(R"({"error":""})")), "");
  EXPECT_EQ(service_error_text(Json::parse(R"({"error":"Code expired"})")), "Code expired");
  EXPECT_EQ(service_error_text(Json::parse(R"({"error":5})")), std::nullopt);
  EXPECT_EQ(service_error_text(Json::parse(R"(["error"])")), std::nullopt);
}

class HostName : public ::testing::Test {
 protected:
  void SetUp() override {
    save("COMPUTERNAME", computername_);
    save("HOSTNAME", hostname_);
    unsetenv("COMPUTERNAME");
    unsetenv("HOSTNAME");
    char tmpl[] = "/tmp/mc-hostname-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    file_ = tmpl;
  }
  void TearDown() override {
    restore("COMPUTERNAME", computername_);
    restore("HOSTNAME", hostname_);
    std::remove(file_.c_str());
  }
  void write_file(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  static void save(const char* var, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(var)) slot = v;
  }
  static void restore(const char* var, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(var, slot->c_str(), 1);
    } else {
      unsetenv(var);
    }
  }

  std::optional<std::string> computername_, hostname_;
  std::string file_;
};

TEST_F(HostName, EnvironmentFirstThenFileThenFallback) {
  write_file("  box-7 \n");
  setenv("COMPUTERNAME", "Desk", 1);
  setenv("HOSTNAME", "other", 1);
  EXPECT_EQ(host_name(file_.c_str()), "Desk");

  setenv("COMPUTERNAME", "", 1);  // set but empty still counts
  EXPECT_EQ(host_name(file_.c_str()), "");
  EXPECT_EQ(device_name(host_name(file_.c_str())), " (linux)");

  setenv("COMPUTERNAME", "\xff\xfe", 1);  // not UTF-8: the next source is asked
  EXPECT_EQ(host_name(file_.c_str()), "other");

  unsetenv("COMPUTERNAME");
  unsetenv("HOSTNAME");
  EXPECT_EQ(host_name(file_.c_str()), "box-7");

  write_file("\xc2\xa0 \t\n");  // nothing but white space
  EXPECT_EQ(host_name(file_.c_str()), "");

  write_file("bad\xff");
  EXPECT_EQ(host_name(file_.c_str()), "Computer");

  EXPECT_EQ(host_name("/nonexistent/hostname"), "Computer");
  EXPECT_EQ(device_name("Computer"), "Computer (linux)");
}

TEST(PairRequest, BodyKeysSortedAndCodeAsTyped) {
  Json body = pair_request_body(" Ab-12 ", "Desk (linux)");
  std::string text = to_text(body);
  EXPECT_TRUE(text.starts_with(
      R"x({"build":"desktop","code":" Ab-12 ","kind":"desktop","name":"Desk (linux)","platform":"linux )x"))
      << text;
  EXPECT_TRUE(body["platform"].get<std::string>().starts_with("linux "));
  EXPECT_GT(body["platform"].get<std::string>().size(), 6u);
}

}  // namespace
}  // namespace mc::commands
