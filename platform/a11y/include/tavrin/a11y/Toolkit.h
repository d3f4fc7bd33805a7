#pragma once
// The accessibility toolkit's data: a node, a tree update that owns the nodes pushed into it, and the action
// request an assistive technology sends back. Roles and actions are the toolkit's own numbers; whoever needs
// their names keeps one table of number and name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::a11y {

using NodeId = uint64_t;

// 182 roles, numbered 0 to 181.
enum class Role : uint8_t { Unknown = 0, Pane = 20 };
inline constexpr size_t kRoleCount = 182;

// The toolkit numbers more actions than these; a player routes only these six.
enum class Action : uint8_t {
  Click = 0,
  Focus = 1,
  Decrement = 6,
  Increment = 7,
  ScrollIntoView = 15,
  SetValue = 20,
};

enum class Toggled : uint8_t { False = 0, True = 1, Mixed = 2 };

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

// A 2-D affine transform [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f.
struct Affine {
  std::array<double, 6> coefficients{1, 0, 0, 1, 0, 0};
  static Affine scale(double factor) { return Affine{{factor, 0, 0, factor, 0, 0}}; }
  bool operator==(const Affine&) const = default;
};

struct Node {
  explicit Node(Role nodeRole) : role(nodeRole) {}

  Role role;
  std::optional<std::string> authorId;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> value;
  std::optional<std::string> language;
  std::optional<double> numericValue;
  std::optional<double> minNumericValue;
  std::optional<double> maxNumericValue;
  std::optional<Toggled> toggled;
  std::optional<bool> expanded;
  std::optional<bool> selected;
  bool disabled = false;
  bool modal = false;
  bool busy = false;
  std::optional<Rect> bounds;
  std::optional<Affine> transform;
  std::vector<NodeId> children;
  std::vector<Action> actions;

  bool operator==(const Node&) const = default;
};

struct Tree {
  NodeId root = 0;
  bool operator==(const Tree&) const = default;
};

// Nodes pushed into an update belong to it; the update belongs to whoever holds it and goes to the adapter by
// move.
class TreeUpdate {
 public:
  TreeUpdate(size_t capacity, NodeId focusId) : focus(focusId) { nodes.reserve(capacity); }
  void push(NodeId id, Node&& node) { nodes.emplace_back(id, std::move(node)); }

  std::vector<std::pair<NodeId, Node>> nodes;
  std::optional<Tree> tree;
  NodeId focus = 0;
};

// What an action carries: nothing, a number (setValue on a slider), a text (setValue on a text field) or the
// rectangle of a scroll target.
using ActionData = std::variant<std::monostate, double, std::string, Rect>;

// Made by the adapter on its own thread and handed to the callback, which owns it until it returns.
struct ActionRequest {
  Action action = Action::Click;
  NodeId target = 0;
  ActionData data;
};

}  // namespace tavrin::a11y
