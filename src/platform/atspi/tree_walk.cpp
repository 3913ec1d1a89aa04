#include "platform/atspi/tree_walk.hpp"

#include <atspi/atspi.h>

#include <set>
#include <string>
#include <utility>

#include "platform/atspi/placement.hpp"
#include "platform/atspi/requests.hpp"

namespace mc::platform::atspi {
namespace {

// What one element of a walk needs, filled in stages.
struct WalkNode {
  Ref ref;
  std::uint64_t depth = 0;
  std::optional<std::uint32_t> role;
  std::string name;
  std::string description;
  std::vector<std::string> interfaces;
};

}  // namespace

std::vector<AxRawNode> walk_tree(const std::shared_ptr<Bus>& b, const Ref& root, const std::optional<Rect>& root_frame,
                                 const std::optional<Rect>& client_area, const CoordinateFrame& f, std::size_t max_nodes,
                                 std::uint64_t max_depth, bool& incomplete, std::map<Ref, bool>& documents) {
  incomplete = false;

  // The application's own cache: shape, names, roles, interfaces.
  std::map<Ref, CacheItem> cached;
  std::map<Ref, std::vector<Ref>> children;  // known child lists
  if (auto items = read_cache_items(
          b->call(method_call(root.bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems"), CALL_TIMEOUT_MS)
              .get())) {
    std::map<Ref, std::map<std::int32_t, Ref>> by_parent;
    for (CacheItem& item : *items) {
      by_parent[item.parent][item.index] = item.self;
      Ref self = item.self;
      cached.emplace(std::move(self), std::move(item));
    }
    for (const auto& [ref, item] : cached) {
      if (has_state(item.states, ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      auto it = by_parent.find(ref);
      std::size_t have = it == by_parent.end() ? 0 : it->second.size();
      if (item.child_count < 0 || have != static_cast<std::size_t>(item.child_count)) continue;
      std::vector<Ref> list;
      bool contiguous = true;
      if (it != by_parent.end()) {
        std::int32_t expect = 0;
        for (const auto& [index, child] : it->second) {
          if (index != expect++) contiguous = false;
          list.push_back(child);
        }
      }
      if (contiguous) children.emplace(ref, std::move(list));
    }
  }

  // States, for what the person sees: a node that is hidden (not "visible"; one
  // merely scrolled out of view still is), in a tree whose window says it is visible,
  // is not read, nor anything below it. Browsers keep hidden menus, popups and
  // buttons in their trees, which would otherwise spend the node limit before the
  // page is reached. A toolkit that never says "visible" is walked whole.
  std::map<Ref, std::vector<std::uint32_t>> states;
  std::map<Ref, std::uint32_t> roles;
  for (const auto& [ref, item] : cached) {
    states.emplace(ref, item.states);
    roles.emplace(ref, item.role);
  }
  if (!states.count(root))
    if (auto st = read_uint32s(b->call(method_call(root.bus, root.path, ACCESSIBLE, "GetState"), CALL_TIMEOUT_MS).get()))
      states.emplace(root, std::move(*st));
  const bool prune_hidden = states.count(root) && has_state(states[root], ATSPI_STATE_VISIBLE);
  // Not "showing" alone also marks rows scrolled out of view, which are kept: only a
  // document (a browser's background tab), a menu or menu item and what a menu holds
  // (a closed one) are left out for it, in a tree whose window says it is showing.
  const bool prune_unseen = prune_hidden && has_state(states[root], ATSPI_STATE_SHOWING);

  // The pre-order with the limits over what is known; nodes whose children or
  // states are unknown are fetched together, then the order is worked out again.
  std::vector<WalkNode> order;
  std::set<Ref> asked, state_asked;
  for (;;) {
    order.clear();
    std::vector<Ref> frontier, state_frontier;
    struct Item {
      Ref ref;
      std::uint64_t depth;
      bool in_menu = false;
    };
    std::vector<Item> stack{{root, 0}};
    while (!stack.empty() && order.size() < max_nodes) {
      Item cur = std::move(stack.back());
      stack.pop_back();
      if (cur.depth > max_depth) continue;
      bool state_unknown = false;
      if (prune_hidden && cur.depth > 0) {
        auto st = states.find(cur.ref);
        if (st != states.end() && !has_state(st->second, ATSPI_STATE_VISIBLE)) continue;
        if (prune_unseen && st != states.end() && !has_state(st->second, ATSPI_STATE_SHOWING)) {
          auto role = roles.find(cur.ref);
          if (cur.in_menu || (role != roles.end() && (is_document(role->second) || is_menu(role->second)))) continue;
        }
        // Unknown: asked for now; one that cannot be read counts as visible.
        if (st == states.end() && !state_asked.count(cur.ref)) {
          state_frontier.push_back(cur.ref);
          state_unknown = true;
        }
      }
      WalkNode n;
      n.ref = cur.ref;
      n.depth = cur.depth;
      order.push_back(std::move(n));
      if (state_unknown) continue;
      auto kids = children.find(cur.ref);
      if (kids == children.end()) {
        if (cur.depth < max_depth && order.size() < max_nodes && !asked.count(cur.ref))
          frontier.push_back(cur.ref);
        continue;
      }
      auto role = roles.find(cur.ref);
      bool menu = role != roles.end() && is_menu(role->second);
      for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it)
        if (!it->null()) stack.push_back({*it, cur.depth + 1, menu});
    }
    if (frontier.empty() && state_frontier.empty()) break;
    std::vector<Message> calls;
    for (const Ref& r : frontier) calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetChildren"));
    for (const Ref& r : state_frontier) {
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetState"));
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetRole"));
    }
    auto replies = b->call_all(std::move(calls), CALL_TIMEOUT_MS);
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      asked.insert(frontier[i]);
      auto kids = read_refs(replies[i].get());
      if (kids)
        for (const Ref& k : *kids)
          if (k.null()) incomplete = true;
      children[frontier[i]] = kids ? std::move(*kids) : std::vector<Ref>{};
    }
    for (std::size_t i = 0; i < state_frontier.size(); ++i) {
      state_asked.insert(state_frontier[i]);
      if (auto st = read_uint32s(replies[frontier.size() + 2 * i].get())) states[state_frontier[i]] = std::move(*st);
      if (auto role = read_uint32(replies[frontier.size() + 2 * i + 1].get())) roles[state_frontier[i]] = *role;
    }
  }

  // Role, name, description and interfaces of nodes the cache does not hold.
  std::vector<std::size_t> uncached;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = cached.find(order[i].ref);
    if (it == cached.end()) {
      uncached.push_back(i);
      continue;
    }
    order[i].role = it->second.role;
    order[i].name = it->second.name;
    order[i].description = it->second.description;
    order[i].interfaces = it->second.interfaces;
  }
  if (!uncached.empty()) {
    // One property per Get: Qt 5's adaptor reads a property name that GetAll does not
    // carry and crashes the application.
    std::vector<Message> calls;
    for (std::size_t i : uncached) {
      const Ref& r = order[i].ref;
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetRole"));
      calls.push_back(property_get(r, ACCESSIBLE, "Name"));
      calls.push_back(property_get(r, ACCESSIBLE, "Description"));
      calls.push_back(method_call(r.bus, r.path, ACCESSIBLE, "GetInterfaces"));
    }
    auto replies = b->call_all(std::move(calls), CALL_TIMEOUT_MS);
    for (std::size_t k = 0; k < uncached.size(); ++k) {
      WalkNode& n = order[uncached[k]];
      if (auto role = read_uint32(replies[4 * k].get())) n.role = *role;
      if (auto name = read_string(replies[4 * k + 1].get())) n.name = std::move(*name);
      if (auto description = read_string(replies[4 * k + 2].get())) n.description = std::move(*description);
      if (auto ifaces = read_strings(replies[4 * k + 3].get())) n.interfaces = std::move(*ifaces);
    }
  }

  // Extents and text (or value) of every node, all in flight at once.
  enum class Ask { Extents, Text, Value };
  std::vector<std::pair<std::size_t, Ask>> asks;
  std::vector<Message> calls;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const WalkNode& n = order[i];
    if (has_interface(n.interfaces, COMPONENT)) {
      asks.emplace_back(i, Ask::Extents);
      calls.push_back(get_extents(n.ref));
    }
    if (has_interface(n.interfaces, TEXT)) {
      asks.emplace_back(i, Ask::Text);
      calls.push_back(get_text(n.ref));
    } else if (has_interface(n.interfaces, VALUE)) {
      asks.emplace_back(i, Ask::Value);
      calls.push_back(property_get(n.ref, VALUE, "CurrentValue"));
    }
  }
  auto replies = b->call_all(std::move(calls), CALL_TIMEOUT_MS);

  // Where this window's extents lie, from the window (the first node).
  ExtentsPlacement place;
  if (root_frame)
    for (std::size_t k = 0; k < asks.size() && asks[k].first == 0; ++k)
      if (asks[k].second == Ask::Extents)
        if (auto e = read_extents(replies[k].get())) place = extents_placement(*e, *root_frame, client_area);
  std::vector<AxRawNode> out(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const WalkNode& n = order[i];
    AxRawNode& raw = out[i];
    raw.depth = n.depth;
    raw.title = n.name;
    raw.description = n.description;
    if (!n.role) continue;  // unreadable: the role stays ""
    if (*n.role == ATSPI_ROLE_DOCUMENT_WEB) {
      auto kids = children.find(n.ref);
      documents[n.ref] = kids != children.end() && kids->second.empty();
    }
    raw.role = role_name(*n.role);
    if (raw.role.empty() || *n.role == ATSPI_ROLE_EXTENDED) {
      if (auto s = read_string(b->call(method_call(n.ref.bus, n.ref.path, ACCESSIBLE, "GetRoleName"), CALL_TIMEOUT_MS)
                                   .get()))
        raw.role = *s;
    }
  }
  for (std::size_t k = 0; k < asks.size(); ++k) {
    AxRawNode& raw = out[asks[k].first];
    DBusMessage* reply = replies[k].get();
    switch (asks[k].second) {
      case Ask::Extents:
        if (auto e = read_extents(reply)) {
          Rect r = extents_in_points(*e, place, f);
          raw.x = r.x;
          raw.y = r.y;
          raw.width = r.width;
          raw.height = r.height;
        }
        break;
      case Ask::Text:
        if (auto t = read_string(reply)) raw.value = without_embedded_objects(std::move(*t));
        break;
      case Ask::Value:
        if (auto v = read_variant_double(reply)) raw.value = number_text(*v);
        break;
    }
  }
  return out;
}

}  // namespace mc::platform::atspi
