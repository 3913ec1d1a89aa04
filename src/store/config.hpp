// The settings file and the device token in the credential store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace mc::store {

struct Config {
  std::string server;
  std::optional<std::string> token;  // kept in the credential store, never in the file
  std::optional<std::string> org;
  Switches switches;
  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in account address (29 characters, https, path "/account").
extern const char* const DEFAULT_SERVER;

std::string config_path();
Config default_config();
// Gives the defaults also when the settings folder or file is not this user's own or
// can be written by others, and for a file larger than a settings file can be. A
// symbolic link in the file's place is followed to a regular file when all of it is
// this user's. When the file is there but cannot be used, the stored token is not
// read, and saves without a token leave it stored until one with a token replaces it.
// When it is there but could not be read or trusted (that folder or file, or one that
// cannot be opened), a line on standard error says why, and saves refuse to replace
// it for as long as something stands at the path.
Config load_config(const std::string& path);

// Whether the stored device token could not be read (the credential store was absent,
// locked or failing when the settings were loaded, and has not been read since). Until
// it is, a save without a token leaves the stored item as it is.
bool stored_token_unread();
// Reads the stored token again after it could not be read: the token when it is found
// now. Once the store answers, found or not, stored_token_unread() is false.
std::optional<std::string> reread_stored_token();

// The same in two steps, for a caller that must not wait for the store while it holds
// a lock: what the store answered (nullopt when nothing is unread), read without any
// lock; then, under the lock, the token when it was found. An answer that a save has
// overtaken since (a pairing wrote a new token) counts for nothing.
class CredentialStore;
struct StoredTokenReading {
  std::shared_ptr<CredentialStore> store;  // the store asked
  bool answered = false;                    // it could be read
  std::optional<std::string> token;         // what it holds, when it answered
};
std::optional<StoredTokenReading> read_unread_token();
std::optional<std::string> settle_stored_token(StoredTokenReading reading);

// Done, or the first failing step's failure, whose message is the system's description
// of it. A settings folder that is not this user's own, or that others can write to (by
// its mode or its ACL), is refused (a group-writable one is not, when the group is the
// user's private group). A followed link is written through: the link stays, its
// target is replaced. The file written has no ACL entries besides its mode.
Result<Done> save_config(const Config& config);

std::optional<Switches> switches_from_value(const Json& value);
Json switches_to_value(const Switches& switches);

namespace detail {
// For tests: runs between the check of a settings folder and its opening.
void set_before_folder_open(std::function<void(const std::string& dir)> hook);
}  // namespace detail

}  // namespace mc::store
