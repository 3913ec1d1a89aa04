// Where the settings file lives, with the inputs passed in so every branch can be
// exercised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mc::store::detail {

struct PathInputs {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> tmpdir;           // TMPDIR
  // The current user's home folder from the user database; nullopt when the lookup fails.
  std::function<std::optional<std::string>()> user_db_home;
};

// Puts one "/" between the parts unless `left` already ends with one.
std::string join_path(std::string_view left, std::string_view right);

std::string config_path_from(const PathInputs& in);

// The inputs of this process: its environment and the user database by uid.
PathInputs process_path_inputs();

}  // namespace mc::store::detail
