// How this computer names itself when it pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mc::commands {

// The first that gives a name: COMPUTERNAME when set to valid UTF-8 (even when empty),
// then HOSTNAME likewise, then the file at `hostname_file` when it can be read and is
// valid UTF-8, white space trimmed at both ends (an empty result stays empty), else
// "Computer".
std::string host_name(const char* hostname_file = "/etc/hostname");

// The host name, a blank and the operating system's name in parentheses.
std::string device_name(std::string_view host);

// The body of the pairing request: {"build","code","kind","name","platform"}.
Json pair_request_body(std::string_view code, std::string_view device_name);

}  // namespace mc::commands
