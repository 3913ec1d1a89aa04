// X headers first: they declare with Xlib's Status macro, which ours removes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "core/text.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace mc::platform::x11 {
namespace {

// Pause after remapping spare keycodes, so clients have seen the new keymap before
// the first key arrives; and before the old mapping comes back, so they have read
// every key event while the new one still holds. A toolkit looks a key up in the
// server's mapping when it handles the event, which on a busy machine comes well
// after the event was sent: a restore within 50 ms lost characters there.
constexpr auto KEYMAP_SETTLE = std::chrono::milliseconds(30);
constexpr auto KEYMAP_RESTORE_DELAY = std::chrono::milliseconds(200);
// One wheel event of n lines is n button clicks on X. A request for millions of
// lines would hold the server for minutes; this many lines are more than any view
// scrolls at once.
constexpr std::int64_t MAX_WHEEL_CLICKS = 1000;

KeyTable read_key_table(Connection::Session& s) {
  KeyTable t;
  int min = 0, max = 0;
  XDisplayKeycodes(s.dpy(), &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(s.dpy(), static_cast<KeyCode>(min), max - min + 1, &per);
  t.min_keycode = min;
  if (syms) {
    t.per_keycode = per;
    t.syms.assign(syms, syms + static_cast<std::size_t>(max - min + 1) * per);
    XFree(syms);
  }
  return t;
}

void remap_keycode(Connection::Session& s, int keycode, KeySymbol sym) {
  KeySym syms[2] = {static_cast<KeySym>(sym), static_cast<KeySym>(sym)};
  XChangeKeyboardMapping(s.dpy(), keycode, 2, syms, 1);
}

int shift_keycode(const KeyTable& t) {
  if (auto k = t.find(XK_Shift_L); k && !k->shift) return k->keycode;
  if (auto k = t.find(XK_Shift_R); k && !k->shift) return k->keycode;
  return 0;
}

// For the length of one burst of key events: the locked modifiers (Caps Lock,
// NumLock) and the locked layout group are set aside, so that the keys of the first
// group's mapping give exactly the characters asked for, and put back afterwards.
// The requests queue in order with the key events, so the server applies them
// around exactly those events.
class PlainKeyboard {
 public:
  explicit PlainKeyboard(Connection::Session& s) : s_(s) {
    XkbStateRec st{};
    if (XkbGetState(s.dpy(), XkbUseCoreKbd, &st) != Success) return;
    mods_ = st.locked_mods;
    group_ = st.locked_group;
    if (mods_) XkbLockModifiers(s.dpy(), XkbUseCoreKbd, mods_, 0);
    if (group_) XkbLockGroup(s.dpy(), XkbUseCoreKbd, 0);
  }
  ~PlainKeyboard() {
    if (!s_.alive()) return;
    if (mods_) XkbLockModifiers(s_.dpy(), XkbUseCoreKbd, mods_, mods_);
    if (group_) XkbLockGroup(s_.dpy(), XkbUseCoreKbd, group_);
  }
  PlainKeyboard(const PlainKeyboard&) = delete;
  PlainKeyboard& operator=(const PlainKeyboard&) = delete;

 private:
  Connection::Session& s_;
  unsigned mods_ = 0;
  unsigned group_ = 0;
};

class X11Device final : public InputDevice {
 public:
  X11Device(std::shared_ptr<Connection> conn, std::shared_ptr<X11Backend::DisplayHold> hold,
            std::weak_ptr<X11Backend> backend)
      : conn_(std::move(conn)), hold_(std::move(hold)), backend_(std::move(backend)) {}

  ~X11Device() override {
    // Spare keycodes still lent to this device go back to having no keysym.
    if (held_.empty()) return;
    Connection::Session s(*conn_);
    for (const Held& h : held_)
      if (h.spare && s.alive()) {
        remap_keycode(s, h.stroke.keycode, NoSymbol);
        s.conn().lent_keycodes().erase(h.stroke.keycode);
      }
  }

  Status move_pointer(ScreenPoint to) override {
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to move the mouse");
    auto backend = backend_.lock();
    CoordinateFrame f = frame_of(hold_->read(s), backend ? backend->scale(s) : conn_->scale());
    // XTest carries 16-bit coordinates: a point far off the screen would wrap around
    // to an unrelated place, so it stops at the screen's edge.
    int screen = DefaultScreen(s.dpy());
    int x = std::clamp(round_i32(f.to_root_x(to.x)), 0, std::max(DisplayWidth(s.dpy(), screen) - 1, 0));
    int y = std::clamp(round_i32(f.to_root_y(to.y)), 0, std::max(DisplayHeight(s.dpy(), screen) - 1, 0));
    XTestFakeMotionEvent(s.dpy(), -1, x, y, CurrentTime);
    if (s.sync_errors() != 0) return fail("failed creating event to move the mouse");
    return done();
  }

  Status click(MouseButton button) override {
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to enter mouse button");
    unsigned b = button == MouseButton::Right ? Button3 : Button1;
    XTestFakeButtonEvent(s.dpy(), b, True, CurrentTime);
    XTestFakeButtonEvent(s.dpy(), b, False, CurrentTime);
    if (s.sync_errors() != 0) return fail("failed creating event to enter mouse button");
    return done();
  }

  Status key_down(const InputKey& key) override {
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to press the key");
    auto held = stroke_for(s, key, /*borrow=*/true);
    if (!held) return fail("failed creating event to press the key");
    {
      PlainKeyboard plain(s);
      press(s, *held, true);
    }
    if (s.sync_errors() != 0) {
      // Whatever of the press got through goes up again.
      press(s, *held, false);
      s.sync_errors();
      release_spare(s, *held);
      return fail("failed creating event to press the key");
    }
    held_.push_back(*held);
    return done();
  }

  Status key_up(const InputKey& key) override {
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to release the key");
    std::optional<Held> h = take_held(key);
    if (!h) h = stroke_for(s, key, /*borrow=*/false);
    if (!h) return done();  // no key produces it, so none is down
    {
      PlainKeyboard plain(s);
      press(s, *h, false);
    }
    int err = s.sync_errors();
    release_spare(s, *h);
    if (err != 0) return fail("failed creating event to release the key");
    return done();
  }

  Status key_click(const InputKey& key) override {
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to press the key");
    auto h = stroke_for(s, key, /*borrow=*/true);
    if (!h) return fail("failed creating event to press the key");
    std::optional<PlainKeyboard> plain(std::in_place, s);
    press(s, *h, true);
    if (s.sync_errors() != 0) {
      // Whatever of the press got through goes up again.
      press(s, *h, false);
      plain.reset();
      s.sync_errors();
      release_spare(s, *h);
      return fail("failed creating event to press the key");
    }
    press(s, *h, false);
    plain.reset();
    int err = s.sync_errors();
    release_spare(s, *h);
    if (err != 0) return fail("failed creating event to release the key");
    return done();
  }

  // A key without a keysym has no keycode to be pressed on, not even a spare one.
  bool can_press(const InputKey& key) override { return keysym_of(key) != NoSymbol; }

  Status type_text(std::string_view text) override {
    std::u32string chars = decode_utf8(text);
    if (chars.empty()) return done();
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to enter the text");
    KeyTable table = read_key_table(s);
    std::vector<int> spares;
    for (int k : table.spare_keycodes())
      if (!s.conn().lent_keycodes().count(k)) spares.push_back(k);
    auto plan = plan_typing(chars, table, spares);
    if (!plan) return fail("failed creating event to enter the text");
    int shift = shift_keycode(table);
    bool failed = false;
    PlainKeyboard plain(s);
    for (const TypeBatch& batch : *plan) {
      for (const auto& [code, sym] : batch.remap) {
        s.conn().lent_keycodes().insert(code);
        remap_keycode(s, code, sym);
      }
      if (!batch.remap.empty()) {
        s.sync_errors();
        std::this_thread::sleep_for(KEYMAP_SETTLE);
      }
      for (const KeyStroke& k : batch.strokes) {
        bool with_shift = k.shift && shift != 0;
        if (with_shift) XTestFakeKeyEvent(s.dpy(), shift, True, CurrentTime);
        XTestFakeKeyEvent(s.dpy(), k.keycode, True, CurrentTime);
        XTestFakeKeyEvent(s.dpy(), k.keycode, False, CurrentTime);
        if (with_shift) XTestFakeKeyEvent(s.dpy(), shift, False, CurrentTime);
      }
      if (s.sync_errors() != 0) failed = true;
      if (!batch.remap.empty()) {
        std::this_thread::sleep_for(KEYMAP_RESTORE_DELAY);
        for (const auto& [code, sym] : batch.remap) {
          remap_keycode(s, code, NoSymbol);
          s.conn().lent_keycodes().erase(code);
        }
        s.sync_errors();
      }
      if (failed || !s.alive()) return fail("failed creating event to enter the text");
    }
    return done();
  }

  bool other_key_down() override {
    Connection::Session s(*conn_);
    if (!s.alive()) return false;
    char keys[32] = {};
    XQueryKeymap(s.dpy(), keys);
    if (s.sync_errors() != 0) return false;
    auto clear = [&keys](int code) {
      if (code > 0 && code < 256) keys[code / 8] = static_cast<char>(keys[code / 8] & ~(1 << (code % 8)));
    };
    for (const Held& h : held_) {
      clear(h.stroke.keycode);
      clear(h.shift_keycode);
    }
    for (char k : keys)
      if (k) return true;
    return false;
  }

  Status scroll_lines(std::int32_t lines) override {
    Connection::Session s(*conn_);
    if (!s.alive()) return fail("failed creating event to scroll");
    std::int64_t n = std::min<std::int64_t>(std::llabs(static_cast<std::int64_t>(lines)), MAX_WHEEL_CLICKS);
    unsigned button = lines > 0 ? 4 : 5;  // 4 scrolls up, 5 down
    for (std::int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(s.dpy(), button, True, CurrentTime);
      XTestFakeButtonEvent(s.dpy(), button, False, CurrentTime);
    }
    if (s.sync_errors() != 0) return fail("failed creating event to scroll");
    return done();
  }

 private:
  struct Held {
    InputKey key;
    KeyStroke stroke;
    int shift_keycode = 0;  // held with the key when the stroke needs Shift
    bool spare = false;     // the keycode was remapped for this key
  };

  // The keyboard mapping, read once for the device's whole action (a chord of many
  // keys asks the server once). Keycodes lent to other devices count as spare ones
  // that are taken, whatever they produce for the moment.
  KeyTable& table(Connection::Session& s) {
    if (!table_) {
      table_ = read_key_table(s);
      for (int code : s.conn().lent_keycodes()) set_syms(code, NoSymbol);
    }
    return *table_;
  }

  // Keeps the device's copy of the mapping as its own remapping leaves the server's.
  void set_syms(int code, KeySymbol sym) {
    if (!table_ || code < table_->min_keycode || code > table_->max_keycode()) return;
    const auto per = static_cast<std::size_t>(table_->per_keycode);
    const auto first = static_cast<std::size_t>(code - table_->min_keycode) * per;
    for (std::size_t col = 0; col < per; ++col) table_->syms[first + col] = col < 2 ? sym : NoSymbol;
  }

  static KeySymbol keysym_of(const InputKey& key) {
    return std::holds_alternative<NamedKey>(key) ? named_keysym(std::get<NamedKey>(key))
                                                 : char_keysym(std::get<char32_t>(key));
  }

  // Where the key is now; with `borrow`, a key the layout lacks gets a spare keycode.
  std::optional<Held> stroke_for(Connection::Session& s, const InputKey& key, bool borrow) {
    KeySymbol sym = keysym_of(key);
    if (sym == NoSymbol) return std::nullopt;
    const KeyTable& keys = table(s);
    std::optional<KeyStroke> k = std::holds_alternative<NamedKey>(key) ? keys.find(sym)
                                                                       : keys.find_char(std::get<char32_t>(key));
    if (k) return Held{key, *k, k->shift ? shift_keycode(keys) : 0, false};
    if (!borrow) return std::nullopt;
    for (int code : keys.spare_keycodes()) {
      if (s.conn().lent_keycodes().count(code)) continue;
      s.conn().lent_keycodes().insert(code);
      remap_keycode(s, code, sym);
      s.sync_errors();
      set_syms(code, sym);
      std::this_thread::sleep_for(KEYMAP_SETTLE);
      return Held{key, KeyStroke{code, false}, 0, true};
    }
    return std::nullopt;
  }

  // The held entry of `key`, taken out of the list: looked for from both ends, so
  // that keys let go in the order of their presses or in the reverse order cost the
  // same whatever their number.
  std::optional<Held> take_held(const InputKey& key) {
    for (std::size_t front = 0, back = held_.size(); front < back;) {
      if (held_[front].key == key) {
        Held h = held_[front];
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(front));
        return h;
      }
      if (held_[--back].key == key) {
        Held h = held_[back];
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(back));
        return h;
      }
      ++front;
    }
    return std::nullopt;
  }

  void press(Connection::Session& s, const Held& h, bool down) {
    if (down && h.shift_keycode) XTestFakeKeyEvent(s.dpy(), h.shift_keycode, True, CurrentTime);
    XTestFakeKeyEvent(s.dpy(), h.stroke.keycode, down ? True : False, CurrentTime);
    if (!down && h.shift_keycode) XTestFakeKeyEvent(s.dpy(), h.shift_keycode, False, CurrentTime);
  }

  void release_spare(Connection::Session& s, const Held& h) {
    if (!h.spare || !s.alive()) return;
    std::this_thread::sleep_for(KEYMAP_RESTORE_DELAY);
    remap_keycode(s, h.stroke.keycode, NoSymbol);
    s.conn().lent_keycodes().erase(h.stroke.keycode);
    s.sync_errors();
    set_syms(h.stroke.keycode, NoSymbol);
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<X11Backend::DisplayHold> hold_;
  std::weak_ptr<X11Backend> backend_;
  std::deque<Held> held_;
  std::optional<KeyTable> table_;
};


}  // namespace

Result<std::unique_ptr<InputDevice>> X11Backend::create_device() {
  Connection::Session s(*conn_);
  if (!s.alive()) return fail("failed creating event source: no connection to the X server");
  if (!conn_->has_xtest()) return fail("failed creating event source: the X server has no XTEST extension");
  return std::unique_ptr<InputDevice>(std::make_unique<X11Device>(conn_, hold_, weak_from_this()));
}

}  // namespace mc::platform::x11
