// JSON values as the program builds and reads them.
//
// Json is nlohmann::json over std::map, so every object the program builds keeps
// its keys in ascending byte order, nested objects included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mc {

using Json = nlohmann::json;

// Compact text: no white space, keys sorted, integers without fraction, floats with
// one ("2.0"), non-finite floats as null, non-ASCII written as UTF-8, invalid UTF-8
// in texts replaced by U+FFFD. Never throws.
std::string to_text(const Json& value);

// Reader for what the service sends (relay frames, responses): a later duplicate key
// wins, nesting deeper than 128 levels does not parse. Invalid UTF-8 does not parse.
std::optional<Json> parse_relay(std::string_view text);

// Strict reader for the settings file (RFC 8259): no byte-order mark, no comments,
// valid UTF-8 throughout, a key twice in one object fails, only white space after the
// one value.
std::optional<Json> parse_strict(std::string_view text);

// Typed key access: a key that is absent, or whose value has another JSON type than
// the one asked for, counts as absent. `obj` that is not an object has no keys.
const Json* get_any(const Json& obj, std::string_view key);
std::optional<std::string> get_text(const Json& obj, std::string_view key);
const Json* get_object(const Json& obj, std::string_view key);
const Json* get_array(const Json& obj, std::string_view key);
// Integers are numbers written without fraction or exponent (1.0 and 1e3 are not).
std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key);
std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key);
// Any JSON number, as a double.
std::optional<double> get_number(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);

// Same rules applied to a value itself rather than a key of an object.
std::optional<std::int64_t> as_i64(const Json& value);
std::optional<std::uint64_t> as_u64(const Json& value);

// Texts as JSON values.
Json string_value(std::string_view text);
Json optional_string_value(const std::optional<std::string>& text);

}  // namespace mc
