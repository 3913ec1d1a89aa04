/*
 * Checks the JSON writer and the readers and getters built on the same Json value. to_text writes
 * compact text with object keys in byte order at every depth. parse_relay keeps the last of any
 * duplicate keys, while parse_strict refuses them, along with a byte-order mark, trailing text or
 * a form feed. Both readers stop at 128 open containers. The typed getters treat a value of the
 * wrong type the same as a missing key, and the as_ functions apply the same rules to values built
 * in code.
 */
#include "core/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace mc {
namespace {

struct WriteCase {
  const char* name;
  Json value;
  std::string text;
};

TEST(JsonWriter, WritesCompactSortedText) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles always keep a fraction, as in "2.0", matching the readers, which give no integer for
  // 1.0 or 1e3. Integers stay exact up to the full unsigned 64-bit range, and non-finite doubles
  // become null. Only the quote, the backslash and control characters are escaped, leaving '/' as
  // it is.
  const WriteCase cases[] = {
      {"nested keys sorted", Json{{"z", 1}, {"a", Json{{"y", true}, {"b", nullptr}}}},
       R"({"a":{"b":null,"y":true},"z":1})"},
      {"prefix key first", Json{{"token", "x"}, {"t", "hello"}}, R"({"t":"hello","token":"x"})"},
      {"byte order puts upper case first", Json{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}},
       "{\"B\":2,\"b\":1,\"\xc3\xa9\":3}"},
      {"objects in arrays sorted", Json::array({Json{{"k", 1}, {"c", 2}}}), R"([{"c":2,"k":1}])"},
      {"float keeps a fraction", Json(2.0), "2.0"},
      {"float 120", Json(120.0), "120.0"},
      {"float with digits", Json(0.25), "0.25"},
      {"integer", Json(-5), "-5"},
      {"unsigned beyond i64", Json(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {"NaN is null", Json{{"v", nan}}, R"({"v":null})"},
      {"infinity is null", Json::array({inf, -inf}), "[null,null]"},
      {"escapes only what JSON needs", Json("q\"b\\/\b\f\n\r\t\x01\x1f"),
       R"("q\"b\\/\b\f\n\r\t\u0001\u001f")"},
      {"non-ASCII as UTF-8", Json("gr\xc3\xbc\xc3\x9f \xe2\x82\xac"), "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
      {"invalid UTF-8 replaced", Json("a\xff" "b\xc3"), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
      {"invalid UTF-8 in a key replaced", Json{{"k\xfe", 1}}, "{\"k\xef\xbf\xbd\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.value), c.text) << c.name;
}

// Builds depth nested containers around inner. Objects nest through a key "k", so nested(2, '{',
// "1", '}') gives {"k":{"k":1}} and nested(2, '[', "1", ']') gives [[1]].
std::string nested(int depth, char open, const char* inner, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += (open == '{') ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonRelayReader, DepthLimit) {
  // 128 levels pass and 129 fail, for arrays and objects alike.
  EXPECT_TRUE(parse_relay(nested(128, '[', "1", ']')));
  EXPECT_FALSE(parse_relay(nested(129, '[', "1", ']')));
  EXPECT_TRUE(parse_relay(nested(128, '{', "1", '}')));
  EXPECT_FALSE(parse_relay(nested(129, '{', "1", '}')));
  // Depth counts open containers, not how many were seen: siblings do not add up.
  std::string wide = "[" + nested(127, '[', "1", ']') + "," + nested(127, '[', "2", ']') + "]";
  // wide puts an outer array around two 127-deep ones, so its deepest point is 128 even though it
  // holds 255 arrays.
  EXPECT_TRUE(parse_relay(wide));
}

TEST(JsonRelayReader, Rules) {
  // The relay reader accepts duplicate keys, and the later value wins at both levels.
  auto dup = parse_relay(R"({"t":"a","n":{"x":1,"x":2},"t":"b"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["t"], "b");
  EXPECT_EQ((*dup)["n"]["x"], 2);

  EXPECT_FALSE(parse_relay("{\"t\":\"\xff\"}"));         // invalid UTF-8
  EXPECT_FALSE(parse_relay(R"({"t":"\ud800"})"));        // lone surrogate
  EXPECT_FALSE(parse_relay(R"({"t":"a"} x)"));           // trailing text
  EXPECT_FALSE(parse_relay("\xef\xbb\xbf{\"t\":\"a\"}"));  // byte-order mark
  EXPECT_FALSE(parse_relay(""));
  EXPECT_FALSE(parse_relay(R"({"t":"a",})"));
  // White space around the value, newline included, is allowed.
  ASSERT_TRUE(parse_relay(" [1, 2] \n"));
  EXPECT_EQ(*parse_relay(R"("\u00e9")"), "\xc3\xa9");
}

TEST(JsonStrictReader, Rules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The strict reader finds duplicates after unescaping, and only within one object. It counts
  // only space, tab, CR and LF as white space, and must refuse a million-deep input just as it
  // refuses 129.
  const Case cases[] = {
      {"object", R"({"a":1,"b":[true,null]})", true},
      {"white space around", " \t\r\n{\"a\":1} \n\t", true},
      {"array", "[1]", true},
      {"scalar is JSON", "3", true},
      {"duplicate key", R"({"a":1,"a":1})", false},
      {"duplicate key nested", R"({"a":{"b":1,"b":2}})", false},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", true},
      {"same key at two levels", R"({"a":{"a":1}})", true},
      {"duplicate after unescaping", R"({"a":1,"\u0061":2})", false},
      {"byte-order mark", "\xef\xbb\xbf{}", false},
      {"trailing text", "{} x", false},
      {"second value", "{} {}", false},
      {"comment", "{} // c", false},
      {"trailing comma", R"({"a":1,})", false},
      {"form feed is no white space", "\f{}", false},
      {"invalid UTF-8 in a text", "{\"a\":\"\xc3\"}", false},
      {"overlong encoding", "{\"a\":\"\xc0\xaf\"}", false},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
      {"empty", "", false},
      {"nested 128 deep", std::string(128, '[') + std::string(128, ']'), true},
      {"nested 129 deep", std::string(129, '[') + std::string(129, ']'), false},
      {"nested a million deep", std::string(1000000, '[') + std::string(1000000, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.name;
}

TEST(JsonTypedAccess, WrongTypeCountsAsAbsent) {
  auto obj = parse_relay(R"({
    "one": 1, "one_f": 1.0, "exp": 1e3, "neg": -5, "i64max": 9223372036854775807,
    "two63": 9223372036854775808, "u64max": 18446744073709551615, "over": 18446744073709551616,
    "i64min": -9223372036854775808, "below": -9223372036854775809,
    "s": "x", "empty": "", "b": false, "n": null, "o": {}, "a": []
  })");
  ASSERT_TRUE(obj);
  struct Case {
    const char* key;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // Numbers written with a fraction or exponent are never integers. An integer yields i64 when it
  // fits a signed 64-bit value, and u64 when it is non-negative and fits an unsigned one; beyond
  // either range it is absent rather than clamped.
  const Case ints[] = {
      {"one", 1, 1u},
      {"one_f", {}, {}},
      {"exp", {}, {}},
      {"neg", -5, {}},
      {"i64max", 9223372036854775807ll, 9223372036854775807ull},
      {"two63", {}, 9223372036854775808ull},
      {"u64max", {}, 18446744073709551615ull},
      {"over", {}, {}},
      {"i64min", std::numeric_limits<std::int64_t>::min(), {}},
      {"below", {}, {}},
      {"s", {}, {}},
      {"b", {}, {}},
      {"n", {}, {}},
      {"missing", {}, {}},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(get_i64(*obj, c.key), c.i64) << c.key;
    EXPECT_EQ(get_u64(*obj, c.key), c.u64) << c.key;
  }
  // get_text tells an empty string from an absent one, and null counts as absent.
  EXPECT_EQ(get_text(*obj, "s"), "x");
  EXPECT_EQ(get_text(*obj, "empty"), "");
  EXPECT_EQ(get_text(*obj, "one"), std::nullopt);
  EXPECT_EQ(get_text(*obj, "n"), std::nullopt);
  EXPECT_EQ(get_bool(*obj, "b"), false);
  EXPECT_EQ(get_bool(*obj, "one"), std::nullopt);
  // Objects and arrays are not interchangeable: each getter answers only for its own type.
  EXPECT_NE(get_object(*obj, "o"), nullptr);
  EXPECT_EQ(get_object(*obj, "a"), nullptr);
  EXPECT_NE(get_array(*obj, "a"), nullptr);
  EXPECT_EQ(get_array(*obj, "o"), nullptr);
  // get_number takes both integers and floats as double.
  EXPECT_EQ(get_number(*obj, "one_f"), 1.0);
  EXPECT_EQ(get_number(*obj, "neg"), -5.0);
  EXPECT_EQ(get_number(*obj, "s"), std::nullopt);
  // get_any returns the stored value whatever its type, so a null is found, unlike with the typed
  // getters.
  ASSERT_NE(get_any(*obj, "n"), nullptr);
  EXPECT_TRUE(get_any(*obj, "n")->is_null());
  EXPECT_EQ(get_any(*obj, "missing"), nullptr);
  // A value that is not an object has no keys.
  EXPECT_EQ(get_any(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(get_text(Json("s"), "s"), std::nullopt);
  // Values the program builds itself follow the same rules.
  EXPECT_EQ(as_i64(Json(std::uint64_t{7})), 7);
  EXPECT_EQ(as_u64(Json(std::int64_t{-1})), std::nullopt);
  EXPECT_EQ(as_i64(Json(3.0)), std::nullopt);
}

TEST(JsonTextValues, StringAndOptional) {
  // optional_string_value writes null only for nullopt; an empty string stays a quoted empty text.
  EXPECT_EQ(to_text(string_value("a\"b")), R"("a\"b")");
  EXPECT_EQ(to_text(optional_string_value(std::nullopt)), "null");
  EXPECT_EQ(to_text(optional_string_value(std::string())), R"("")");
}

}  // namespace
}  // namespace mc
