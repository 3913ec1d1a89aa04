/*
 * Connects to the accessibility bus over libdbus, sends method calls one at a time or pipelined,
 * and decodes replies into plain values. Bus::connect takes the address from AT_SPI_BUS_ADDRESS,
 * else asks the session bus's org.a11y.Bus, then opens a private, registered connection to that
 * address. call blocks for one reply, while call_all keeps up to WINDOW calls outstanding. Both
 * then discard signals queued at the head of the connection. Every read_ helper returns nullopt
 * for a null message, an error reply or a reply of the wrong shape.
 */
#include "platform/atspi/bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace mc::platform::atspi {
namespace {

// Bounds the GetAddress call to the session bus.
constexpr int ADDRESS_TIMEOUT_MS = 2000;
// Calls kept in flight at once by call_all.
constexpr std::size_t WINDOW = 512;

std::optional<std::string> session_bus_address() {
  // An empty variable counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  // The usual per-user bus; never autolaunch a stray bus of our own.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    struct stat st;
    // Only a socket at that path is accepted; anything else gives nullopt, and open_session_bus
    // then fails with "no session bus".
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

// The error's text, else `otherwise`; frees the error.
Failure taken_error(DBusError& err, const char* otherwise) {
  // The message is still null when no error was set, hence the fallback text.
  Failure f = fail(err.message ? err.message : otherwise);
  dbus_error_free(&err);
  return f;
}

Result<DBusConnection*> open_bus(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  // A private connection is not shared inside the process, which is what allows close_bus to close
  // it before the last unref.
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (!c) return taken_error(err, "cannot connect");
  // Keeps libdbus from ending the process when the bus goes away; connected() reports the loss
  // instead.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!dbus_bus_register(c, &err)) {
    // The connection is open but registration failed, so it is closed and released before the
    // error is returned.
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return taken_error(err, "cannot register on the bus");
  }
  return c;
}

Result<DBusConnection*> open_session_bus() {
  auto session = session_bus_address();
  if (!session) return fail("no session bus");
  return open_bus(*session);
}

void close_bus(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

bool expect(DBusMessageIter* it, int type) { return dbus_message_iter_get_arg_type(it) == type; }

// Reads one (so) struct, the bus name and the object path, without advancing the outer iterator;
// callers step past it. Null strings become "".
bool read_ref(DBusMessageIter* it, Ref& out) {
  if (!expect(it, DBUS_TYPE_STRUCT)) return false;
  DBusMessageIter s;
  dbus_message_iter_recurse(it, &s);
  const char* bus = nullptr;
  const char* path = nullptr;
  if (!expect(&s, DBUS_TYPE_STRING)) return false;
  dbus_message_iter_get_basic(&s, &bus);
  dbus_message_iter_next(&s);
  if (!expect(&s, DBUS_TYPE_OBJECT_PATH)) return false;
  dbus_message_iter_get_basic(&s, &path);
  out.bus = bus ? bus : "";
  out.path = path ? path : "";
  return true;
}

bool read_string_array(DBusMessageIter* it, std::vector<std::string>& out) {
  if (!expect(it, DBUS_TYPE_ARRAY)) return false;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  // The loop stops at the first element that is not a string, so an array of another type reads as
  // empty and still succeeds.
  while (expect(&a, DBUS_TYPE_STRING)) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&a, &s);
    out.emplace_back(s ? s : "");
    dbus_message_iter_next(&a);
  }
  return true;
}

bool read_uint32_array(DBusMessageIter* it, std::vector<std::uint32_t>& out) {
  if (!expect(it, DBUS_TYPE_ARRAY)) return false;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  while (expect(&a, DBUS_TYPE_UINT32)) {
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&a, &v);
    out.push_back(v);
    dbus_message_iter_next(&a);
  }
  return true;
}

bool first_arg(DBusMessage* m, DBusMessageIter* it) {
  // Null messages, error replies and empty bodies all give false, which is how every reader maps a
  // failed call to nullopt.
  return m && dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN && dbus_message_iter_init(m, it);
}

}  // namespace

Message method_call(const std::string& dest, const std::string& path, const char* iface, const char* member) {
  return Message(dbus_message_new_method_call(dest.c_str(), path.c_str(), iface, member));
}

Result<std::unique_ptr<Bus>> Bus::connect() {
  // Lets libdbus be used from several threads; connect_session does the same.
  dbus_threads_init_default();
  std::string address;
  // A set AT_SPI_BUS_ADDRESS skips the session bus entirely.
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
    address = a;
  } else {
    Result<DBusConnection*> session = open_session_bus();
    if (!session) return session.error();
    DBusConnection* s = session.value();
    std::string why;
    Message msg = method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusError err;
    dbus_error_init(&err);
    // A message that could not be built gives a null reply, which ends as "no accessibility bus".
    Message reply(msg ? dbus_connection_send_with_reply_and_block(s, msg.get(), ADDRESS_TIMEOUT_MS, &err) : nullptr);
    if (dbus_error_is_set(&err)) {
      why = err.message ? err.message : "no accessibility bus";
      dbus_error_free(&err);
    }
    // The session connection only supplies the address and is closed whether or not the call
    // worked.
    close_bus(s);
    auto found = read_string(reply.get());
    // An empty address is treated as none; the libdbus error text is preferred when there was one.
    if (!found || found->empty()) return fail(why.empty() ? "no accessibility bus" : why);
    address = *found;
  }
  Result<DBusConnection*> c = open_bus(address);
  if (!c) return c.error();
  // Bus owns the connection from here, and its destructor closes it.
  return std::unique_ptr<Bus>(new Bus(c.value()));
}

Result<std::unique_ptr<Bus>> Bus::connect_session() {
  dbus_threads_init_default();
  Result<DBusConnection*> c = open_session_bus();
  if (!c) return c.error();
  return std::unique_ptr<Bus>(new Bus(c.value()));
}

Bus::~Bus() { close_bus(conn_); }

bool Bus::connected() { return dbus_connection_get_is_connected(conn_); }

void Bus::drop_unsolicited() {
  // Signals sent to us directly (NameAcquired and the like) would pile up unread.
  // Only signals at the head of the queue go: a reply there belongs to a call another
  // thread is waiting for, and libdbus hands it over from this same queue.
  while (DBusMessage* m = dbus_connection_borrow_message(conn_)) {
    // A reply at the head stops the loop, so a reply another thread waits for is never consumed.
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) {
      dbus_connection_return_message(conn_, m);
      break;
    }
    dbus_connection_steal_borrowed_message(conn_, m);
    dbus_message_unref(m);
  }
}

Message Bus::call(Message msg, int timeout_ms) {
  if (!msg) return nullptr;
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg.get(), timeout_ms, &err);
  // Timeouts and error replies leave reply null; the error is freed, so callers only see the null.
  if (dbus_error_is_set(&err)) dbus_error_free(&err);
  drop_unsolicited();
  return Message(reply);
}

std::vector<Message> Bus::call_all(std::vector<Message> msgs, int timeout_ms) {
  std::vector<Message> replies(msgs.size());
  std::vector<DBusPendingCall*> pending(msgs.size(), nullptr);
  std::size_t sent = 0, done = 0;
  while (done < msgs.size()) {
    while (sent < msgs.size() && sent - done < WINDOW) {
      // A null message or a failed send leaves its pending slot null, and its reply stays empty;
      // replies[i] always answers msgs[i].
      if (msgs[sent] && !dbus_connection_send_with_reply(conn_, msgs[sent].get(), &pending[sent], timeout_ms))
        pending[sent] = nullptr;
      ++sent;
    }
    // Flushes queued calls before blocking, so the application can already work on all of them.
    dbus_connection_flush(conn_);
    DBusPendingCall* p = pending[done];
    if (p) {
      // Replies are collected strictly in sending order. A slow first reply delays collection even
      // when later replies have already arrived.
      dbus_pending_call_block(p);
      DBusMessage* reply = dbus_pending_call_steal_reply(p);
      // Error replies are turned into null, the same as failures.
      if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        dbus_message_unref(reply);
        reply = nullptr;
      }
      replies[done].reset(reply);
      dbus_pending_call_unref(p);
    }
    ++done;
  }
  drop_unsolicited();
  return replies;
}

std::optional<std::string> read_string(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it)) return std::nullopt;
  // A Properties.Get reply wraps its value in a variant; unwrapping one level lets this reader
  // serve plain returns too.
  if (expect(&it, DBUS_TYPE_VARIANT)) {
    DBusMessageIter v;
    dbus_message_iter_recurse(&it, &v);
    it = v;
  }
  if (!expect(&it, DBUS_TYPE_STRING)) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(&it, &s);
  return std::string(s ? s : "");
}

std::optional<std::uint32_t> read_uint32(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it) || !expect(&it, DBUS_TYPE_UINT32)) return std::nullopt;
  dbus_uint32_t v = 0;
  dbus_message_iter_get_basic(&it, &v);
  return v;
}

std::optional<std::vector<Ref>> read_refs(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it) || !expect(&it, DBUS_TYPE_ARRAY)) return std::nullopt;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  std::vector<Ref> out;
  while (expect(&a, DBUS_TYPE_STRUCT)) {
    Ref r;
    // One malformed element rejects the whole list.
    if (!read_ref(&a, r)) return std::nullopt;
    out.push_back(std::move(r));
    dbus_message_iter_next(&a);
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> read_uint32s(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it)) return std::nullopt;
  std::vector<std::uint32_t> out;
  if (!read_uint32_array(&it, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> read_strings(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it)) return std::nullopt;
  std::vector<std::string> out;
  if (!read_string_array(&it, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::int32_t>> read_extents(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it) || !expect(&it, DBUS_TYPE_STRUCT)) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(&it, &s);
  std::vector<std::int32_t> out;
  while (expect(&s, DBUS_TYPE_INT32)) {
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(&s, &v);
    out.push_back(v);
    dbus_message_iter_next(&s);
  }
  // Any count other than four values is rejected.
  if (out.size() != 4) return std::nullopt;
  return out;
}

std::optional<double> read_variant_double(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it) || !expect(&it, DBUS_TYPE_VARIANT)) return std::nullopt;
  DBusMessageIter v;
  dbus_message_iter_recurse(&it, &v);
  // Integer variants are accepted as numbers as well as doubles.
  switch (dbus_message_iter_get_arg_type(&v)) {
    case DBUS_TYPE_DOUBLE: {
      double d = 0;
      dbus_message_iter_get_basic(&v, &d);
      return d;
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t i = 0;
      dbus_message_iter_get_basic(&v, &i);
      return i;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t u = 0;
      dbus_message_iter_get_basic(&v, &u);
      return u;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> read_variant_bool(DBusMessage* m) {
  DBusMessageIter it;
  if (!first_arg(m, &it) || !expect(&it, DBUS_TYPE_VARIANT)) return std::nullopt;
  DBusMessageIter v;
  dbus_message_iter_recurse(&it, &v);
  if (!expect(&v, DBUS_TYPE_BOOLEAN)) return std::nullopt;
  dbus_bool_t b = FALSE;
  dbus_message_iter_get_basic(&v, &b);
  return b != FALSE;
}

std::optional<std::vector<CacheItem>> read_cache_items(DBusMessage* m) {
  // The full signature is checked first, so the field-by-field reads below meet only this layout.
  if (!m || std::strcmp(dbus_message_get_signature(m), "a((so)(so)(so)iiassusau)") != 0) return std::nullopt;
  DBusMessageIter it;
  if (!first_arg(m, &it)) return std::nullopt;
  DBusMessageIter a;
  dbus_message_iter_recurse(&it, &a);
  std::vector<CacheItem> out;
  while (expect(&a, DBUS_TYPE_STRUCT)) {
    DBusMessageIter s;
    dbus_message_iter_recurse(&a, &s);
    CacheItem item;
    Ref app;
    bool ok = read_ref(&s, item.self);
    // The second reference is read to step past it but is not kept.
    ok = ok && dbus_message_iter_next(&s) && read_ref(&s, app);
    ok = ok && dbus_message_iter_next(&s) && read_ref(&s, item.parent);
    ok = ok && dbus_message_iter_next(&s) && expect(&s, DBUS_TYPE_INT32);
    // Each field is stored only while every earlier read succeeded.
    if (ok) dbus_message_iter_get_basic(&s, &item.index);
    ok = ok && dbus_message_iter_next(&s) && expect(&s, DBUS_TYPE_INT32);
    if (ok) dbus_message_iter_get_basic(&s, &item.child_count);
    ok = ok && dbus_message_iter_next(&s) && read_string_array(&s, item.interfaces);
    ok = ok && dbus_message_iter_next(&s) && expect(&s, DBUS_TYPE_STRING);
    if (ok) {
      const char* name = nullptr;
      dbus_message_iter_get_basic(&s, &name);
      item.name = name ? name : "";
    }
    ok = ok && dbus_message_iter_next(&s) && expect(&s, DBUS_TYPE_UINT32);
    if (ok) dbus_message_iter_get_basic(&s, &item.role);
    ok = ok && dbus_message_iter_next(&s) && expect(&s, DBUS_TYPE_STRING);
    if (ok) {
      const char* d = nullptr;
      dbus_message_iter_get_basic(&s, &d);
      item.description = d ? d : "";
    }
    ok = ok && dbus_message_iter_next(&s) && read_uint32_array(&s, item.states);
    // One bad item rejects the whole reply.
    if (!ok) return std::nullopt;
    out.push_back(std::move(item));
    dbus_message_iter_next(&a);
  }
  return out;
}

}  // namespace mc::platform::atspi
