/*
 * Turns JSON text into Json values and reads typed fields back out. parse_relay and parse_strict
 * feed nlohmann's SAX parser a reader that wraps its DOM builder; the reader can stop the parse by
 * returning false and record the failure. The caller then checks both the parser's answer and the
 * reader's failed(). The get_* helpers go through get_any, so every typed lookup treats a missing
 * key and a wrong type the same way.
 */
#include "core/json.hpp"

#include <limits>
#include <set>
#include <vector>

#include "core/text.hpp"

namespace mc {

namespace {

// Deeper nesting is refused by every reader: writing such a value out again recurses
// once per level.
constexpr std::size_t MAX_JSON_DEPTH = 128;

// nlohmann's own DOM reader behind the SAX interface; the readers below add their
// checks by hiding the members they need (the parser calls them on the reader's own
// type, so no virtual calls are involved).
class DomForwarder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The false turns off exceptions in the DOM builder. It records errors instead, and failed()
  // reads them back through is_errored.
  explicit DomForwarder(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  // Returning false stops the parse. failed_ also makes failed() report the fault.
  template <class E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_ || dom_.is_errored(); }

 protected:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  bool failed_ = false;
};

// Builds the value like nlohmann's own DOM reader, but gives up on nesting deeper
// than MAX_JSON_DEPTH. Later duplicate keys overwrite earlier ones.
class DepthLimitedReader : public DomForwarder {
 public:
  using DomForwarder::DomForwarder;

  // Depth is checked before the value reaches the DOM builder, so a level that is too deep is
  // never built.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    // An end event only comes after a successful start, because a refused start ends the parse. So
    // depth_ cannot go below zero.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

 private:
  bool enter() {
    // The outermost container is depth 1. The 129th nested '[' or '{' makes depth_ 129, which is
    // over the limit.
    if (++depth_ > MAX_JSON_DEPTH) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::size_t depth_ = 0;
};

// The DOM reader plus a set of the keys seen so far in every open object; nesting is
// limited as in the relay's reader.
class StrictReader : public DomForwarder {
 public:
  using DomForwarder::DomForwarder;

  // Each object gets its own fresh set, so the same key may appear again in a sibling or a nested
  // object.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.back().emplace();
    return dom_.start_object(n);
  }
  bool key(string_t& v) {
    // insert returns false for a key this object has already seen. For {"a":1,"a":2}, the second
    // "a" fails the parse.
    if (!keys_.back()->insert(v).second) {
      failed_ = true;
      return false;
    }
    return dom_.key(v);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    // Arrays also push an entry, left empty, so that end_array's pop_back balances the stack just
    // as end_object's does.
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    keys_.pop_back();
    return dom_.end_array();
  }

 private:
  bool enter() {
    // The size is checked before the push, so 128 open containers are allowed and the 129th is
    // refused. This matches DepthLimitedReader.
    if (keys_.size() >= MAX_JSON_DEPTH) {
      failed_ = true;
      return false;
    }
    keys_.emplace_back();
    return true;
  }
  // One entry per open container, innermost last. It holds a set for an object and is empty for an
  // array.
  std::vector<std::optional<std::set<std::string>>> keys_;
};

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

}  // namespace

std::string to_text(const Json& value) {
  try {
    // An indent of -1 gives compact output. The replace handler writes U+FFFD for invalid UTF-8
    // instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

namespace {
// nlohmann skips a leading byte-order mark by itself; with one, a text is not one
// JSON value.
bool has_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }
}  // namespace

std::optional<Json> parse_relay(std::string_view text) {
  if (has_bom(text)) return std::nullopt;
  Json out;
  DepthLimitedReader reader(out);
  bool ok = false;
  try {
    // The true is strict mode: anything other than white space after the value fails the parse.
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok || reader.failed()) return std::nullopt;
  return out;
}

std::optional<Json> parse_strict(std::string_view text) {
  if (has_bom(text)) return std::nullopt;
  // The whole text is checked up front, not only the strings the parser decodes.
  if (!is_valid_utf8(text)) return std::nullopt;
  Json out;
  StrictReader reader(out);
  bool ok = false;
  try {
    // The final false stops comments from being skipped, so a comment is a parse error.
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true,
                         false);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok || reader.failed()) return std::nullopt;
  return out;
}

const Json* get_any(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  // The pointer points into obj. It stays valid only while obj is alive and unchanged.
  return &*it;
}

std::optional<std::string> get_text(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

const Json* get_object(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* get_array(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  return v && v->is_array() ? v : nullptr;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (!is_integer(value)) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // For example, 9223372036854775808 (2^63) is stored as unsigned and is too large for int64, so
    // the result is nullopt.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (!is_integer(value)) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  auto i = value.get<std::int64_t>();
  // A negative integer such as -1 has no uint64 value, so the result is nullopt.
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<std::uint64_t> get_u64(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  return v ? as_u64(*v) : std::nullopt;
}

std::optional<double> get_number(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Integers above 2^53 may be rounded in the conversion to double.
  return v->get<double>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = get_any(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Json string_value(std::string_view text) { return Json(std::string(text)); }

Json optional_string_value(const std::optional<std::string>& text) {
  // A missing text becomes JSON null, not an empty string.
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace mc
