// One connection to the X server, shared by every X11 facility.
//
// Threads: the actions run on many blocking-pool threads at once, so the connection
// is guarded by one mutex; every X call happens with it held (`Session`). Nothing
// reads the connection outside the lock, so no X call races another and no event
// is read behind a caller's back.
//
// Errors: a window can close between two requests about it. Protocol errors on this
// connection are never fatal: they are recorded and the request's result counts as
// missing (BadWindow gives "no value", never an exit). Each Session ends with an
// XSync so that every error of its requests is seen while the lock is still held.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/displays.hpp"

namespace mc::platform::x11 {

// A monitor in X pixels of the root window. `id` is what the display list reports.
struct Monitor {
  std::uint32_t id = 0;
  bool primary = false;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};


// The desktop's scale, from GDK_SCALE: a whole number of 1 or more counts (that is
// the factor by which GTK draws in X pixels); anything else, or none, gives 1.0.
// Xft.dpi is not used: it scales fonts only, not X coordinates.
double scale_from_environment(const char* gdk_scale);

// Picks the main monitor: the primary one, else the first. nullopt for an empty list.
std::optional<Monitor> pick_main(const std::vector<Monitor>& monitors);

// The frame whose origin is the main monitor's top-left corner (0, 0 without one).
CoordinateFrame frame_of(const std::vector<Monitor>& monitors, double scale);

class Connection {
 public:
  // Opens $DISPLAY; fails with the reason when the display does not open.
  static Result<std::shared_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Exclusive use of the connection for one operation. On destruction it syncs
  // (collecting every error of the operation) and drops queued events.
  class Session {
   public:
    explicit Session(Connection& c);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Display* dpy() const { return c_.dpy_; }
    Window root() const { return c_.root_; }
    Connection& conn() const { return c_; }
    // False once the server connection broke; every call then fails.
    bool alive() const { return c_.alive_; }

    // Syncs and returns the error code recorded since the last call (0: none).
    int sync_errors();
    // The monitors now, in the server's order.
    std::vector<Monitor> monitors();
    // The same, kept from the last reading until the server announces a change of the
    // screen or its monitors; the announcements that arrived are read first.
    std::vector<Monitor> current_monitors();
    // Reads what the server sent without waiting and takes note of the changes it
    // announces (displays, desktop settings).
    void take_events();
    // The frame of the main monitor now (origin 0, 0 without a monitor).
    CoordinateFrame frame();

   private:
    std::vector<Monitor> read_monitors(bool& whole);
    Connection& c_;
    std::unique_lock<std::mutex> lock_;
  };

  // GDK_SCALE's scale, and whether it was set at all (even to no number).
  double scale() const { return scale_; }
  bool scale_fixed() const { return scale_fixed_; }
  // How many times the desktop settings (XSETTINGS) were announced as changed: a new
  // settings manager, a change of its settings, its end. Session held.
  std::uint64_t settings_changes() const { return settings_changes_; }
  // The settings manager's window whose changes count, from now on. Session held.
  void watch_settings_owner(Window owner);
  bool has_xtest() const { return has_xtest_; }
  bool has_shm() const { return has_shm_; }

  // Atoms interned at connection.
  struct Atoms {
    Atom net_client_list_stacking, net_client_list, net_active_window, net_wm_name, utf8_string,
        net_wm_pid, net_wm_state, net_wm_state_hidden, net_wm_window_type,
        net_wm_window_type_desktop, net_supporting_wm_check, wm_client_machine, manager,
        xsettings_selection, xsettings_settings;
  };
  const Atoms& atoms() const { return atoms_; }

  // Spare keycodes lent to input devices, so two devices never remap the same one.
  // Called with a Session held.
  std::set<int>& lent_keycodes() { return lent_keycodes_; }

  // A shared-memory capture segment of at least `bytes`, attached to the server and
  // lent to one capture: nothing else is written into it while the returned pointer
  // or a copy of it lives, so the picture can be read from it after the Session has
  // ended, on any thread. Returned segments serve later captures (a few are kept),
  // so a capture touches no fresh memory. nullptr when shared memory cannot be used;
  // capture then reads through the protocol. Session held.
  std::shared_ptr<XShmSegmentInfo> lend_shm_segment(std::size_t bytes);
  void disable_shm() { has_shm_ = false; }

 private:
  Connection() = default;
  friend struct ErrorHooks;
  void note(XEvent& ev);

  std::mutex mutex_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  bool alive_ = true;
  int last_error_ = 0;
  double scale_ = 1.0;
  bool scale_fixed_ = false;
  bool has_xtest_ = false;
  bool has_shm_ = false;
  int randr_major_ = 0;
  int randr_minor_ = 0;
  bool has_randr_ = false;
  int randr_event_base_ = 0;
  Atoms atoms_{};
  // The monitors as last read, while no change was announced since.
  std::optional<std::vector<Monitor>> monitors_;
  std::uint64_t settings_changes_ = 0;
  Window settings_owner_ = 0;
  std::set<int> lent_keycodes_;
  struct ShmPool;
  std::shared_ptr<ShmPool> shm_;  // shared with the segments on loan
};

}  // namespace mc::platform::x11

// Xlib names its status type with a macro that would rename the platform layer's
// Status; code of this backend that needs Xlib's includes the X headers first.
#ifdef Status
#undef Status
#endif
