// The device token's home outside the settings file: one Secret Service item of the
// program. Tests may put another store in its place.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace mc {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token; nullopt when there is none, or when the store is absent, locked
  // or cannot be read.
  virtual std::optional<std::string> read_token() = 0;
  // Adds or replaces the item. nullopt on success, else the failure's text.
  virtual std::optional<std::string> write_token(const std::string& token) = 0;
  // Removes the item; a missing item is no error. nullopt on success, else the text.
  virtual std::optional<std::string> delete_token() = 0;
};

// The Secret Service of the user's session (libsecret). It never asks the user to
// unlock anything: a locked keyring reads as holding no token and refuses writes.
std::shared_ptr<CredentialStore> secret_service_store();

// The store the settings use: the Secret Service unless a test replaced it.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the store for this process; nullptr puts the Secret Service back.
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace mc
