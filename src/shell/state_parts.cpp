#include "shell/state_parts.hpp"

#include <functional>

namespace mc::shell {
namespace {

constexpr std::string_view SCRIPT_HEAD = "window.__marrowickDispatch && window.__marrowickDispatch(\"state\",";
constexpr std::string_view SCRIPT_TAIL = ");";

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

using Output = nlohmann::detail::output_adapter_protocol<char>;

// Serialised as dump() does, into any output.
void serialise(const Json& value, std::shared_ptr<Output> out) {
  nlohmann::detail::serializer<Json> s(std::move(out), ' ', Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

// Counts what the serialiser writes.
class CountText final : public Output {
 public:
  void write_character(char) override { ++size; }
  void write_characters(const char*, std::size_t n) override { size += n; }
  std::size_t size = 0;
};

// Compares what the serialiser writes with a text, keeping none of it.
class SameText final : public Output {
 public:
  explicit SameText(std::string_view text) : rest_(text) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    if (same_ && n <= rest_.size() && rest_.compare(0, n, s, n) == 0) {
      rest_.remove_prefix(n);
    } else {
      same_ = false;
    }
  }
  bool same() const { return same_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool same_ = true;
};

bool dumps_to(const Json& value, std::string_view text) {
  auto same = std::make_shared<SameText>(text);
  serialise(value, same);
  return same->same();
}

// The script of one member, its text serialised straight into it. Sized first: grown
// as it is written, a text of megabytes leaves the smaller steps behind with the
// allocator, and up to half its size unused.
StatePart member_part(const std::string& key, const Json& value) {
  const std::string name = dump(Json(key));
  auto count = std::make_shared<CountText>();
  serialise(value, count);
  auto script = std::make_shared<std::string>();
  script->reserve(SCRIPT_HEAD.size() + name.size() + count->size + 3 + SCRIPT_TAIL.size());
  *script += SCRIPT_HEAD;
  *script += '{';
  *script += name;
  *script += ':';
  const std::size_t at = script->size();
  serialise(value, std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(*script));
  const std::size_t length = script->size() - at;
  *script += '}';
  *script += SCRIPT_TAIL;
  const std::string_view text = std::string_view(*script).substr(at, length);
  // The length goes in too: a clash must also match in size to hide a change.
  const std::size_t hash = std::hash<std::string_view>{}(text) ^ (text.size() * 0x9e3779b97f4a7c15ULL);
  return StatePart{key, std::move(script), text, hash};
}

const StatePart* find_part(const StateParts* parts, const std::string& key) {
  if (!parts) return nullptr;
  for (const auto& p : *parts)
    if (p.key == key) return &p;
  return nullptr;
}

struct Change {
  const StatePart* part;  // null for a member that is gone
  std::string name;       // the key as JSON text
  std::string_view text;
};

std::vector<Change> changes(const StateParts& parts, StateShown& shown) {
  std::vector<Change> out;
  StateShown next;
  for (const auto& p : parts) {
    auto it = shown.find(p.key);
    if (it == shown.end() || it->second != p.hash) out.push_back(Change{&p, dump(Json(p.key)), p.text});
    next.emplace(p.key, p.hash);
  }
  for (const auto& [key, hash] : shown)
    if (!next.contains(key)) out.push_back(Change{nullptr, dump(Json(key)), "null"});
  shown = std::move(next);
  return out;
}

std::string patch_text(const std::vector<Change>& changed, std::string_view head, std::string_view tail) {
  std::string out;
  if (changed.empty()) return out;
  std::size_t size = head.size() + 1 + tail.size();
  for (const auto& c : changed) size += c.name.size() + 2 + c.text.size();
  out.reserve(size);
  out += head;
  for (const auto& c : changed) {
    out += &c == &changed.front() ? '{' : ',';
    out += c.name;
    out += ':';
    out += c.text;
  }
  out += '}';
  out += tail;
  return out;
}

}  // namespace

std::shared_ptr<const StateParts> split_state(const Json& state, const StateParts* earlier) {
  auto parts = std::make_shared<StateParts>();
  if (!state.is_object()) return parts;
  for (const auto& [key, value] : state.items()) {
    // A member as it was is not dumped again: a large inbox would be, with every small
    // change beside it, and each such text stays with the thread's allocator a while.
    if (const StatePart* same = find_part(earlier, key); same && dumps_to(value, same->text)) {
      parts->push_back(*same);
    } else {
      parts->push_back(member_part(key, value));
    }
  }
  return parts;
}

std::string state_patch(const StateParts& parts, StateShown& shown) {
  return patch_text(changes(parts, shown), {}, {});
}

std::shared_ptr<const std::string> state_script(const StateParts& parts, StateShown& shown) {
  const std::vector<Change> changed = changes(parts, shown);
  if (changed.empty()) return nullptr;
  if (changed.size() == 1 && changed.front().part) return changed.front().part->script;
  return std::make_shared<const std::string>(patch_text(changed, SCRIPT_HEAD, SCRIPT_TAIL));
}

}  // namespace mc::shell
