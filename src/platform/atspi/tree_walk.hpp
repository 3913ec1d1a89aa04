// Reading a window's whole tree in as few round trips as its application allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/accessibility.hpp"
#include "platform/atspi/bus.hpp"

namespace mc::platform::atspi {

// One walk of the tree below `root`. `incomplete` tells whether it met parts that the
// application had not built yet (a child list holding the null object); `documents`
// gets each web document walked, true when it has no children (yet).
std::vector<AxRawNode> walk_tree(const std::shared_ptr<Bus>& b, const Ref& root, const std::optional<Rect>& root_frame,
                                 const std::optional<Rect>& client_area, const CoordinateFrame& f, std::size_t max_nodes,
                                 std::uint64_t max_depth, bool& incomplete, std::map<Ref, bool>& documents);

}  // namespace mc::platform::atspi
