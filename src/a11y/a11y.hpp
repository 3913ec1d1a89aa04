// The accessibility snapshot of the focused window, its element table, and the
// plain-text reading of that window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace mc::a11y {

inline constexpr std::size_t MAX_NODES = 400;
inline constexpr std::uint64_t MAX_DEPTH = 30;
inline constexpr std::size_t VALUE_MAX_CHARS = 500;
inline constexpr const char* AX_PERMISSION_TEXT =
    "Allow Marrowick Connect in System Settings \u2192 Privacy & Security \u2192 Accessibility";
inline constexpr const char* AX_SNAPSHOT_NOTE =
    "Target an element with {ref:\"e3\"} in click/type/scroll.";

struct AxNode {
  std::string role;
  std::string name;
  std::string value;
  std::uint64_t depth = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

struct AxTree {
  std::string window;
  std::vector<AxNode> nodes;  // pre-order, the window first
};

// A numbered element's box in main-display pixels, not rounded.
struct ElementRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ElementRect&, const ElementRect&) = default;
};

// The process-wide table of the last successful snapshot; entry N-1 is "eN".
void replace_elements(std::vector<ElementRect> rects);
// Entry `number` (1-based), or nothing when there is none.
std::optional<ElementRect> element(std::uint64_t number);
std::vector<ElementRect> elements_copy();

// The text without its leading lower-case "e" letters.
std::string_view strip_ref_prefix(std::string_view ref);
// The element number of a reference: leading "e"s, then one optional "+" and at least
// one digit, within 64 bits. Error "Bad ref {ref}".
Result<std::uint64_t> parse_ref(std::string_view ref);

// The focused window's tree. Errors: AX_PERMISSION_TEXT, "No focused app",
// "No focused window".
Result<AxTree> capture_focused_window();

bool is_interesting(const AxNode& node);

// {"elements","note","window"}; replaces the element table on success.
Result<Json> ax_snapshot();
// The snapshot, or {"error": text}.
Json snapshot_or_error(const Result<Json>& snapshot);

// The reading's lines, in order.
std::vector<std::string> read_lines(const std::vector<AxNode>& nodes);
// {"text","window"}, or {"text"} of one line when the target has a text "ref".
Result<Json> read_text(const Json& target);

}  // namespace mc::a11y
