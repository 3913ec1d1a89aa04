#include "shell/state_parts.hpp"

#include <functional>
#include <string_view>

namespace mc::shell {
namespace {

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::shared_ptr<const StateParts> split_state(const Json& state) {
  auto parts = std::make_shared<StateParts>();
  if (!state.is_object()) return parts;
  for (const auto& [key, value] : state.items()) {
    StatePart p{key, dump(value), 0};
    // The length goes in too: a clash must also match in size to hide a change.
    p.hash = std::hash<std::string_view>{}(p.text) ^ (p.text.size() * 0x9e3779b97f4a7c15ULL);
    parts->push_back(std::move(p));
  }
  return parts;
}

std::string state_patch(const StateParts& parts, StateShown& shown) {
  std::string out;
  auto add = [&out](const std::string& key, std::string_view text) {
    out += out.empty() ? "{" : ",";
    out += dump(Json(key));
    out += ':';
    out += text;
  };
  StateShown next;
  for (const auto& p : parts) {
    auto it = shown.find(p.key);
    if (it == shown.end() || it->second != p.hash) add(p.key, p.text);
    next.emplace(p.key, p.hash);
  }
  for (const auto& [key, hash] : shown)
    if (!next.contains(key)) add(key, "null");
  shown = std::move(next);
  if (!out.empty()) out += '}';
  return out;
}

}  // namespace mc::shell
