/*
 * Reads and writes the session's org.a11y.Status booleans, opening a fresh session-bus connection
 * for each read or write. It also keeps one process-wide SessionAccessibility, which turns
 * IsEnabled on when first held and gives it back when restore is called or the last holder is
 * destroyed. hold hands out the live holder through a weak pointer under a global mutex. Once
 * every holder is gone, the next hold reads and switches again.
 */
#include "platform/atspi/status.hpp"

#include "platform/atspi/bus.hpp"

namespace mc::platform::atspi {
namespace {

constexpr int STATUS_TIMEOUT_MS = 2000;
constexpr const char* LAUNCHER = "org.a11y.Bus";
constexpr const char* LAUNCHER_PATH = "/org/a11y/bus";
constexpr const char* STATUS = "org.a11y.Status";
constexpr const char* ENABLED = "IsEnabled";
constexpr const char* SCREEN_READER = "ScreenReaderEnabled";

std::mutex g_holder_mutex;
// Weak, so the holder dies with its last shared_ptr and its destructor runs restore.
std::weak_ptr<SessionAccessibility> g_holder;

}  // namespace

bool should_switch_back(std::optional<bool> before, std::optional<bool> now,
                        std::optional<bool> screen_reader) {
  // Example: before false, now true and screen reader nullopt give true; an unknown before or now,
  // or a screen reader reading true, gives false.
  return before == false && now == true && screen_reader != true;
}

std::optional<bool> read_status(const char* property) {
  auto connected = Bus::connect_session();
  if (!connected) return std::nullopt;
  // The connection lives only for this one read and is closed when bus leaves scope.
  std::unique_ptr<Bus> bus = std::move(connected.value());
  Message m = method_call(LAUNCHER, LAUNCHER_PATH, DBUS_INTERFACE_PROPERTIES, "Get");
  const char* iface = STATUS;
  const char* prop = property;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  // A failed call, or a reply that is not a boolean variant, gives nullopt.
  return read_variant_bool(bus->call(std::move(m), STATUS_TIMEOUT_MS).get());
}

Result<Done> write_status(const char* property, bool on) {
  auto connected = Bus::connect_session();
  if (!connected) return connected.error();
  std::unique_ptr<Bus> bus = std::move(connected.value());
  Message m = method_call(LAUNCHER, LAUNCHER_PATH, DBUS_INTERFACE_PROPERTIES, "Set");
  if (!m) return fail("out of memory");
  DBusMessageIter it, variant;
  const char* iface = STATUS;
  const char* prop = property;
  dbus_bool_t value = on ? TRUE : FALSE;
  dbus_message_iter_init_append(m.get(), &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
  // Properties.Set takes its value as a variant, so the boolean is wrapped in a container of
  // signature b rather than appended directly.
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
  dbus_message_iter_close_container(&it, &variant);
  // Only whether a non-error reply came back is checked; the reply itself is discarded.
  if (!bus->call(std::move(m), STATUS_TIMEOUT_MS)) return fail("the accessibility launcher does not answer");
  return done();
}

std::shared_ptr<SessionAccessibility> SessionAccessibility::hold() {
  std::lock_guard lock(g_holder_mutex);
  if (auto h = g_holder.lock()) return h;
  auto h = std::shared_ptr<SessionAccessibility>(new SessionAccessibility());
  // switch_on runs while g_holder_mutex is held, so concurrent first calls to hold share one
  // holder and make a single read and write.
  h->switch_on();
  g_holder = h;
  return h;
}

SessionAccessibility::~SessionAccessibility() { restore(); }

void SessionAccessibility::switch_on() {
  std::lock_guard lock(mutex_);
  before_ = read_status(ENABLED);
  // Only a switch that reads off is turned on: one that does not answer is left
  // alone, and one already on belongs to whoever turned it on.
  if (before_ == false) switched_ = write_status(ENABLED, true).ok();
}

void SessionAccessibility::restore() {
  std::lock_guard lock(mutex_);
  // restored_ is set before the bus is touched, so a failed write is not tried again by the
  // destructor.
  if (restored_ || !switched_) return;
  restored_ = true;
  // Two fresh reads decide: the current IsEnabled and ScreenReaderEnabled; the outcome of the
  // final write is discarded.
  if (should_switch_back(before_, read_status(ENABLED), read_status(SCREEN_READER))) (void)write_status(ENABLED, false);
}

bool SessionAccessibility::switched_on() const {
  std::lock_guard lock(mutex_);
  return switched_;
}

}  // namespace mc::platform::atspi
