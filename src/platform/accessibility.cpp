/*
 * Reads an element tree into a flat, pre-ordered list by recursing through copy_attribute, with
 * ax_text, ax_point and ax_size turning an absent or wrong-kind read into "" or 0, 0.
 * walk_by_attributes starts the recursion at depth 0 with an empty list. Accessibility::walk
 * forwards to it, so overrides can reuse the same walk.
 */
#include "platform/accessibility.hpp"

namespace mc::platform {
namespace {

void walk_node(const AxElementRef& element, std::uint64_t depth, std::size_t max_nodes,
               std::uint64_t max_depth, std::vector<AxRawNode>& nodes) {
  // Limits are tested on entry: a full list or a node too deep stops here.
  if (nodes.size() >= max_nodes || depth > max_depth || !element) return;
  // The reads follow the order the walk contract names: position, size, title, description, role,
  // value.
  AxRawNode node;
  node.depth = depth;
  {
    AxPoint pos = ax_point(*element, AX_POSITION);
    AxSize size = ax_size(*element, AX_SIZE);
    node.x = pos.x;
    node.y = pos.y;
    node.width = size.width;
    node.height = size.height;
    node.title = ax_text(*element, AX_TITLE);
    node.description = ax_text(*element, AX_DESCRIPTION);
    node.role = ax_text(*element, AX_ROLE);
    node.value = ax_text(*element, AX_VALUE);
  }
  // The node is pushed before its children are read, which gives pre-order. For example, a window
  // with two leaf children and max_nodes 2 yields the window and the first child only.
  nodes.push_back(std::move(node));
  AxValue children = element->copy_attribute(AX_CHILDREN);
  // Any other kind of value, including AxNone from a dead element, ends the descent here; the node
  // itself stays in the list.
  auto* list = std::get_if<std::vector<AxElementRef>>(&children);
  if (!list) return;
  for (const AxElementRef& child : *list) {
    if (!child) continue;  // a child the list could not give
    // With max_depth 0 only the window is kept, since its children enter at depth 1 and return at
    // once.
    walk_node(child, depth + 1, max_nodes, max_depth, nodes);
  }
}

}  // namespace

std::string ax_text(AxElement& element, std::string_view name) {
  AxValue v = element.copy_attribute(name);
  // Moving out of the local variant hands the text back without a second copy.
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return {};
}

AxPoint ax_point(AxElement& element, std::string_view name) {
  AxValue v = element.copy_attribute(name);
  if (auto* p = std::get_if<AxPoint>(&v)) return *p;
  return {};
}

AxSize ax_size(AxElement& element, std::string_view name) {
  AxValue v = element.copy_attribute(name);
  if (auto* s = std::get_if<AxSize>(&v)) return *s;
  return {};
}

std::vector<AxRawNode> walk_by_attributes(const AxElementRef& window, std::size_t max_nodes,
                                          std::uint64_t max_depth) {
  std::vector<AxRawNode> nodes;
  walk_node(window, 0, max_nodes, max_depth, nodes);
  return nodes;
}

std::vector<AxRawNode> Accessibility::walk(const AxElementRef& window, std::size_t max_nodes,
                                           std::uint64_t max_depth) {
  return walk_by_attributes(window, max_nodes, max_depth);
}

}  // namespace mc::platform
