// The watch of the credential store on the test desktop's session bus: the keyring's
// own signals are heard; the same signals from any other client are not, whether
// broadcast or sent straight to the program.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "store/credential_watch.hpp"

namespace mc::store {
namespace {

using namespace std::chrono_literals;

// Checks that the credential-store watch reacts only to signals sent by the real keyring. It
// starts the watch with a counting callback, then uses a second bus connection to send three
// lookalike keyring signals, both broadcast and addressed to this process, and expects the count
// to stay zero. It then locks and unlocks the keyring with the command-line tool and waits for the
// count to rise. The keyring helper runs that tool through the shell and returns the raw
// std::system status, where zero means success.
int keyring(const char* what) { return std::system((std::string(MC_KEYRING_TOOL) + " " + what).c_str()); }

TEST(CredentialWatch, HearsTheSecretServiceAndNobodyElse) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !std::getenv("MC_TEST_KEYRING_PASSWORD"))
    GTEST_SKIP() << "needs the test desktop (scripts/with-desktop)";
  std::atomic<int> heard{0};
  auto watch = watch_credential_store([&heard] { ++heard; });
  ASSERT_NE(watch, nullptr);
  // The pause gives the watch time to subscribe; otherwise a zero count could mean the signals
  // arrived before anyone was listening.
  std::this_thread::sleep_for(300ms);

  GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(ours, nullptr);
  // A separate connection gets its own unique sender name, so its signals cannot come from the
  // keyring's owner.
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  struct Forged {
    const char* path;
    const char* iface;
    const char* member;
    const char* params;
  };
  const Forged forged[] = {
      {"/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "CollectionChanged",
       "(objectpath '/org/freedesktop/secrets/collection/login',)"},
      {"/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties", "PropertiesChanged",
       "('org.freedesktop.Secret.Collection', @a{sv} {}, @as [])"},
      {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
       "('org.freedesktop.secrets', '', ':1.9999')"},
  };
  // A null destination broadcasts; our connection's unique name sends straight to this process, so
  // the three forged signals go out six times.
  for (const char* to : {static_cast<const char*>(nullptr), g_dbus_connection_get_unique_name(ours)}) {
    for (const Forged& f : forged) {
      SCOPED_TRACE(std::string(f.member) + (to ? " to us" : " broadcast"));
      GError* err = nullptr;
      EXPECT_TRUE(g_dbus_connection_emit_signal(other, to, f.path, f.iface, f.member,
                                                g_variant_new_parsed(f.params), &err));
      if (err) g_error_free(err);
    }
  }
  // Flushing ensures all six have left before the wait starts.
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard.load(), 0) << "a signal from another client was taken for the keyring's";

  // Locking then unlocking makes the real keyring emit its own signals.
  ASSERT_EQ(keyring("lock"), 0);
  ASSERT_EQ(keyring("unlock"), 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(heard.load(), 0) << "the keyring's own signals were not heard";

  g_object_unref(other);
  g_object_unref(ours);
}

}  // namespace
}  // namespace mc::store
