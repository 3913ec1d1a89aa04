// The paths that the page may reach through chat_api.
#pragma once

#include <string_view>

namespace mc::commands {

// True for exactly these paths, compared byte for byte:
//   /api/device/chat
//   /api/device/tasks
//   /api/device/chat/ID
//   /api/device/chat/ID/rename
//   /api/device/tasks/ID/start
// where ID is one or more of A-Z, a-z, 0-9, "-" and "_". Nothing else: no query, no
// trailing slash, no empty ID, no other character.
bool is_allowed_api_path(std::string_view path);

}  // namespace mc::commands
