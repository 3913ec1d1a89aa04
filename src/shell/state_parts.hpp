// A state publication split by its top-level members, so each page is handed only the
// members that changed since the last one it got.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mc::shell {

struct StatePart {
  std::string key;
  // The page script that dispatches this member alone as the state patch; shared with
  // the publications before it while the member is the same.
  std::shared_ptr<const std::string> script;
  std::string_view text;  // the member's JSON text, inside `script`
  std::size_t hash = 0;
};
using StateParts = std::vector<StatePart>;

// What a page last got: member → hash of its text.
using StateShown = std::map<std::string, std::size_t, std::less<>>;

// Each member of `state` (an object) dumped once; another value gives no members. A
// member whose text is the same as in `earlier` shares that one.
std::shared_ptr<const StateParts> split_state(const Json& state, const StateParts* earlier = nullptr);

// The members of `parts` that differ from `shown` as one JSON object text, with null
// for a member that is gone; "" when nothing changed. `shown` takes the new hashes.
std::string state_patch(const StateParts& parts, StateShown& shown);

// The same patch as the page script that dispatches it: the member's own script when
// only that member changed, else one built to size. Null when nothing changed.
std::shared_ptr<const std::string> state_script(const StateParts& parts, StateShown& shown);

}  // namespace mc::shell
