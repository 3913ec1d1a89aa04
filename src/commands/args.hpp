// Taking a page call's arguments apart.
//
// Every command takes its arguments through this layer before it does anything else;
// the first failing argument rejects the call and the command does not run. The rules:
//   - required text: the key must be present and hold a JSON string;
//   - optional text: absent or null gives none, a string gives that text;
//   - optional JSON value: absent or null gives none, anything else is taken as it is;
//   - required JSON value: the key must be present; any value, null included, counts;
//   - switches: an object with the booleans "see", "help" and "record" (other keys
//     ignored) or an array of exactly three booleans in that order;
//   - keys that no parameter names are ignored; texts are taken exactly as sent;
//   - a key given twice, anywhere in the call, never gets this far: the bridge reads
//     page messages strictly and refuses such a call itself.
//
// Rejection texts (the only place they are worded):
//
//   missing key:       command `<command>` is missing the required key `<key>`
//   invalid argument:  invalid argument `<key>` for command `<command>`: <complaint>
//
// where <complaint> is what the reader found wrong with the value, one of
//   expected a string, found <type>
//   expected a string or null, found <type>
//   expected an object with the booleans see, help and record, or an array of three
//   booleans; <detail>
// and <type> is the JSON type of the value sent: null, boolean, number, string, array
// or object. <detail> names what is wrong: `key "record" is missing`, `key "see" is not
// a boolean, found number`, `found an array of 2 elements`, `element 1 is not a
// boolean, found null`, or `found number` for any other value.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/types.hpp"

namespace mc::commands {

// Thrown by CallArgs; what() is the rejection text.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view complaint);

// The arguments of one call. `args` that is not an object holds no keys.
class CallArgs {
 public:
  CallArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::string required_text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<Json> optional_json(std::string_view key) const;
  Json required_json(std::string_view key) const;
  Switches switches(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key, std::string_view complaint) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace mc::commands
