/*
 * Reads one page call's arguments. Each CallArgs reader looks its key up through find, which sees
 * no keys when the arguments are not an object. It then returns the value or throws ArgumentError
 * through missing or invalid, whose texts come from missing_key_text and invalid_argument_text.
 * Switches are converted by the store's reader, and switches_problem only explains a refusal.
 */
#include "commands/args.hpp"

#include "store/config.hpp"

namespace mc::commands {
namespace {

std::string type_of(const Json& v) { return v.type_name(); }

// Why `v` is not a Switches value; only called once the store's reader refused it.
std::string switches_problem(const Json& v) {
  std::string detail;
  if (v.is_object()) {
    for (const char* key : {"see", "help", "record"}) {
      auto it = v.find(key);
      if (it == v.end()) {
        detail = std::string("key \"") + key + "\" is missing";
        break;
      }
      if (!it->is_boolean()) {
        detail = std::string("key \"") + key + "\" is not a boolean, found " + type_of(*it);
        break;
      }
    }
  } else if (v.is_array()) {
    if (v.size() != 3) {
      detail = "found an array of " + std::to_string(v.size()) + " elements";
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_boolean()) {
          detail = "element " + std::to_string(i) + " is not a boolean, found " + type_of(v[i]);
          break;
        }
      }
    }
  }
  // Covers values that are neither object nor array. It also covers an object or array in which
  // the checks above found nothing wrong, which then reads "found object" or "found array".
  if (detail.empty()) detail = "found " + type_of(v);
  return "expected an object with the booleans see, help and record, or an array of three "
         "booleans; " +
         detail;
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string s = "command `";
  s += command;
  s += "` is missing the required key `";
  s += key;
  s += "`";
  return s;
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view complaint) {
  std::string s = "invalid argument `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += complaint;
  return s;
}

// The returned pointer points into the Json the caller passed to the constructor, because args_ is
// only a reference to it.
const Json* CallArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void CallArgs::missing(std::string_view key) const {
  throw ArgumentError(missing_key_text(command_, key));
}

void CallArgs::invalid(std::string_view key, std::string_view complaint) const {
  throw ArgumentError(invalid_argument_text(command_, key, complaint));
}

std::string CallArgs::required_text(std::string_view key) const {
  const Json* v = find(key);
  // missing and invalid never return, so v is non-null and a string by the time get runs.
  if (!v) missing(key);
  if (!v->is_string()) invalid(key, "expected a string, found " + type_of(*v));
  return v->get<std::string>();
}

std::optional<std::string> CallArgs::optional_text(std::string_view key) const {
  const Json* v = find(key);
  // An explicit null counts as absent, so {"key": null} gives none rather than a complaint.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) invalid(key, "expected a string or null, found " + type_of(*v));
  return v->get<std::string>();
}

std::optional<Json> CallArgs::optional_json(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Json CallArgs::required_json(std::string_view key) const {
  const Json* v = find(key);
  // Unlike optional_json, a present null is returned as a value here.
  if (!v) missing(key);
  return *v;
}

Switches CallArgs::switches(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  if (auto s = store::switches_from_value(*v)) return *s;
  // invalid always throws, so the function ends without a return.
  invalid(key, switches_problem(*v));
}

}  // namespace mc::commands
