// Keys and characters as X keysyms, and where they sit in the keyboard mapping.
//
// Pure logic over a copy of the core keyboard mapping, so it can be tested without a
// server. Only the first two columns of the mapping count (group 1, without and with
// Shift); a character that only another group or AltGr reaches is typed through a
// spare keycode like one the layout lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input_device.hpp"

namespace mc::platform::x11 {

using KeySymbol = unsigned long;  // an X KeySym

KeySymbol named_keysym(NamedKey key);

// The keysym that enters the character: Latin-1 and legacy keysyms where X has one,
// else the Unicode keysym (0x1000000 + code point). Line feed and carriage return
// are Return, tab is Tab. 0 for the other control characters, which no key enters.
KeySymbol char_keysym(char32_t c);

// One key press: the keycode and whether Shift must be held for it.
struct KeyStroke {
  int keycode = 0;
  bool shift = false;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// A copy of the core keyboard mapping (XGetKeyboardMapping).
struct KeyTable {
  int min_keycode = 8;
  int per_keycode = 0;
  std::vector<KeySymbol> syms;  // per_keycode entries for each keycode from min_keycode

  int max_keycode() const;
  KeySymbol at(int keycode, int column) const;

  // The first key whose first column (no Shift) holds the keysym, else the first
  // whose second column (Shift) does.
  std::optional<KeyStroke> find(KeySymbol sym) const;
  // A key that enters the character: its keysym, else any keysym of the first two
  // columns that stands for the same character (keypad keys excluded).
  std::optional<KeyStroke> find_char(char32_t c) const;
  // Keycodes without any keysym, highest first (the usual place for scratch keys).
  std::vector<int> spare_keycodes() const;
};

// A run of the text typed with one set of spare keycodes remapped.
struct TypeBatch {
  std::vector<std::pair<int, KeySymbol>> remap;  // spare keycode -> keysym for this run
  std::vector<KeyStroke> strokes;
  friend bool operator==(const TypeBatch&, const TypeBatch&) = default;
};

// Splits a text into batches: every character the mapping lacks gets a spare keycode
// of its own within its batch (each keysym once), so a batch needs one keymap change
// before and one after, however long it is. Characters without a keysym (control
// characters) are left out. nullopt when a character needs a spare keycode and
// there is none.
std::optional<std::vector<TypeBatch>> plan_typing(std::u32string_view text, const KeyTable& table,
                                                  const std::vector<int>& spares);

}  // namespace mc::platform::x11
