// A private connection to the accessibility bus, with blocking calls and batches of
// calls kept in flight together.
//
// The connection is the program's own (never the process's shared one), is never
// attached to a main loop and is only read by the thread waiting for a reply, so it
// does not meet whatever else in the process talks to the same bus.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace mc::platform::atspi {

struct MessageFree {
  void operator()(DBusMessage* m) const {
    if (m) dbus_message_unref(m);
  }
};
using Message = std::unique_ptr<DBusMessage, MessageFree>;

// An accessible object: the bus name of its application and its object path.
struct Ref {
  std::string bus;
  std::string path;
  bool null() const { return bus.empty() || path.empty() || path == "/org/a11y/atspi/null"; }
  friend bool operator==(const Ref&, const Ref&) = default;
  friend auto operator<=>(const Ref&, const Ref&) = default;
};

Message method_call(const std::string& dest, const std::string& path, const char* iface,
                    const char* member);

class Bus {
 public:
  // Finds the accessibility bus (AT_SPI_BUS_ADDRESS, else the session bus's
  // org.a11y.Bus) and connects; fails with the reason when it cannot.
  static Result<std::unique_ptr<Bus>> connect();
  // The session bus itself (DBUS_SESSION_BUS_ADDRESS, else the per-user bus; never a
  // bus of our own); fails with the reason when it cannot.
  static Result<std::unique_ptr<Bus>> connect_session();
  ~Bus();

  bool connected();
  // One call; nullptr when it fails or the reply is an error.
  Message call(Message msg, int timeout_ms);
  // Every call sent before the first reply is awaited; replies in the order of the
  // calls, nullptr for each failure.
  std::vector<Message> call_all(std::vector<Message> msgs, int timeout_ms);

 private:
  explicit Bus(DBusConnection* c) : conn_(c) {}
  void drop_unsolicited();
  DBusConnection* conn_;
};

// --- reading replies (each gives nullopt when the reply is absent or of another shape)
std::optional<std::string> read_string(DBusMessage* m);
std::optional<std::uint32_t> read_uint32(DBusMessage* m);
std::optional<std::vector<Ref>> read_refs(DBusMessage* m);  // a(so)
std::optional<std::vector<std::uint32_t>> read_uint32s(DBusMessage* m);  // au
std::optional<std::vector<std::string>> read_strings(DBusMessage* m);    // as
std::optional<std::vector<std::int32_t>> read_extents(DBusMessage* m);   // (iiii)
// A Properties.Get reply holding a double or a text.
std::optional<double> read_variant_double(DBusMessage* m);
// A Properties.Get reply holding a boolean.
std::optional<bool> read_variant_bool(DBusMessage* m);

// One entry of org.a11y.atspi.Cache.GetItems, a((so)(so)(so)iiassusau).
struct CacheItem {
  Ref self;
  Ref parent;
  std::int32_t index = -1;
  std::int32_t child_count = 0;
  std::vector<std::string> interfaces;
  std::string name;
  std::uint32_t role = 0;
  std::string description;
  std::vector<std::uint32_t> states;
};
std::optional<std::vector<CacheItem>> read_cache_items(DBusMessage* m);

}  // namespace mc::platform::atspi
