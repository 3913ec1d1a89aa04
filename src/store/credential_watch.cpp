#include "store/credential_watch.hpp"

#include <cstring>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "store/credentials.hpp"

namespace mc::store {

namespace {

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";

class BusWatch final : public CredentialWatch {
 public:
  BusWatch(GDBusConnection* bus, std::function<void()> changed)
      : bus_(bus), changed_(std::move(changed)), context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    // Signals are delivered in the main context that is the thread's default when
    // subscribing: ours, which only our thread runs.
    g_main_context_push_thread_default(context_);
    // The service took its name: started, or started again.
    subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
              SECRETS_NAME);
    // A keyring was created, changed (locked or unlocked) or its properties changed.
    subscribe(nullptr, "org.freedesktop.Secret.Service", nullptr, "/org/freedesktop/secrets", nullptr);
    subscribe(nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
              "org.freedesktop.Secret.Collection");
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BusWatch() override {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    // Quit from inside the loop, so that a quit before the loop has started is not lost.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }

 private:
  void subscribe(const char* sender, const char* iface, const char* member, const char* path,
                 const char* arg0) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, sender, iface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE, &BusWatch::on_signal, this,
        nullptr));
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer self) {
    if (std::strcmp(member, "NameOwnerChanged") == 0) {
      const gchar* name = nullptr;
      const gchar* old_owner = nullptr;
      const gchar* new_owner = nullptr;
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
      g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
      if (!new_owner || !*new_owner) return;  // it went away: nothing to read
    }
    static_cast<BusWatch*>(self)->changed_();
  }

  GDBusConnection* bus_;
  std::function<void()> changed_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::vector<guint> subscriptions_;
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
