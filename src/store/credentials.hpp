// The device token's home outside the settings file: one Secret Service item of the
// program. Tests may put another store in its place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace mc::store {

// What a look-up of the stored token found. "Unreadable" (no store on the bus, a locked
// keyring, a failed call) says nothing about what is stored, unlike "none".
struct TokenLookup {
  enum class Status { Found, None, Unreadable };
  Status status = Status::None;
  std::string token;  // when Found
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token; nullopt when there is none, or when the store is absent, locked
  // or cannot be read.
  virtual std::optional<std::string> read_token() = 0;
  // The same look-up, telling "none" and "unreadable" apart. Stores that are always
  // readable keep this default.
  virtual TokenLookup lookup_token() {
    auto token = read_token();
    if (!token) return {};
    return {TokenLookup::Status::Found, std::move(*token)};
  }
  // Adds or replaces the item.
  virtual Result<Done> write_token(const std::string& token) = 0;
  // Removes the item; a missing item is no error.
  virtual Result<Done> delete_token() = 0;
};

// The Secret Service of the user's session (libsecret). It never asks the user to
// unlock anything: a locked keyring reads as holding no token and refuses writes.
std::shared_ptr<CredentialStore> secret_service_store();

// The store the settings use: the Secret Service unless a test replaced it.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the store for this process; nullptr puts the Secret Service back.
void set_credential_store(std::shared_ptr<CredentialStore> store);

namespace detail {
// Whether a session bus can be reached without GLib starting one of its own.
bool session_bus_known();
}

}  // namespace mc::store
