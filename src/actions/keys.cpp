// Key names, chords and typing in pieces.
#include "actions/input.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"

namespace mc::actions {

using platform::NamedKey;

namespace {

// One table row: a lowercase name and the named key it stands for.
struct KeyName {
  const char* name;
  NamedKey key;
};

// Several names map to the same key, such as "cmd", "meta", "super" and "win". Every name is
// lowercase, so it matches parse_key's lowered input.
constexpr KeyName KEY_NAMES[] = {
    {"enter", NamedKey::Return},     {"return", NamedKey::Return},
    {"tab", NamedKey::Tab},          {"escape", NamedKey::Escape},
    {"esc", NamedKey::Escape},       {"backspace", NamedKey::Backspace},
    {"delete", NamedKey::Delete},    {"del", NamedKey::Delete},
    {"space", NamedKey::Space},      {"up", NamedKey::Up},
    {"arrowup", NamedKey::Up},       {"down", NamedKey::Down},
    {"arrowdown", NamedKey::Down},   {"left", NamedKey::Left},
    {"arrowleft", NamedKey::Left},   {"right", NamedKey::Right},
    {"arrowright", NamedKey::Right}, {"home", NamedKey::Home},
    {"end", NamedKey::End},          {"pageup", NamedKey::PageUp},
    {"pagedown", NamedKey::PageDown}, {"ctrl", NamedKey::Control},
    {"control", NamedKey::Control},  {"shift", NamedKey::Shift},
    {"alt", NamedKey::Option},       {"option", NamedKey::Option},
    {"cmd", NamedKey::Command},      {"meta", NamedKey::Command},
    {"super", NamedKey::Command},    {"win", NamedKey::Command},
    {"f1", NamedKey::F1},            {"f2", NamedKey::F2},
    {"f3", NamedKey::F3},            {"f4", NamedKey::F4},
    {"f5", NamedKey::F5},            {"f6", NamedKey::F6},
    {"f7", NamedKey::F7},            {"f8", NamedKey::F8},
    {"f9", NamedKey::F9},            {"f10", NamedKey::F10},
    {"f11", NamedKey::F11},          {"f12", NamedKey::F12},
};

}  // namespace

// Only ASCII A-Z is lowered, so "Enter" finds Return and "A" reaches single_char as "a". The table
// is tried before single_char. An unknown name is reported lowered: "Foo" fails with "Unknown key
// foo".
Result<InputKey> parse_key(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const KeyName& k : KEY_NAMES)
    if (lower == k.name) return InputKey(k.key);
  if (auto c = single_char(lower)) return InputKey(*c);
  return fail("Unknown key " + lower);
}

// Stops at the first name that fails and returns that error, never a partial list.
Result<std::vector<InputKey>> parse_keys(const std::vector<std::string>& names) {
  std::vector<InputKey> keys;
  for (const std::string& name : names) {
    auto key = parse_key(name);
    if (!key) return key.error();
    keys.push_back(*key);
  }
  return keys;
}

// "ctrl + shift+a" gives "ctrl", "shift", "a". "ctrl++" gives "ctrl", "", "" and an empty text
// gives one empty part, so the result is never empty.
std::vector<std::string> split_chord(std::string_view chord) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = chord.find('+', start);
    std::string_view part = chord.substr(start, plus == std::string_view::npos ? chord.npos : plus - start);
    parts.emplace_back(trim_white(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

// Counts characters by UTF-8 lead bytes, meaning any byte not of the form 10xxxxxx. A cut only
// comes before a lead byte, so continuation bytes stay with their character. A size of 0 is
// treated as 1.
std::vector<std::string> type_batches(std::string_view text, std::size_t chars) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t count = 0;
  if (chars == 0) chars = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a '\r' directly followed by '\n' is dropped; a lone '\r' is kept.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // "\r\n": one Return
    bool starts_char = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    // A piece is closed when one more character would exceed the size. With size 2, "abc" gives
    // "ab" and "c".
    if (starts_char && count == chars) {
      out.push_back(std::move(piece));
      piece.clear();
      count = 0;
    }
    if (starts_char) ++count;
    piece.push_back(c);
  }
  // An empty text gives no pieces at all.
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace mc::actions
