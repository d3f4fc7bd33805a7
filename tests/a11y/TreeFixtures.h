#pragma once
// Small builders for accessibility updates and readers of what the tree hands the toolkit.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "views/PlayerAccessibility.h"

namespace tavrin::player::testing {

inline AccessibilityNode a11yNode(uint64_t id, std::string key, std::vector<uint64_t> children = {},
                                  AccessibilityRole role = AccessibilityRole::Pane) {
  AccessibilityNode node;
  node.id = id;
  node.key = std::move(key);
  node.role = role;
  node.children = std::move(children);
  return node;
}

inline AccessibilityUpdate a11yUpdate(uint64_t root, uint64_t focus, std::vector<AccessibilityNode> nodes,
                                      double scale = 1.0) {
  return AccessibilityUpdate{root, focus, scale, std::move(nodes)};
}

// Root 1 ("root", children [2]) and a button 2 ("play"), focus on the root.
inline AccessibilityUpdate a11yFirstExample() {
  return a11yUpdate(1, 1, {a11yNode(1, "root", {2}), a11yNode(2, "play", {}, *accessibilityRoleNamed("button"))});
}

inline std::vector<uint64_t> a11yIds(const a11y::TreeUpdate& update) {
  std::vector<uint64_t> ids;
  for (const auto& entry : update.nodes) ids.push_back(entry.first);
  return ids;
}

// Everything the tree holds now, as the toolkit sees it (id → node), with the focus and root.
struct A11ySnapshot {
  std::map<uint64_t, a11y::Node> nodes;
  uint64_t root = 0;
  uint64_t focus = 0;
  uint64_t revision = 0;
};

inline A11ySnapshot a11ySnapshot(const PlayerAccessibility& tree) {
  A11ySnapshot snapshot;
  std::optional<a11y::TreeUpdate> full = tree.buildFull(snapshot.revision);
  if (!full) return snapshot;
  snapshot.root = full->tree ? full->tree->root : 0;
  snapshot.focus = full->focus;
  for (auto& [id, node] : full->nodes) snapshot.nodes.emplace(id, std::move(node));
  return snapshot;
}

// The tree's shape rules: empty, or one root from which every node hangs by exactly one chain; no dangling,
// repeated or root-naming child; within the limits. An empty text when they hold.
inline std::string a11yBrokenRule(const A11ySnapshot& s) {
  if (s.nodes.empty()) return s.root == 0 ? "" : "an empty tree names a root";
  if (!s.nodes.contains(s.root)) return "the root names no node";
  if (!s.nodes.contains(s.focus)) return "the focus names no node";
  std::map<uint64_t, int> parents;
  size_t references = 0;
  for (const auto& [id, node] : s.nodes) {
    std::set<uint64_t> seen;
    for (uint64_t child : node.children) {
      ++references;
      if (!s.nodes.contains(child)) return "node " + std::to_string(id) + " names a missing child";
      if (!seen.insert(child).second) return "node " + std::to_string(id) + " repeats a child";
      if (child == s.root) return "node " + std::to_string(id) + " names the root";
      ++parents[child];
    }
  }
  for (const auto& [id, count] : parents) {
    if (count != 1) return "node " + std::to_string(id) + " has " + std::to_string(count) + " parents";
  }
  std::vector<uint64_t> stack{s.root};
  std::set<uint64_t> reached;
  while (!stack.empty()) {
    const uint64_t id = stack.back();
    stack.pop_back();
    if (!reached.insert(id).second) return "a cycle through node " + std::to_string(id);
    for (uint64_t child : s.nodes.at(id).children) stack.push_back(child);
  }
  if (reached.size() != s.nodes.size()) return "a node the root does not reach";
  if (s.nodes.size() > PlayerAccessibility::kMaxNodes || references > PlayerAccessibility::kMaxChildReferences) {
    return "over the limits";
  }
  return "";
}

}  // namespace tavrin::player::testing
