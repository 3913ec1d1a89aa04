#include "store/credentials.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <type_traits>

#include <libsecret/secret.h>

namespace mc::store {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "com.marrowick.Connect.DeviceToken",
      SECRET_SCHEMA_NONE,
      {
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* ACCOUNT = "device";
constexpr const char* LABEL = "Marrowick Connect device token";


// Errors that mean the Secret Service we were talking to is gone: its daemon ended
// (and may have been started again under a new bus name) or forgot our session. A call
// that got no reply in time is not among them: the service may just be hung, and a
// second call would only wait as long again.
bool service_gone(const GError* error) {
  if (!error) return false;
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT))
    return true;
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool no_session = remote && std::string(remote) == "org.freedesktop.Secret.Error.NoSession";
  g_free(remote);
  return no_session;
}

std::string take_message(GError* error, const char* fallback) {
  if (error) g_dbus_error_strip_remote_error(error);
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

struct Attributes {
  GHashTable* table;
  Attributes() : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(ACCOUNT));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class SecretServiceStore final : public CredentialStore {
 public:
  // libsecret keeps one connection to the service for the whole process; when the
  // daemon behind it has gone, that connection is dropped and the call made once
  // more, so that a keyring that was restarted is found again.
  std::optional<std::string> read_token() override {
    TokenLookup found = lookup_token();
    if (found.status != TokenLookup::Status::Found) return std::nullopt;
    return std::move(found.token);
  }
  TokenLookup lookup_token() override { return retried(&SecretServiceStore::lookup_once); }
  Status write_token(const std::string& token) override {
    return retried([&](SecretServiceStore* self, bool& lost) { return self->write_once(token, lost); });
  }
  Status delete_token() override { return retried(&SecretServiceStore::delete_once); }

 private:
  template <typename Op>
  std::invoke_result_t<Op, SecretServiceStore*, bool&> retried(Op op) {
    bool lost = false;
    auto result = std::invoke(op, this, lost);
    if (!lost) return result;
    secret_service_disconnect();
    lost = false;
    return std::invoke(op, this, lost);
  }

  TokenLookup lookup_once(bool& lost) {
    const TokenLookup unreadable{TokenLookup::Status::Unreadable, {}};
    std::string error;
    SecretService* service = connect(error);
    if (!service) return unreadable;
    Attributes attrs;
    GError* err = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked item stays locked and cannot be read.
    ItemList found{secret_service_search_sync(
        service, token_schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err)};
    if (err) {
      g_object_unref(service);
      lost = service_gone(err);
      g_error_free(err);
      return unreadable;
    }
    bool locked_item = false;
    for (GList* l = found.items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked_item = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) {
        locked_item = true;
        continue;
      }
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      std::string token(data ? data : "", data ? len : 0);
      secret_value_unref(value);
      g_object_unref(service);
      return {TokenLookup::Status::Found, std::move(token)};
    }
    if (locked_item) {
      g_object_unref(service);
      return unreadable;
    }
    // Nothing found: that means none only when the keyring it would be in is open.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    g_object_unref(service);
    if (err) {
      lost = service_gone(err);
      g_error_free(err);
      return unreadable;
    }
    // No default keyring (yet: a service just started may not have loaded it).
    if (!collection) return unreadable;
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return unreadable;
    return {};
  }

  Status write_once(const std::string& token, bool& lost) {
    std::string error;
    SecretService* service = connect(error);
    if (!service) return fail(error);
    GError* err = nullptr;
    // Writing into a locked or missing keyring would ask the user; refuse instead.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (!collection) {
      g_object_unref(service);
      lost = service_gone(err);
      return fail(err ? take_message(err, "") : std::string("The credential store has no default keyring"));
    }
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) {
      g_object_unref(service);
      return fail("The credential store is locked");
    }
    Attributes attrs;
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    gboolean ok = secret_service_store_sync(service, token_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                            LABEL, value, nullptr, &err);
    secret_value_unref(value);
    g_object_unref(service);
    if (!ok) {
      lost = service_gone(err);
      return fail(take_message(err, "The credential store refused the token"));
    }
    return done();
  }

  Status delete_once(bool& lost) {
    std::string error;
    SecretService* service = connect(error);
    if (!service) return fail(error);
    Attributes attrs;
    GError* err = nullptr;
    ItemList found{secret_service_search_sync(service, token_schema(), attrs.table, SECRET_SEARCH_ALL,
                                              nullptr, &err)};
    if (err) {
      g_object_unref(service);
      lost = service_gone(err);
      return fail(take_message(err, ""));
    }
    for (GList* l = found.items; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) {
        g_object_unref(service);
        return fail("The credential store is locked");
      }
    }
    secret_service_clear_sync(service, token_schema(), attrs.table, nullptr, &err);
    g_object_unref(service);
    if (err) {
      lost = service_gone(err);
      return fail(take_message(err, "The credential store refused to delete the token"));
    }
    return done();
  }

  // A new reference to the session's Secret Service, or nullptr with `error` set.
  static SecretService* connect(std::string& error) {
    if (!detail::session_bus_known()) {
      error = "No Secret Service: the session bus is not known";
      return nullptr;
    }
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) {
      error = take_message(err, "The Secret Service is not available");
      return nullptr;
    }
    return service;
  }
};

std::mutex store_m;
std::shared_ptr<CredentialStore>& current_store() {
  static std::shared_ptr<CredentialStore>* store = new std::shared_ptr<CredentialStore>();
  return *store;
}

}  // namespace

// Without a session bus address GLib would try to start a bus of its own; count that
// as no Secret Service instead.
bool detail::session_bus_known() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::shared_ptr<CredentialStore> secret_service_store() {
  static std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(store_m);
  if (auto& s = current_store()) return s;
  return secret_service_store();
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_m);
  current_store() = std::move(store);
}

}  // namespace mc::store
