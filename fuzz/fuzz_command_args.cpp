// The argument extraction of the nine page commands, on any JSON the page may send.
// Each command takes exactly the keys it takes in its handler; a rejection must be
// an ArgumentError with one of the two documented texts, never anything else.
#include <string>

#include "commands/args.hpp"
#include "core/json.hpp"
#include "fuzz_common.hpp"

namespace {

using mc::Json;
using mc::commands::ArgumentError;
using mc::commands::CallArgs;

void extract(const char* command, const Json& args) {
  const CallArgs call(command, args);
  const std::string c = command;
  if (c == "set_switches") {
    (void)call.switches("switches");
  } else if (c == "device_msg") {
    (void)call.required_text("t");
    (void)call.optional_text("id");
    (void)call.optional_text("name");
  } else if (c == "pair") {
    (void)call.required_text("code");
  } else if (c == "share_login") {
    (void)call.required_json("item");
  } else if (c == "chat_api") {
    (void)call.required_text("path");
    (void)call.optional_json("body");
  }
  // get_state, unpair, open_account and stop take no arguments.
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bridge hands the commands whatever JSON the page posted.
  Json args = Json::parse(mc::fuzz::bytes(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  static const char* const commands[] = {"get_state", "pair",        "set_switches",
                                         "stop",      "unpair",      "share_login",
                                         "device_msg", "chat_api",   "open_account"};
  for (const char* command : commands) {
    try {
      extract(command, args);
    } catch (const ArgumentError& e) {
      const std::string text = e.what();
      const std::string c = command;
      MC_FUZZ_CHECK(starts_with(text, "command `" + c + "` is missing the required key `") ||
                    starts_with(text, "invalid argument `"));
      MC_FUZZ_CHECK(text.find("for command `" + c + "`") != std::string::npos ||
                    starts_with(text, "command `" + c + "`"));
    }
    // Any other exception escapes and is reported by libFuzzer as a crash.
  }
  return 0;
}
