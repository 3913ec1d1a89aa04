// is_allowed_api_path against a straightforward restatement of the allowed shapes.
#include <string>
#include <string_view>
#include <vector>

#include "commands/api_path.hpp"
#include "fuzz_common.hpp"

namespace {

// Bytes are read as unsigned char, so any non-ASCII byte fails; only ASCII letters, digits, '-'
// and '_' are allowed, and an empty id never passes.
bool id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "/api/device/tasks/t1/start" splits into "", "api", "device", "tasks", "t1", "start": six parts,
// so it passes; a trailing slash adds an empty last part, so "/api/device/chat/c1/" fails.
bool reference(std::string_view path) {
  if (path == "/api/device/chat" || path == "/api/device/tasks") return true;
  // Split on "/" keeping empty parts.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 5 || !parts[0].empty() || parts[1] != "api" || parts[2] != "device") return false;
  if (parts[3] == "chat") {
    if (parts.size() == 5) return id_ok(parts[4]);
    if (parts.size() == 6) return id_ok(parts[4]) && parts[5] == "rename";
    return false;
  }
  if (parts[3] == "tasks") return parts.size() == 6 && id_ok(parts[4]) && parts[5] == "start";
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path = mc::fuzz::bytes(data, size);
  // Every byte string, including an empty one or one that is not UTF-8, must get the same verdict
  // from both.
  MC_FUZZ_CHECK(mc::commands::is_allowed_api_path(path) == reference(path));
  return 0;
}
