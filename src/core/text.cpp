/*
 * Handles UTF-8 text as bytes: decode reads one scalar value with full validity checks, and
 * valid_utf8, trim_white, single_char and lowercases_to build on it, with invalid_len sizing each
 * replaced run. is_valid_utf8 and decode_utf8 carry their own decoding loops with the same limits,
 * while count_chars and first_chars only look at lead bytes. No state is kept between calls. The
 * last three functions convert doubles to 32-bit integers, saturating at the limits.
 */
#include "core/text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace mc {
namespace {

// Decodes one scalar value at text[i]; returns its length, or 0 for an invalid
// sequence (the caller then takes one byte as invalid).
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  std::size_t n = text.size() - i;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // cont checks the bound first, so a sequence cut off by the end of the text fails instead of
  // reading past it.
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // Leads C0 and C1 could only give overlong two-byte forms, so the range starts at C2; for
  // example C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    out = char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t v = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong three-byte forms and UTF-16 surrogate values; for example E0 80 80 decodes
    // to 0 and is refused.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    out = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t v = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                 char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // For example F4 90 80 80 decodes to 0x110000 and is refused as above U+10FFFF; values below
    // 0x10000 are overlong.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    out = v;
    return 4;
  }
  // Stray continuation bytes, C0, C1 and F5 to FF all end here.
  return 0;
}

// Length of the longest start of a valid sequence at text[i] (at least 1): the
// bytes that one U+FFFD replaces.
std::size_t invalid_len(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t n = text.size() - i;
  const unsigned char c = b(0);
  // lo and hi bound the second byte so that an overlong, surrogate or too-large prefix stops after
  // its lead; later bytes only need to be continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A failed two-byte sequence has no valid longer prefix, so its lead alone is replaced.
    return 1;
  }
  // For example ED A0 80: A0 is above hi 9F, so only ED is taken, and A0 and 80 then each become
  // their own U+FFFD.
  if (n < 2 || b(1) < lo || b(1) > hi) return 1;
  std::size_t k = 2;
  while (k < need && k < n && (b(k) & 0xC0) == 0x80) ++k;
  return k;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the character that ends just before `end`.
std::size_t back_len(std::string_view text, std::size_t end) {
  // Expects end > 0; steps back over at most three continuation bytes and never past the start, so
  // the length is 1 to 4.
  std::size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
  return end - k;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t len = decode(text, i, c);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_len(text, i);
      continue;
    }
    // Valid sequences are copied as their original bytes, not re-encoded.
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead needs n bytes after it; end - p <= n means the sequence is cut off.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // n counts continuation bytes here, so n == 2 is a three-byte form; two-byte overlongs were
    // already excluded by the C2 lower bound.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // min is the smallest value each length may encode; anything below it is an overlong form.
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2, cp = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3, cp = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    if (len == 0) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    std::size_t j = 1;
    while (j < len && i + j < n && (static_cast<unsigned char>(s[i + j]) & 0xc0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3f);
      ++j;
    }
    if (j < len) {  // cut short: the next byte starts afresh
      out.push_back(0xfffd);
      // Skips the lead and only the continuation bytes found, so E2 82 41 gives one U+FFFD and
      // then 'A'.
      i += j;
      continue;
    }
    // A complete but overlong, surrogate or too-large sequence becomes one U+FFFD covering all its
    // bytes; E0 80 80 gives cp 0 < 0x800 and advances three bytes.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string_view trim_white(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    std::size_t len = decode(text, start, c);
    // Stops at the first invalid byte too, so invalid text is kept rather than trimmed.
    if (len == 0 || !is_white(c)) break;
    start += len;
  }
  std::size_t end = text.size();
  // end > start keeps the backward scan off what the forward scan removed; an all-white text gives
  // an empty view.
  while (end > start) {
    std::size_t len = back_len(text, end);
    char32_t c;
    // back_len only guesses where the last character starts; unless decoding from there uses
    // exactly that length, trimming stops.
    if (decode(text, end - len, c) != len || !is_white(c)) break;
    end -= len;
  }
  return text.substr(start, end - start);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation byte, i.e. each lead byte.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts before the lead byte of the next character; "héllo" with n = 2 gives "hé", and a text
      // with n or fewer characters comes back whole.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char32_t c;
  std::size_t len = decode(text, 0, c);
  // len != text.size() also rejects any text holding more after its first character.
  if (len == 0 || len != text.size()) return std::nullopt;
  return c;
}

bool lowercases_to(std::string_view text, std::string_view word) {
  // Of all characters, only ASCII capitals and the Kelvin sign (to "k") lower-case
  // to ASCII; every other non-ASCII character stays outside ASCII.
  std::size_t i = 0, w = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t len = decode(text, i, c);
    // Invalid UTF-8 never matches.
    if (len == 0) return false;
    i += len;
    char lower;
    if (c >= 'A' && c <= 'Z') lower = static_cast<char>(c - 'A' + 'a');
    else if (c < 0x80) lower = static_cast<char>(c);
    else if (c == 0x212A) lower = 'k';
    else return false;
    // A text longer than word fails here; a shorter one fails at the final check.
    if (w >= word.size() || word[w] != lower) return false;
    ++w;
  }
  return w == word.size();
}

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  // Compares as double before casting, since casting an out-of-range double to an integer is
  // undefined; 3e9 gives INT32_MAX and -2.7 gives -2.
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32(double v) {
  // Negative values give 0; 4.9e9 saturates to 4294967295.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// For example 2147483647.6 rounds to 2147483648 and saturates to INT32_MAX, while -2.5 gives -3.
std::int32_t round_i32(double v) { return to_i32(std::round(v)); }

}  // namespace mc
