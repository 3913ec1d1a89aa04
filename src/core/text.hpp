// Small text rules shared across the rooms: UTF-8 repair, Unicode white space,
// character counts and number conversions with saturation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mc {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// UTF-8 to code points for typing. Each bad sequence becomes one U+FFFD as a whole:
// a cut sequence as far as it went, a surrogate or over-long form all its bytes
// (unlike valid_utf8, which replaces those byte by byte).
std::u32string decode_utf8(std::string_view text);

// The text without Unicode White_Space at either end. Expects valid UTF-8.
std::string_view trim_white(std::string_view text);

// The number of Unicode scalar values. Expects valid UTF-8.
std::size_t count_chars(std::string_view text);
// The first `n` characters (never splits one). Expects valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t n);
// The only character when the text holds exactly one, else nullopt.
std::optional<char32_t> single_char(std::string_view text);

// Full Unicode lower-case mapping, compared with a lower-case ASCII word: true when
// the text lower-cases to exactly `word`.
bool lowercases_to(std::string_view text, std::string_view word);

// Conversions of a double as the window and display rules give them: toward zero,
// NaN gives 0, saturated at the limits.
std::int32_t to_i32(double v);
std::uint32_t to_u32(double v);
// Rounded to the nearest whole number, halves away from zero, then as to_i32.
std::int32_t round_i32(double v);

}  // namespace mc
