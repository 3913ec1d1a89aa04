// Standard headers before Xlibint.h, whose min and max macros they would meet.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

// X headers before ours: they declare with Xlib's Status macro, which ours removes.
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#undef min
#undef max

#include "platform/x11/connection.hpp"

namespace mc::platform::x11 {

// Where the Xlib callbacks find the connection they belong to. Never destroyed: a
// connection may close during the program's exit, after other statics are gone.
struct ErrorHooks {
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::map<Display*, Connection*>& registry() {
    static auto* r = new std::map<Display*, Connection*>;
    return *r;
  }
  static XErrorHandler& previous() {
    static XErrorHandler p = nullptr;
    return p;
  }

  static bool record(Display* dpy, int code) {
    std::lock_guard lock(mutex());
    auto it = registry().find(dpy);
    if (it == registry().end()) return false;
    if (it->second->last_error_ == 0) it->second->last_error_ = code;
    return true;
  }

  // Errors met while Xlib waits for a reply: swallowed and recorded.
  static int on_reply_error(Display* dpy, xError* err, XExtCodes*, int* ret) {
    if (!record(dpy, err->errorCode)) return 0;
    *ret = 0;
    return 1;
  }

  // Errors read elsewhere reach the process-wide handler. Ours records those of our
  // connection and hands every other display's errors to the handler it replaced.
  static int on_error(Display* dpy, XErrorEvent* ev) {
    if (record(dpy, ev->error_code)) return 0;
    XErrorHandler prev = previous();
    return prev ? prev(dpy, ev) : 0;
  }

  // The server went away: the connection is dead, the program goes on.
  static void on_io_error(Display*, void* self) { static_cast<Connection*>(self)->alive_ = false; }

  static void install(Connection* c, Display* dpy) {
    {
      std::lock_guard lock(mutex());
      registry()[dpy] = c;
      static bool global_installed = false;
      if (!global_installed) {
        previous() = XSetErrorHandler(&ErrorHooks::on_error);
        global_installed = true;
      }
    }
    if (XExtCodes* codes = XAddExtension(dpy)) XESetError(dpy, codes->extension, &ErrorHooks::on_reply_error);
    XSetIOErrorExitHandler(dpy, &ErrorHooks::on_io_error, c);
  }

  static void remove(Display* dpy) {
    std::lock_guard lock(mutex());
    registry().erase(dpy);
  }
};

// Attached segments not on loan. A segment comes back from whichever thread drops
// the last pointer to it, without the connection's lock, so detaching (an X call) is
// left to the next lend, which holds it.
struct Connection::ShmPool {
  struct Segment {
    XShmSegmentInfo info{};
    std::size_t size = 0;
  };
  // Enough for a recording frame and a screenshot at the same time.
  static constexpr std::size_t KEPT = 2;

  std::mutex mutex;
  std::vector<std::unique_ptr<Segment>> idle;     // ready to lend again
  std::vector<std::unique_ptr<Segment>> surplus;  // to be detached
  bool closed = false;                            // the connection is gone

  void give_back(std::unique_ptr<Segment> seg) noexcept {
    std::lock_guard lock(mutex);
    try {
      if (!closed) {
        (idle.size() < KEPT ? idle : surplus).push_back(std::move(seg));
        return;
      }
    } catch (const std::bad_alloc&) {
      // Not kept: unmapped here; the server lets go of it when the connection ends.
    }
    if (seg) shmdt(seg->info.shmaddr);
  }
};

double scale_from_environment(const char* gdk_scale) {
  if (!gdk_scale || !*gdk_scale) return 1.0;
  char* end = nullptr;
  long v = std::strtol(gdk_scale, &end, 10);
  if (end == gdk_scale || *end != '\0' || v < 1 || v > 16) return 1.0;
  return static_cast<double>(v);
}

std::optional<Monitor> pick_main(const std::vector<Monitor>& monitors) {
  for (const Monitor& m : monitors)
    if (m.primary) return m;
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

Result<std::shared_ptr<Connection>> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("no display (DISPLAY is not set)");
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return fail(std::string("cannot open display ") + name);
  std::shared_ptr<Connection> c(new Connection());
  c->dpy_ = dpy;
  c->root_ = DefaultRootWindow(dpy);
  ErrorHooks::install(c.get(), dpy);
  c->scale_ = scale_from_environment(std::getenv("GDK_SCALE"));
  c->scale_fixed_ = std::getenv("GDK_SCALE") != nullptr;

  int ev = 0, err = 0, major = 0, minor = 0;
  c->has_xtest_ = XTestQueryExtension(dpy, &ev, &err, &major, &minor) == True;
  c->has_shm_ = XShmQueryExtension(dpy) == True;
  if (XRRQueryExtension(dpy, &c->randr_event_base_, &err) &&
      XRRQueryVersion(dpy, &c->randr_major_, &c->randr_minor_))
    c->has_randr_ = true;

  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(dpy));
  const char* names[] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME",
      "UTF8_STRING", "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
      "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_SUPPORTING_WM_CHECK",
      "WM_CLIENT_MACHINE", "MANAGER", selection.c_str(), "_XSETTINGS_SETTINGS"};
  Atom atoms[std::size(names)];
  XInternAtoms(dpy, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
  c->atoms_ = Atoms{atoms[0], atoms[1], atoms[2],  atoms[3],  atoms[4],  atoms[5],  atoms[6], atoms[7],
                    atoms[8], atoms[9], atoms[10], atoms[11], atoms[12], atoms[13], atoms[14]};

  // The announcements that let the monitors and the desktop settings be kept between
  // readings: a resized root window (also sent when the monitors are redefined), the
  // RandR changes, and a new XSETTINGS manager (its MANAGER message to the root).
  XSelectInput(dpy, c->root_, StructureNotifyMask);
  if (c->has_randr_) {
    int mask = RRScreenChangeNotifyMask;
    if (c->randr_major_ > 1 || c->randr_minor_ >= 2) mask |= RRCrtcChangeNotifyMask | RROutputChangeNotifyMask;
    XRRSelectInput(dpy, c->root_, mask);
  }
  XSync(dpy, False);
  return c;
}

Connection::~Connection() {
  if (!dpy_) return;
  if (shm_) {
    std::lock_guard lock(shm_->mutex);
    shm_->closed = true;
    for (auto* list : {&shm_->idle, &shm_->surplus})
      for (auto& seg : *list) {
        if (alive_) XShmDetach(dpy_, &seg->info);
        shmdt(seg->info.shmaddr);
      }
    shm_->idle.clear();
    shm_->surplus.clear();
    if (alive_) XSync(dpy_, False);
  }
  ErrorHooks::remove(dpy_);
  if (alive_) XCloseDisplay(dpy_);
}

Connection::Session::Session(Connection& c) : c_(c), lock_(c.mutex_) { c_.last_error_ = 0; }

namespace {
// Whether requests are still without an answer; when the last one was answered, every
// error of the ones before has been read already and a sync would add nothing.
bool outstanding(Display* dpy) { return LastKnownRequestProcessed(dpy) + 1 < NextRequest(dpy); }
}  // namespace

Connection::Session::~Session() {
  if (!c_.alive_) return;
  if (outstanding(c_.dpy_)) XSync(c_.dpy_, False);
  // Events must not pile up; those that announce changes are noted on the way.
  while (c_.alive_ && XEventsQueued(c_.dpy_, QueuedAlready) > 0) {
    XEvent ev;
    XNextEvent(c_.dpy_, &ev);
    c_.note(ev);
  }
  c_.last_error_ = 0;
}

void Connection::Session::take_events() {
  if (!c_.alive_) return;
  XEventsQueued(c_.dpy_, QueuedAfterReading);
  while (c_.alive_ && XEventsQueued(c_.dpy_, QueuedAlready) > 0) {
    XEvent ev;
    XNextEvent(c_.dpy_, &ev);
    c_.note(ev);
  }
}

void Connection::note(XEvent& ev) {
  if (ev.type == MappingNotify) {  // reaches every client
    XRefreshKeyboardMapping(&ev.xmapping);
  } else if (has_randr_ && (ev.type == randr_event_base_ + RRScreenChangeNotify ||
                            ev.type == randr_event_base_ + RRNotify)) {
    XRRUpdateConfiguration(&ev);
    monitors_.reset();
  } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
    XRRUpdateConfiguration(&ev);  // Xlib's idea of the screen's size
    monitors_.reset();
  } else if (ev.type == ClientMessage && ev.xclient.message_type == atoms_.manager &&
             static_cast<Atom>(ev.xclient.data.l[1]) == atoms_.xsettings_selection) {
    ++settings_changes_;
  } else if (ev.type == PropertyNotify && settings_owner_ && ev.xproperty.window == settings_owner_ &&
             ev.xproperty.atom == atoms_.xsettings_settings) {
    ++settings_changes_;
  } else if (ev.type == DestroyNotify && settings_owner_ && ev.xdestroywindow.window == settings_owner_) {
    settings_owner_ = 0;
    ++settings_changes_;
  }
}

void Connection::watch_settings_owner(Window owner) {
  if (owner == settings_owner_ || !alive_) return;
  // A window of another client: its property changes and its end reach us from now on.
  XSelectInput(dpy_, owner, PropertyChangeMask | StructureNotifyMask);
  settings_owner_ = owner;
}

int Connection::Session::sync_errors() {
  if (!c_.alive_) return BadImplementation;
  if (outstanding(c_.dpy_)) XSync(c_.dpy_, False);
  int e = c_.last_error_;
  c_.last_error_ = 0;
  return e;
}

std::vector<Monitor> Connection::Session::monitors() {
  bool whole = false;
  return read_monitors(whole);
}

std::vector<Monitor> Connection::Session::current_monitors() {
  take_events();
  if (c_.monitors_) return *c_.monitors_;
  bool whole = false;
  std::vector<Monitor> out = read_monitors(whole);
  if (whole) c_.monitors_ = out;  // a failed reading is not kept
  return out;
}

std::vector<Monitor> Connection::Session::read_monitors(bool& whole) {
  std::vector<Monitor> out;
  whole = false;
  if (!c_.alive_) return out;
  Display* dpy = c_.dpy_;
  const int before = c_.last_error_;
  c_.last_error_ = 0;
  bool answered = true;
  if (c_.has_randr_ && (c_.randr_major_ > 1 || c_.randr_minor_ >= 5)) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, c_.root_, True, &n);
    answered = info != nullptr;
    for (int i = 0; info && i < n; ++i) {
      if (info[i].width <= 0 || info[i].height <= 0) continue;
      out.push_back(Monitor{static_cast<std::uint32_t>(info[i].name), info[i].primary != 0, info[i].x,
                            info[i].y, static_cast<unsigned>(info[i].width),
                            static_cast<unsigned>(info[i].height)});
    }
    if (info) XRRFreeMonitors(info);
  } else if (c_.has_randr_ && c_.randr_minor_ >= 2) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, c_.root_);
    answered = res != nullptr;
    RROutput primary = XRRGetOutputPrimary(dpy, c_.root_);
    std::set<RRCrtc> seen;
    for (int i = 0; res && i < res->noutput; ++i) {
      XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, res->outputs[i]);
      if (!oi) {
        answered = false;
        continue;
      }
      if (oi->crtc && oi->connection != RR_Disconnected && !seen.count(oi->crtc)) {
        if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, oi->crtc)) {
          if (ci->mode != None && ci->width > 0 && ci->height > 0) {
            seen.insert(oi->crtc);
            out.push_back(Monitor{static_cast<std::uint32_t>(res->outputs[i]), res->outputs[i] == primary,
                                  ci->x, ci->y, ci->width, ci->height});
          }
          XRRFreeCrtcInfo(ci);
        }
      }
      XRRFreeOutputInfo(oi);
    }
    if (res) XRRFreeScreenResources(res);
  } else {
    int s = DefaultScreen(dpy);
    out.push_back(Monitor{1, true, 0, 0, static_cast<unsigned>(DisplayWidth(dpy, s)),
                          static_cast<unsigned>(DisplayHeight(dpy, s))});
  }
  // A failed RandR query leaves a shorter list, nothing else.
  whole = answered && c_.last_error_ == 0 && c_.alive_;
  c_.last_error_ = before;
  return out;
}

CoordinateFrame frame_of(const std::vector<Monitor>& monitors, double scale) {
  CoordinateFrame f;
  f.scale = scale;
  if (auto m = pick_main(monitors)) {
    f.origin_x = m->x;
    f.origin_y = m->y;
  }
  return f;
}

CoordinateFrame Connection::Session::frame() { return frame_of(monitors(), c_.scale_); }

namespace {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
void populate(void* addr, std::size_t bytes) {
  if (madvise(addr, bytes, MADV_POPULATE_WRITE) == 0) return;
  // Older kernels: one write per page does the same.
  const long page = sysconf(_SC_PAGESIZE);
  auto* p = static_cast<volatile char*>(addr);
  for (std::size_t off = 0; off < bytes; off += static_cast<std::size_t>(page > 0 ? page : 4096)) p[off] = 0;
}
}  // namespace

std::shared_ptr<XShmSegmentInfo> Connection::lend_shm_segment(std::size_t bytes) {
  if (!has_shm_ || !alive_) return nullptr;
  if (!shm_) shm_ = std::make_shared<ShmPool>();
  std::unique_ptr<ShmPool::Segment> seg;
  std::vector<std::unique_ptr<ShmPool::Segment>> drop;
  {
    std::lock_guard lock(shm_->mutex);
    drop.swap(shm_->surplus);
    // The smallest idle segment that fits; those too small (the screen grew) go.
    auto& idle = shm_->idle;
    auto best = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if ((*it)->size >= bytes && (best == idle.end() || (*it)->size < (*best)->size)) best = it;
    if (best != idle.end()) {
      seg = std::move(*best);
      idle.erase(best);
    }
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->size < bytes) {
        drop.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& old : drop) {
    XShmDetach(dpy_, &old->info);
    shmdt(old->info.shmaddr);
  }
  if (!seg) {
    seg = std::make_unique<ShmPool::Segment>();
    seg->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (seg->info.shmid < 0) {
      has_shm_ = false;
      return nullptr;
    }
    void* addr = shmat(seg->info.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(seg->info.shmid, IPC_RMID, nullptr);
      has_shm_ = false;
      return nullptr;
    }
    seg->info.shmaddr = static_cast<char*>(addr);
    seg->info.readOnly = False;
    seg->size = bytes;
    // Pages allocated in one call here are far cheaper than the server's page faults
    // one by one during its first write (tens of ms for a large screen).
    populate(addr, bytes);
    last_error_ = 0;
    Bool attached = XShmAttach(dpy_, &seg->info);
    XSync(dpy_, False);
    // Marked for removal now: it goes away with the last detach, even after a crash.
    shmctl(seg->info.shmid, IPC_RMID, nullptr);
    if (!attached || last_error_ != 0) {
      // A server that cannot see our memory (another host or IPC namespace).
      last_error_ = 0;
      shmdt(seg->info.shmaddr);
      has_shm_ = false;
      return nullptr;
    }
  }
  XShmSegmentInfo* info = &seg->info;
  return std::shared_ptr<XShmSegmentInfo>(
      info, [pool = shm_, owned = seg.release()](XShmSegmentInfo*) {
        pool->give_back(std::unique_ptr<ShmPool::Segment>(owned));
      });
}

}  // namespace mc::platform::x11
