// The accessibility tree of the focused window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/displays.hpp"

namespace mc::platform {

// Attribute names the program reads.
inline constexpr std::string_view AX_FOCUSED_APPLICATION = "AXFocusedApplication";  // Element
inline constexpr std::string_view AX_FOCUSED_WINDOW = "AXFocusedWindow";            // Element
inline constexpr std::string_view AX_POSITION = "AXPosition";      // AxPoint, points
inline constexpr std::string_view AX_SIZE = "AXSize";              // AxSize, points
inline constexpr std::string_view AX_TITLE = "AXTitle";            // Text (AT-SPI: name)
inline constexpr std::string_view AX_DESCRIPTION = "AXDescription";  // Text (description)
inline constexpr std::string_view AX_ROLE = "AXRole";              // Text (role name)
inline constexpr std::string_view AX_VALUE = "AXValue";            // Text (text, else value)
inline constexpr std::string_view AX_CHILDREN = "AXChildren";      // Elements

class AxElement;
using AxElementRef = std::shared_ptr<AxElement>;

struct AxPoint {
  double x = 0;
  double y = 0;
};
struct AxSize {
  double width = 0;
  double height = 0;
};
// A value of some other kind than those above (a number, a range, ...).
struct AxOther {};
struct AxNone {};

// What an attribute read gives. AxNone when the attribute is absent or the read
// fails. In a children list, a child that cannot be obtained is a null pointer.
using AxValue = std::variant<AxNone, std::string, AxPoint, AxSize, AxElementRef,
                             std::vector<AxElementRef>, AxOther>;

class AxElement {
 public:
  virtual ~AxElement() = default;
  // Reads one attribute. Never throws; a dead element reads AxNone everywhere.
  virtual AxValue copy_attribute(std::string_view name) = 0;
};

// One node of a walk: the raw attribute reads of one element. Text reads that gave
// no text are "", geometry that gave none (or another kind) is 0, 0.
struct AxRawNode {
  std::string role;
  std::string title;
  std::string description;
  std::string value;
  std::uint64_t depth = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const AxRawNode&, const AxRawNode&) = default;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the accessibility interface may be used (AT-SPI: the bus answers). Never
  // prompts.
  virtual bool is_trusted() = 0;

  // The system-wide element; its AXFocusedApplication is the focused application,
  // whose AXFocusedWindow is the focused window. nullptr when there is none.
  virtual AxElementRef system_wide() = 0;

  // The window's tree in pre-order (an element before its children, children in
  // their order), the window itself first at depth 0. A node is read only while the
  // list holds fewer than `max_nodes` nodes and its depth is at most `max_depth`;
  // once either limit stops a node, nothing below it is visited. Each node reads, in
  // this order, AXPosition, AXSize, AXTitle, AXDescription, AXRole, AXValue, then
  // AXChildren. The default walks through copy_attribute; a backend may override it
  // with a faster way (batched or cached reads) that gives the same nodes.
  virtual std::vector<AxRawNode> walk(const AxElementRef& window, std::size_t max_nodes,
                                      std::uint64_t max_depth);
};

// The default walk, usable by overrides as a fallback.
std::vector<AxRawNode> walk_by_attributes(const AxElementRef& window, std::size_t max_nodes,
                                          std::uint64_t max_depth);

// Attribute helpers with the program's defaults: text or "", point/size or 0, 0.
std::string ax_text(AxElement& element, std::string_view name);
AxPoint ax_point(AxElement& element, std::string_view name);
AxSize ax_size(AxElement& element, std::string_view name);

}  // namespace mc::platform
