// The path helpers of the built-in "path" namespace.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mc::shell {

// basename, dirname, extname, is_absolute, join, normalize, resolve, resolve_directory.
// `identifier` names the application's own folders. Refuses names it does not know with
// "Command {name} not found".
Result<Json> path_command(std::string_view command, const Json& args, std::string_view identifier);

}  // namespace mc::shell
