#include "platform/x11/keymap.hpp"

#include <X11/X.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <map>

namespace mc::platform::x11 {

KeySymbol named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::Return: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Space: return XK_space;
    case NamedKey::Up: return XK_Up;
    case NamedKey::Down: return XK_Down;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Prior;
    case NamedKey::PageDown: return XK_Next;
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::Option: return XK_Alt_L;
    case NamedKey::Command: return XK_Super_L;
    case NamedKey::F1: return XK_F1;
    case NamedKey::F2: return XK_F2;
    case NamedKey::F3: return XK_F3;
    case NamedKey::F4: return XK_F4;
    case NamedKey::F5: return XK_F5;
    case NamedKey::F6: return XK_F6;
    case NamedKey::F7: return XK_F7;
    case NamedKey::F8: return XK_F8;
    case NamedKey::F9: return XK_F9;
    case NamedKey::F10: return XK_F10;
    case NamedKey::F11: return XK_F11;
    case NamedKey::F12: return XK_F12;
  }
  return NoSymbol;
}

KeySymbol char_keysym(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return NoSymbol;
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return NoSymbol;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

int KeyTable::max_keycode() const {
  if (per_keycode <= 0) return min_keycode - 1;
  return min_keycode + static_cast<int>(syms.size() / static_cast<std::size_t>(per_keycode)) - 1;
}

KeySymbol KeyTable::at(int keycode, int column) const {
  if (keycode < min_keycode || keycode > max_keycode() || column < 0 || column >= per_keycode) return NoSymbol;
  return syms[static_cast<std::size_t>(keycode - min_keycode) * per_keycode + column];
}

std::optional<KeyStroke> KeyTable::find(KeySymbol sym) const {
  if (sym == NoSymbol) return std::nullopt;
  for (int column = 0; column < 2 && column < per_keycode; ++column)
    for (int k = min_keycode; k <= max_keycode(); ++k)
      if (at(k, column) == sym) return KeyStroke{k, column == 1};
  return std::nullopt;
}

namespace {
bool is_keypad(KeySymbol sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }
}  // namespace

std::optional<KeyStroke> KeyTable::find_char(char32_t c) const {
  KeySymbol sym = char_keysym(c);
  if (sym == NoSymbol) return std::nullopt;
  if (auto hit = find(sym)) return hit;
  for (int column = 0; column < 2 && column < per_keycode; ++column)
    for (int k = min_keycode; k <= max_keycode(); ++k) {
      KeySymbol s = at(k, column);
      if (s != NoSymbol && !is_keypad(s) && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(s)) == c)
        return KeyStroke{k, column == 1};
    }
  return std::nullopt;
}

std::vector<int> KeyTable::spare_keycodes() const {
  std::vector<int> out;
  for (int k = max_keycode(); k >= min_keycode; --k) {
    bool empty = true;
    for (int column = 0; column < per_keycode && empty; ++column) empty = at(k, column) == NoSymbol;
    if (empty) out.push_back(k);
  }
  return out;
}

std::optional<std::vector<TypeBatch>> plan_typing(std::u32string_view text, const KeyTable& table,
                                                  const std::vector<int>& spares) {
  std::vector<TypeBatch> out;
  TypeBatch batch;
  std::map<KeySymbol, int> assigned;  // within the current batch
  // Lookups repeat for every character; the mapping does not change meanwhile.
  std::map<char32_t, std::optional<KeyStroke>> known;
  for (char32_t c : text) {
    KeySymbol sym = char_keysym(c);
    if (sym == NoSymbol) continue;
    auto k = known.find(c);
    if (k == known.end()) k = known.emplace(c, table.find_char(c)).first;
    if (k->second) {
      batch.strokes.push_back(*k->second);
      continue;
    }
    auto a = assigned.find(sym);
    if (a == assigned.end()) {
      if (spares.empty()) return std::nullopt;
      if (assigned.size() == spares.size()) {
        out.push_back(std::move(batch));
        batch = TypeBatch{};
        assigned.clear();
      }
      int code = spares[assigned.size()];
      a = assigned.emplace(sym, code).first;
      batch.remap.emplace_back(code, sym);
    }
    batch.strokes.push_back(KeyStroke{a->second, false});
  }
  if (!batch.strokes.empty() || out.empty()) out.push_back(std::move(batch));
  return out;
}

}  // namespace mc::platform::x11
