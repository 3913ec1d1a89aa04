/*
 * Checks a request path against a fixed list of allowed shapes by shortening a string_view from
 * the front: consume strips a known prefix and id_length measures the ID after it. A path passes
 * only when every byte is used up by the prefix, one non-empty ID and, where the shape allows one,
 * its single suffix.
 */
#include "commands/api_path.hpp"

namespace mc::commands {
namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// Length of the ID at the start of `s` (0 when there is none).
std::size_t id_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_id_char(s[n])) ++n;
  return n;
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool is_allowed_api_path(std::string_view path) {
  if (path == "/api/device/chat" || path == "/api/device/tasks") return true;
  std::string_view rest = path;
  // Both "/api/device/chat/ab" and "/api/device/chat/ab/rename" pass; "/api/device/chat/ab/" fails
  // because the leftover "/" is neither empty nor "/rename".
  if (consume(rest, "/api/device/chat/")) {
    std::size_t n = id_length(rest);
    if (n == 0) return false;
    rest.remove_prefix(n);
    return rest.empty() || rest == "/rename";
  }
  if (consume(rest, "/api/device/tasks/")) {
    std::size_t n = id_length(rest);
    if (n == 0) return false;
    rest.remove_prefix(n);
    // The task ID must be followed by "/start", so "/api/device/tasks/ab" alone fails.
    return rest == "/start";
  }
  return false;
}

}  // namespace mc::commands
