// A state publication split by its top-level members, so each page is handed only the
// members that changed since the last one it got.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mc::shell {

struct StatePart {
  std::string key;
  std::string text;  // the member's JSON text
  std::size_t hash = 0;
};
using StateParts = std::vector<StatePart>;

// What a page last got: member → hash of its text.
using StateShown = std::map<std::string, std::size_t, std::less<>>;

// Each member of `state` (an object) dumped once; another value gives no members.
std::shared_ptr<const StateParts> split_state(const Json& state);

// The members of `parts` that differ from `shown` as one JSON object text, with null
// for a member that is gone; "" when nothing changed. `shown` takes the new hashes.
std::string state_patch(const StateParts& parts, StateShown& shown);

}  // namespace mc::shell
