// The settings file and the device token in the credential store.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "core/types.hpp"

namespace mc {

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
Config load_config(const std::string& path);

// Success, or the first failing step's error; `what()` style text via message().
struct SaveError {
  std::string message;  // the system's description of the failure
};
std::optional<SaveError> save_config(const Config& config);

std::optional<Switches> switches_from_value(const Json& value);
Json switches_to_value(const Switches& switches);

}  // namespace mc
