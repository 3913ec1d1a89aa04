// X headers first: they declare with Xlib's Status macro, which ours removes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#undef Status

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include "platform/x11/property.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace mc::platform::x11 {
namespace {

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

// The process of the client that made the window, as the X server knows it: for a
// window without _NET_WM_PID (GTK 4 sets none). Local clients only; nullopt when the
// server cannot tell.
std::optional<std::int64_t> server_pid_of(Connection::Session& s, Window w) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XResQueryExtension(s.dpy(), &event_base, &error_base)) return std::nullopt;
  if (!XResQueryVersion(s.dpy(), &major, &minor) || major < 1 || (major == 1 && minor < 2)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(s.dpy(), 1, &spec, &count, &ids) != Success) return std::nullopt;
  std::optional<std::int64_t> pid;
  for (long i = 0; i < count && !pid; ++i) {
    const pid_t p = XResGetClientPid(&ids[i]);
    if (p > 0) pid = p;
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

std::optional<std::int64_t> pid_of(Connection::Session& s, Window w) {
  auto p = read_property(s, w, s.conn().atoms().net_wm_pid, XA_CARDINAL);
  if (!p || p->format != 32 || p->longs.empty()) return server_pid_of(s, w);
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

std::optional<std::vector<WindowInfo>> X11Backend::window_list() {
  Connection::Session s(*conn_);
  if (!s.alive()) return std::nullopt;
  const auto& atoms = conn_->atoms();
  CoordinateFrame f = frame_of(monitors(s), scale(s));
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

}  // namespace mc::platform::x11
