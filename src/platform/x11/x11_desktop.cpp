// X headers first: they declare with Xlib's Status macro, which ours removes.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include "platform/x11/x11_desktop.hpp"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/xsettings.hpp"

namespace mc::platform::x11 {
namespace {

// Pause after remapping spare keycodes, so clients have seen the new keymap before
// the first key arrives; and before the old mapping comes back, so they have read
// every key event while the new one still holds.
constexpr auto KEYMAP_SETTLE = std::chrono::milliseconds(30);
constexpr auto KEYMAP_RESTORE_DELAY = std::chrono::milliseconds(50);
// One wheel event of n lines is n button clicks on X. A request for millions of
// lines would hold the server for minutes; this many lines are more than any view
// scrolls at once.
constexpr std::int64_t MAX_WHEEL_CLICKS = 1000;

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> longs;  // format 32 (and 16, widened)
};

std::optional<Property> read_property(Connection::Session& s, Window w, Atom prop,
                                      Atom type = AnyPropertyType) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(s.dpy(), w, prop, 0, 1L << 22, False, type, &actual, &format, &count,
                              &after, &data);
  if (rc != Success || actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  if (data) {
    if (format == 8) {
      p.bytes.assign(data, data + count);
    } else if (format == 16) {
      auto* v = reinterpret_cast<unsigned short*>(data);
      p.longs.assign(v, v + count);
    } else if (format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
      p.longs.assign(v, v + count);
    }
    XFree(data);
  }
  return p;
}

std::optional<Window> window_property(Connection::Session& s, Window w, Atom prop) {
  auto p = read_property(s, w, prop, XA_WINDOW);
  if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
  return static_cast<Window>(p->longs[0]);
}

std::string latin1_to_utf8(const std::vector<unsigned char>& in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

std::optional<std::string> text_property(Connection::Session& s, Window w, Atom prop) {
  auto p = read_property(s, w, prop);
  if (!p || p->format != 8) return std::nullopt;
  while (!p->bytes.empty() && p->bytes.back() == 0) p->bytes.pop_back();
  const auto& atoms = s.conn().atoms();
  if (p->type == atoms.utf8_string) return std::string(p->bytes.begin(), p->bytes.end());
  if (p->type == XA_STRING) return latin1_to_utf8(p->bytes);
  // COMPOUND_TEXT and the like: Xlib converts what the locale allows.
  XTextProperty tp;
  tp.value = p->bytes.data();
  tp.encoding = p->type;
  tp.format = 8;
  tp.nitems = p->bytes.size();
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(s.dpy(), &tp, &list, &n) >= Success && list) {
    std::string out;
    for (int i = 0; i < n; ++i) out += list[i];
    XFreeStringList(list);
    return out;
  }
  return latin1_to_utf8(p->bytes);
}

bool has_atom(const std::optional<Property>& p, Atom a) {
  if (!p || p->format != 32) return false;
  return std::find(p->longs.begin(), p->longs.end(), static_cast<unsigned long>(a)) != p->longs.end();
}

std::optional<std::int64_t> pid_of(Connection::Session& s, Window w) {
  auto p = read_property(s, w, s.conn().atoms().net_wm_pid, XA_CARDINAL);
  if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(p->longs[0]));
}

std::string local_host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The name of a local process, from /proc.
std::optional<std::string> process_name(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> owner_name(Connection::Session& s, Window w, std::optional<std::int64_t> pid) {
  if (auto cls = read_property(s, w, XA_WM_CLASS, XA_STRING); cls && cls->format == 8) {
    // "instance\0class\0"
    const auto& b = cls->bytes;
    auto nul = std::find(b.begin(), b.end(), 0);
    if (nul != b.end()) {
      std::vector<unsigned char> klass(nul + 1, std::find(nul + 1, b.end(), 0));
      if (!klass.empty()) return latin1_to_utf8(klass);
    }
  }
  if (!pid) return std::nullopt;
  // A pid names a process of this machine only.
  if (auto machine = text_property(s, w, s.conn().atoms().wm_client_machine)) {
    if (*machine != local_host_name()) return std::nullopt;
  }
  return process_name(*pid);
}

// The window's outermost frame (its ancestor just below the root), in root pixels.
std::optional<Rect> frame_rect(Connection::Session& s, Window w) {
  Window cur = w;
  for (int guard = 0; guard < 64; ++guard) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(s.dpy(), cur, &root, &parent, &kids, &n)) return std::nullopt;
    if (kids) XFree(kids);
    if (parent == 0 || parent == root) break;
    cur = parent;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(s.dpy(), cur, &a)) return std::nullopt;
  return Rect{static_cast<double>(a.x), static_cast<double>(a.y),
              static_cast<double>(a.width + 2 * a.border_width),
              static_cast<double>(a.height + 2 * a.border_width)};
}

bool window_manager_running(Connection::Session& s) {
  Atom check = s.conn().atoms().net_supporting_wm_check;
  auto w = window_property(s, s.root(), check);
  if (!w || *w == 0) return false;
  auto self = window_property(s, *w, check);
  return self && *self == *w;
}

// Top-level windows from the top of the stack down.
std::vector<Window> stacking_top_first(Connection::Session& s) {
  std::vector<Window> out;
  const auto& atoms = s.conn().atoms();
  if (window_manager_running(s)) {
    auto list = read_property(s, s.root(), atoms.net_client_list_stacking, XA_WINDOW);
    if (!list) list = read_property(s, s.root(), atoms.net_client_list, XA_WINDOW);
    if (list && list->format == 32) {
      for (auto it = list->longs.rbegin(); it != list->longs.rend(); ++it) out.push_back(static_cast<Window>(*it));
      return out;
    }
  }
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(s.dpy(), s.root(), &root, &parent, &kids, &n)) return out;
  for (unsigned i = n; i-- > 0;) {  // XQueryTree lists bottom to top
    XWindowAttributes a;
    if (XGetWindowAttributes(s.dpy(), kids[i], &a) && a.map_state == IsViewable && a.c_class == InputOutput)
      out.push_back(kids[i]);
  }
  if (kids) XFree(kids);
  return out;
}

}  // namespace

struct X11Backend::DisplayHold {
  std::mutex m;
  int holds = 0;
  std::optional<std::vector<Monitor>> kept;

  // The monitors now, or the reading kept while a hold lives. Session held.
  std::vector<Monitor> read(Connection::Session& s) {
    std::lock_guard lock(m);
    if (holds == 0) return s.current_monitors();
    if (!kept) kept = s.current_monitors();
    return *kept;
  }
};

namespace {

std::optional<Monitor> find_monitor(const std::vector<Monitor>& ms, DisplayId id) {
  for (const Monitor& m : ms)
    if (m.id == id) return m;
  return std::nullopt;
}

Frame frame_of(const std::vector<Monitor>& ms, double scale) {
  Frame f;
  f.scale = scale;
  if (auto m = pick_main(ms)) {
    f.origin_x = m->x;
    f.origin_y = m->y;
  }
  return f;
}

// The picture's pixels as one of the byte layouts the caller knows, read in place
// from the image's memory, which `keep` holds; other server formats are converted to
// blue-green-red-unused.
RawImage to_raw(XImage* img, std::shared_ptr<const void> keep) {
  RawImage raw;
  raw.width = static_cast<std::uint32_t>(img->width);
  raw.height = static_cast<std::uint32_t>(img->height);
  const bool lsb = img->byte_order == LSBFirst;
  if (img->bits_per_pixel == 32 && lsb && img->green_mask == 0xff00 &&
      ((img->red_mask == 0xff0000 && img->blue_mask == 0xff) ||
       (img->red_mask == 0xff && img->blue_mask == 0xff0000))) {
    raw.layout = img->red_mask == 0xff0000 ? PixelLayout::Bgrx : PixelLayout::Rgbx;
    raw.stride = static_cast<std::size_t>(img->bytes_per_line);
    raw.lent = std::shared_ptr<const std::uint8_t>(std::move(keep),
                                                   reinterpret_cast<const std::uint8_t*>(img->data));
    raw.lent_size = raw.stride * raw.height;
    return raw;
  }
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  raw.layout = PixelLayout::Bgrx;
  raw.stride = static_cast<std::size_t>(raw.width) * 4;
  raw.data.resize(raw.stride * raw.height);
  for (int y = 0; y < img->height; ++y) {
    std::uint8_t* row = raw.data.data() + raw.stride * static_cast<std::size_t>(y);
    for (int x = 0; x < img->width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      row[x * 4 + 0] = channel(px, img->blue_mask);
      row[x * 4 + 1] = channel(px, img->green_mask);
      row[x * 4 + 2] = channel(px, img->red_mask);
      row[x * 4 + 3] = 255;
    }
  }
  return raw;
}

int clamp_int(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::lround(v));
}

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
    Frame f = frame_of(hold_->read(s), backend ? backend->scale(s) : conn_->scale());
    // XTest carries 16-bit coordinates: a point far off the screen would wrap around
    // to an unrelated place, so it stops at the screen's edge.
    int screen = DefaultScreen(s.dpy());
    int x = std::clamp(clamp_int(f.to_root_x(to.x)), 0, std::max(DisplayWidth(s.dpy(), screen) - 1, 0));
    int y = std::clamp(clamp_int(f.to_root_y(to.y)), 0, std::max(DisplayHeight(s.dpy(), screen) - 1, 0));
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

  // Where the key is now; with `borrow`, a key the layout lacks gets a spare keycode.
  std::optional<Held> stroke_for(Connection::Session& s, const InputKey& key, bool borrow) {
    KeySymbol sym = std::holds_alternative<NamedKey>(key) ? named_keysym(std::get<NamedKey>(key))
                                                          : char_keysym(std::get<char32_t>(key));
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

X11Backend::X11Backend(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), hold_(std::make_shared<DisplayHold>()) {
  Connection::Session s(*conn_);
  if (!s.alive()) return;
  gtk_frame_extents_ = XInternAtom(s.dpy(), "_GTK_FRAME_EXTENTS", False);
}

Result<std::shared_ptr<X11Backend>> X11Backend::connect() {
  auto conn = Connection::open();
  if (!conn) return conn.error();
  return std::shared_ptr<X11Backend>(new X11Backend(std::move(conn.value())));
}

std::vector<Monitor> X11Backend::monitors(Connection::Session& s) { return hold_->read(s); }

std::shared_ptr<void> X11Backend::hold_displays() {
  {
    std::lock_guard lock(hold_->m);
    ++hold_->holds;
  }
  auto hold = hold_;
  return std::shared_ptr<void>(nullptr, [hold](void*) {
    std::lock_guard lock(hold->m);
    if (--hold->holds == 0) hold->kept.reset();
  });
}

std::optional<XSettings> X11Backend::read_settings(Connection::Session& s) {
  const auto& atoms = conn_->atoms();
  Window owner = XGetSelectionOwner(s.dpy(), atoms.xsettings_selection);
  if (owner == None) return std::nullopt;
  // Watched before it is read: a change after the reading is announced.
  conn_->watch_settings_owner(owner);
  auto p = read_property(s, owner, atoms.xsettings_settings, atoms.xsettings_settings);
  if (!p || p->format != 8) return std::nullopt;
  return parse_xsettings(p->bytes);
}

double X11Backend::scale(Connection::Session& s) {
  if (conn_->scale_fixed()) return conn_->scale();
  s.take_events();
  const std::uint64_t changes = conn_->settings_changes();
  if (settings_scale_ && settings_scale_changes_ == changes) return *settings_scale_;
  double out = 1.0;
  if (auto settings = read_settings(s))
    if (auto it = settings->find("Gdk/WindowScalingFactor"); it != settings->end())
      if (auto* f = std::get_if<std::int32_t>(&it->second); f && *f >= 1 && *f <= 16) out = *f;
  // A reading that met an error (the manager went away meanwhile) is not kept.
  if (s.sync_errors() == 0) {
    settings_scale_ = out;
    settings_scale_changes_ = changes;
  } else {
    settings_scale_.reset();
  }
  return out;
}

DoubleClick X11Backend::double_click() {
  Connection::Session s(*conn_);
  if (!s.alive()) return {};
  // Kept from the last reading until the settings manager announces a change.
  s.take_events();
  const std::uint64_t changes = conn_->settings_changes();
  if (double_click_ && double_click_changes_ == changes) return *double_click_;
  DoubleClick out;
  if (auto settings = read_settings(s)) {
    if (auto it = settings->find("Net/DoubleClickTime"); it != settings->end())
      if (auto* ms = std::get_if<std::int32_t>(&it->second); ms && *ms > 0)
        out.interval_ms = std::min(static_cast<std::uint64_t>(*ms), DOUBLE_CLICK_MAX_MS);
    if (auto it = settings->find("Net/DoubleClickDistance"); it != settings->end())
      if (auto* px = std::get_if<std::int32_t>(&it->second); px && *px >= 0) out.distance = *px / scale(s);
  }
  // A reading that met an error (the manager went away meanwhile) is not kept.
  if (s.sync_errors() == 0) {
    double_click_ = out;
    double_click_changes_ = changes;
  } else {
    double_click_.reset();
  }
  return out;
}

Result<std::vector<DisplayId>> X11Backend::active_displays(std::size_t max) {
  Connection::Session s(*conn_);
  if (!s.alive()) return fail("no connection to the X server", 1000);
  std::vector<DisplayId> ids;
  for (const Monitor& m : monitors(s)) {
    if (ids.size() >= max) break;
    ids.push_back(m.id);
  }
  return ids;
}

bool X11Backend::is_main(DisplayId display) {
  Connection::Session s(*conn_);
  auto m = find_monitor(monitors(s), display);
  return m && m->primary;
}

DisplayId X11Backend::main_display_id() {
  Connection::Session s(*conn_);
  auto m = pick_main(monitors(s));
  return m ? m->id : 0;
}

Rect X11Backend::bounds(DisplayId display) {
  Connection::Session s(*conn_);
  auto ms = monitors(s);
  auto m = find_monitor(ms, display);
  if (!m) return {};
  Frame f = frame_of(ms, scale(s));
  return Rect{f.to_points_x(m->x), f.to_points_y(m->y), m->width / f.scale, m->height / f.scale};
}

std::uint64_t X11Backend::mode_pixel_width(DisplayId display) {
  Connection::Session s(*conn_);
  auto m = find_monitor(monitors(s), display);
  return m ? m->width : 0;
}

Result<RawImage> X11Backend::capture(DisplayId display) {
  Connection::Session s(*conn_);
  if (!s.alive()) return fail("no connection to the X server");
  auto m = find_monitor(s.monitors(), display);
  if (!m) return fail("Failed to copy data");
  Display* dpy = s.dpy();
  int screen = DefaultScreen(dpy);
  // Only the part of the monitor that lies on the root window can be read.
  int x0 = std::max(m->x, 0), y0 = std::max(m->y, 0);
  int x1 = std::min<int>(m->x + static_cast<int>(m->width), DisplayWidth(dpy, screen));
  int y1 = std::min<int>(m->y + static_cast<int>(m->height), DisplayHeight(dpy, screen));
  if (x1 <= x0 || y1 <= y0) return fail("Failed to copy data");
  unsigned w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);

  if (conn_->has_shm()) {
    // The segment is sized for the image Xlib lays out for these dimensions. The
    // picture is read from it in place: the segment stays lent to this capture until
    // the caller drops the picture, so captures on other threads use other segments.
    XShmSegmentInfo probe{};
    XImage* sized = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &probe, w, h);
    if (sized) {
      std::size_t bytes = static_cast<std::size_t>(sized->bytes_per_line) * h;
      XDestroyImage(sized);
      if (auto seg = conn_->lend_shm_segment(bytes)) {
        XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, seg->shmaddr, seg.get(), w, h);
        if (img) {
          Bool got = XShmGetImage(dpy, s.root(), img, x0, y0, AllPlanes);
          int err = s.sync_errors();
          RawImage raw;
          if (got && err == 0) raw = to_raw(img, seg);
          XDestroyImage(img);  // the image header only; the segment goes back when unused
          if (got && err == 0) return raw;
        }
      }
    }
  }
  XImage* img = XGetImage(dpy, s.root(), x0, y0, w, h, AllPlanes, ZPixmap);
  s.sync_errors();
  if (!img || !img->data) {
    if (img) XDestroyImage(img);
    return fail("Failed to copy data");
  }
  std::shared_ptr<XImage> owned(img, [](XImage* i) { XDestroyImage(i); });
  return to_raw(img, owned);
}

std::optional<std::vector<WindowInfo>> X11Backend::window_list() {
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  const auto& atoms = conn_->atoms();
  Frame f = frame_of(monitors(s), scale(s));
  std::vector<WindowInfo> out;
  for (Window w : stacking_top_first(s)) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(s.dpy(), w, &a)) continue;  // closed meanwhile
    if (a.map_state != IsViewable) continue;              // not on screen
    auto state = read_property(s, w, atoms.net_wm_state, XA_ATOM);
    if (has_atom(state, atoms.net_wm_state_hidden)) continue;
    if (has_atom(read_property(s, w, atoms.net_wm_window_type, XA_ATOM), atoms.net_wm_window_type_desktop))
      continue;  // desktop elements are left out
    WindowInfo info;
    info.emplace(WINDOW_NUMBER, static_cast<std::int64_t>(w));
    auto name = text_property(s, w, atoms.net_wm_name);
    if (!name) name = text_property(s, w, XA_WM_NAME);
    if (name) info.emplace(WINDOW_NAME, std::move(*name));
    auto pid = pid_of(s, w);
    if (auto owner = owner_name(s, w, pid)) info.emplace(WINDOW_OWNER_NAME, std::move(*owner));
    if (pid) info.emplace(WINDOW_OWNER_PID, *pid);
    auto r = frame_rect(s, w);
    if (r) *r = inside_frame_extents(s, w, *r);
    if (r)
      info.emplace(WINDOW_BOUNDS, Rect{f.to_points_x(r->x), f.to_points_y(r->y), r->width / f.scale,
                                       r->height / f.scale});
    info.emplace(WINDOW_IS_ONSCREEN, true);
    info.emplace(WINDOW_SHARING_STATE, std::int64_t{1});
    info.emplace(WINDOW_LAYER, std::int64_t{0});
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::uint32_t> X11Backend::active_window() {
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  if (window_manager_running(s)) {
    if (auto w = window_property(s, s.root(), conn_->atoms().net_active_window)) {
      if (*w == 0) return std::nullopt;
      return static_cast<std::uint32_t>(*w);
    }
  }
  // Without a window manager: the top-level window holding the input focus.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(s.dpy(), &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  Window cur = focus;
  for (int guard = 0; guard < 64; ++guard) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(s.dpy(), cur, &root, &parent, &kids, &n)) return std::nullopt;
    if (kids) XFree(kids);
    if (cur == root) return std::nullopt;
    if (parent == root || parent == 0) break;
    cur = parent;
  }
  return static_cast<std::uint32_t>(cur);
}

std::optional<std::int64_t> X11Backend::frontmost_pid() {
  auto w = active_window();
  if (!w) return std::nullopt;
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  if (auto pid = pid_of(s, *w)) return pid;
  // A frame or wrapper without the property: look at its children's clients.
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::optional<std::int64_t> pid;
  if (XQueryTree(s.dpy(), *w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !pid; ++i) pid = pid_of(s, kids[i]);
    if (kids) XFree(kids);
  }
  return pid;
}

bool X11Backend::activate_window(std::uint32_t window) {
  Connection::Session s(*conn_);
  if (!s.alive()) return false;
  XWindowAttributes a;
  if (!XGetWindowAttributes(s.dpy(), window, &a)) return false;
  if (window_manager_running(s)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = conn_->atoms().net_active_window;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager or tool acting for the user
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    XSendEvent(s.dpy(), s.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(s.dpy(), window);
    XSetInputFocus(s.dpy(), window, RevertToParent, CurrentTime);
  }
  return s.sync_errors() == 0;
}

// A window that draws its own decorations includes its shadow in its size; the
// window itself is what lies inside _GTK_FRAME_EXTENTS (left, right, top, bottom).
Rect X11Backend::inside_frame_extents(Connection::Session& s, Window w, Rect r) {
  auto ext = read_property(s, w, gtk_frame_extents_, XA_CARDINAL);
  if (!ext || ext->format != 32 || ext->longs.size() != 4) return r;
  double l = static_cast<std::uint32_t>(ext->longs[0]), rt = static_cast<std::uint32_t>(ext->longs[1]);
  double t = static_cast<std::uint32_t>(ext->longs[2]), b = static_cast<std::uint32_t>(ext->longs[3]);
  if (l + rt < r.width && t + b < r.height) return Rect{r.x + l, r.y + t, r.width - l - rt, r.height - t - b};
  return r;
}

std::optional<Rect> X11Backend::client_area(std::uint32_t window) {
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(s.dpy(), window, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(s.dpy(), window, s.root(), 0, 0, &x, &y, &child)) return std::nullopt;
  if (s.sync_errors() != 0) return std::nullopt;  // closed meanwhile
  return inside_frame_extents(s, window, Rect{static_cast<double>(x), static_cast<double>(y),
                                              static_cast<double>(a.width), static_cast<double>(a.height)});
}

Frame X11Backend::frame() {
  Connection::Session s(*conn_);
  return frame_of(monitors(s), scale(s));
}

bool X11Backend::is_trusted(bool) {
  Connection::Session s(*conn_);
  return s.alive() && conn_->has_xtest();
}

std::optional<PointF> X11Backend::pointer() {
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(s.dpy(), s.root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  Frame f = frame_of(monitors(s), scale(s));
  return PointF{f.to_points_x(rx), f.to_points_y(ry)};
}

bool X11Backend::any_key_down() {
  Connection::Session s(*conn_);
  if (!s.alive()) return false;
  char keys[32] = {};
  XQueryKeymap(s.dpy(), keys);
  if (s.sync_errors() != 0) return false;
  for (char k : keys)
    if (k) return true;
  return false;
}

InputState X11Backend::state() {
  Connection::Session s(*conn_);
  if (!s.alive()) return {};
  // The keys are asked first and the pointer right behind them, so both are answered
  // in one wait, which two Xlib calls (each waiting for its own answer) cannot do. The
  // pointer goes through Xlib so that it knows every request before it was answered.
  xcb_connection_t* c = XGetXCBConnection(s.dpy());
  xcb_query_keymap_cookie_t keys_asked = xcb_query_keymap(c);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  bool on_screen = XQueryPointer(s.dpy(), s.root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> k(
      xcb_query_keymap_reply(c, keys_asked, nullptr), &std::free);
  InputState out;
  if (on_screen) {
    Frame f = frame_of(monitors(s), scale(s));
    out.pointer = PointF{f.to_points_x(rx), f.to_points_y(ry)};
  }
  if (k)
    for (std::uint8_t byte : k->keys)
      if (byte) out.key_down = true;
  return out;
}

Result<std::unique_ptr<InputDevice>> X11Backend::create_device() {
  Connection::Session s(*conn_);
  if (!s.alive()) return fail("failed creating event source: no connection to the X server");
  if (!conn_->has_xtest()) return fail("failed creating event source: the X server has no XTEST extension");
  return std::unique_ptr<InputDevice>(std::make_unique<X11Device>(conn_, hold_, weak_from_this()));
}

}  // namespace mc::platform::x11
