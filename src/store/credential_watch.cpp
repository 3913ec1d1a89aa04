#include "store/credential_watch.hpp"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "store/credentials.hpp"

namespace mc::store {

namespace {

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
constexpr const char* BUS_NAME = "org.freedesktop.DBus";

class BusWatch final : public CredentialWatch {
 public:
  BusWatch(GDBusConnection* bus, std::function<void()> changed)
      : bus_(bus), changed_(std::move(changed)), context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)), cancel_(g_cancellable_new()) {
    // Signals are delivered in the main context that is the thread's default when
    // subscribing: ours, which only our thread runs.
    g_main_context_push_thread_default(context_);
    // The service took its name: started, or started again. Also how its owner is followed.
    subscribe(BUS_NAME, BUS_NAME, "NameOwnerChanged", "/org/freedesktop/DBus", SECRETS_NAME,
              &BusWatch::on_owner_changed);
    // A keyring was created, changed (locked or unlocked) or its properties changed.
    subscribe(SECRETS_NAME, "org.freedesktop.Secret.Service", nullptr, "/org/freedesktop/secrets", nullptr,
              &BusWatch::on_keyring_signal);
    subscribe(SECRETS_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
              "org.freedesktop.Secret.Collection", &BusWatch::on_keyring_signal);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      // Asked after subscribing: a change of owner from here on arrives after the
      // answer, in the order the bus saw it.
      owner_ = current_owner();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BusWatch() override {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_cancellable_cancel(cancel_);
    // Quit from inside the loop, so that a quit before the loop has started is not lost.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
    g_object_unref(cancel_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }

 private:
  void subscribe(const char* sender, const char* iface, const char* member, const char* path, const char* arg0,
                 GDBusSignalCallback callback) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, sender, iface, member, path, arg0,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  }

  // The unique name that owns the Secret Service's name now; empty when none does.
  std::string current_owner() {
    GVariant* reply = g_dbus_connection_call_sync(bus_, BUS_NAME, "/org/freedesktop/DBus", BUS_NAME, "GetNameOwner",
                                                  g_variant_new("(s)", SECRETS_NAME), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, cancel_, nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string name = owner ? owner : "";
    g_variant_unref(reply);
    return name;
  }

  // Only the bus itself speaks for the names on it; anyone else may send a signal of
  // that name straight to us.
  static void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
    auto* self = static_cast<BusWatch*>(data);
    if (!sender || std::strcmp(sender, BUS_NAME) != 0) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (std::strcmp(name, SECRETS_NAME) != 0) return;
    self->owner_ = new_owner;
    if (self->owner_.empty()) return;  // it went away: nothing to read
    self->changed_();
  }

  // A keyring's signal counts only when it comes from the Secret Service itself.
  static void on_keyring_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                GVariant*, gpointer data) {
    auto* self = static_cast<BusWatch*>(data);
    if (!sender || self->owner_.empty() || self->owner_ != sender) return;
    self->changed_();
  }

  GDBusConnection* bus_;
  std::function<void()> changed_;
  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* cancel_;
  std::vector<guint> subscriptions_;
  std::string owner_;  // our thread's only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CredentialWatch> watch_credential_store(std::function<void()> changed) {
  if (!detail::session_bus_known()) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  return std::make_unique<BusWatch>(bus, std::move(changed));
}

}  // namespace mc::store
