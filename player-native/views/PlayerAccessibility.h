#pragma once
// The player's accessibility tree: the nodes the JS program last described, merged update by update, with a
// revision per change so that each desktop bridge sends only what changed since it last looked. One per
// player, shared by the player, the accessibility binding (the writer) and every view's bridge (the readers).

#include <tavrin/a11y/Toolkit.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::player {

using AccessibilityRole = a11y::Role;
using AccessibilityAction = a11y::Action;

struct AccessibilityNode {
  uint64_t id = 0;
  std::string key;
  AccessibilityRole role = AccessibilityRole::Unknown;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> value;
  std::optional<std::string> language;
  std::optional<double> numericValue;
  std::optional<double> minNumericValue;
  std::optional<double> maxNumericValue;
  std::optional<uint8_t> toggled;  // 0 false, 1 true, 2 mixed
  std::optional<bool> expanded;
  std::optional<bool> selected;
  bool disabled = false;
  bool modal = false;
  bool busy = false;
  double x = 0, y = 0, width = 0, height = 0;
  std::vector<uint64_t> children;
  std::vector<AccessibilityAction> actions;

  bool operator==(const AccessibilityNode&) const = default;
};

struct AccessibilityUpdate {
  uint64_t root = 0;
  uint64_t focus = 0;
  double scale = 1.0;
  std::vector<AccessibilityNode> nodes;
};

std::optional<AccessibilityRole> accessibilityRoleNamed(std::string_view name);
// "unknown" for a number outside the table.
std::string_view accessibilityRoleName(AccessibilityRole role);
std::optional<AccessibilityAction> accessibilityActionNamed(std::string_view name);
// Empty for an action the player does not route.
std::string_view accessibilityActionName(AccessibilityAction action);

// Which of the tree's limits an emptied tree broke.
enum class AccessibilityLimit : uint8_t {
  none,
  shape,  // nodes or child references
  text,   // bytes of text alone
};

class PlayerAccessibility {
 public:
  static constexpr size_t kMaxNodes = 65536;
  static constexpr size_t kMaxChildReferences = 262144;
  // Of keys, labels, descriptions, values and languages together: every structural update copies the tree.
  static constexpr size_t kMaxTextBytes = 16 * 1024 * 1024;

  PlayerAccessibility() = default;
  PlayerAccessibility(const PlayerAccessibility&) = delete;
  PlayerAccessibility& operator=(const PlayerAccessibility&) = delete;

  // JS thread. False only when the merged tree broke a size limit and the tree was emptied instead; `broke`
  // then says which. The listener runs after the lock is released, so it may read the tree again.
  bool apply(AccessibilityUpdate update, AccessibilityLimit* broke = nullptr);
  // Any thread. A listener removed while an apply runs may still be called once by it.
  void setListener(std::function<void()> listener);

  // Any thread (the desktop adapter's). `revision` is the revision the result reflects.
  std::optional<a11y::TreeUpdate> buildFull(uint64_t& revision) const;
  // Never empty-handed: an emptied tree gives one bare "pane" under the root id last announced.
  a11y::TreeUpdate buildChanges(uint64_t since, uint64_t& revision) const;
  // The "input" message for the program, or nothing for an action it does not route or a node it lacks.
  std::optional<std::string> toActionMessage(const a11y::ActionRequest& request) const;

  uint64_t revision() const;
  size_t nodeCount() const;
  double scale() const;
  // The tree in pre-order as one line of JSON, for logs and tests.
  std::string describe() const;

 private:
  using NodeMap = std::map<uint64_t, AccessibilityNode>;

  bool isStructural(const AccessibilityUpdate& update) const;
  bool mergeInPlace(AccessibilityUpdate& update, uint64_t next);
  bool mergeSettled(AccessibilityUpdate& update, uint64_t next, AccessibilityLimit& broke);
  static NodeMap settle(NodeMap nodes, uint64_t root);
  a11y::Node toToolkitNode(const AccessibilityNode& node) const;
  uint64_t focusOrRoot() const;

  mutable std::mutex mutex_;
  NodeMap nodes_;
  size_t textBytes_ = 0;  // of nodes_
  std::map<uint64_t, uint64_t> nodeRevisions_;
  uint64_t rootId_ = 0;
  mutable uint64_t sentRootId_ = 0;  // written by the const builders
  uint64_t focusId_ = 0;
  double scaleFactor_ = 1.0;
  uint64_t currentRevision_ = 0;
  std::function<void()> changeListener_;
};

}  // namespace tavrin::player
