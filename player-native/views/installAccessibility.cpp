// The accessibility binding `__tavrinAccessibility`: one method, `update`, that reads the program's tree with
// strict checks and fixed limits and merges it into the player's shared tree. Nothing is applied unless the
// whole message read cleanly.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "host/BindingGlobal.h"
#include "host/PlayerInstallers.h"
#include "host/TypedError.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {

// Named so that its readers cannot meet another binding's in a unity batch.
namespace accessibility_binding {
namespace {

constexpr const char* kA11yGlobal = "__tavrinAccessibility";
constexpr const char* kA11yOutlived = "Error: __tavrinAccessibility outlived its player";
constexpr std::string_view kA11yPrefix = "__tavrinAccessibility.update: ";
// Limits one text, in UTF-8 bytes; the sum over an update has its own limit in readText.
constexpr size_t kA11yMaxTextBytes = 65536;
constexpr size_t kA11yMaxUpdateNodes = 65536;
// Counts the child references of all nodes in one update together, not those of a single node.
constexpr size_t kA11yMaxUpdateChildren = 65536;
constexpr double kA11yMaxId = 9007199254740991.0;  // 2^53 - 1, the largest integer a double holds exactly
// Whether a text is one the tree holds and counts against its bytes of text.
constexpr bool kHeld = true;
constexpr bool kNotHeld = false;

constexpr std::string_view kTakesTree = "it takes the tree";
constexpr std::string_view kTreeNotObject = "the tree must be an object";
constexpr std::string_view kScaleNotFinite = "the scale must be a finite number";
constexpr std::string_view kScaleNotPositive = "the scale must be positive";
constexpr std::string_view kTooManyNodes = "an update holds more than 65536 nodes";
constexpr std::string_view kNodeNotObject = "a node must be an object";
constexpr std::string_view kToggledWord = "toggled must be \"true\", \"false\" or \"mixed\"";
constexpr std::string_view kBoundsShape = "a node's bounds must be [x, y, width, height]";
constexpr std::string_view kBoundNotFinite = "a bound must be a finite number";
constexpr std::string_view kTooManyChildren = "an update names more than 65536 children";
constexpr std::string_view kTooMuchText = "an update holds more than 16777216 bytes of text";
constexpr std::string_view kNotRole = "\" is not a role of the accessibility toolkit";
constexpr std::string_view kNotAction = "\" is not an action the player routes";
// This text and the next are for an update that read cleanly but could not be merged; the texts
// above refuse the message itself.
constexpr std::string_view kEmptied =
    "the tree would hold more than 65536 nodes or 262144 child references, so it was emptied";
constexpr std::string_view kEmptiedOfText = "the tree would hold more than 16777216 bytes of text, so it was emptied";

// For a message of the wrong shape or with a value that is not allowed. Because it never returns,
// callers may dereference an optional straight after refusing its absence, and readArray may end
// without a return.
[[noreturn]] void refuse(jsi::Runtime& runtime, std::string_view text) {
  std::string message = "TypeError: ";
  message.append(kA11yPrefix).append(text);
  throw typedError(runtime, message);
}

// For a message that goes over a count or a byte limit, so the program can tell "too much" from
// "malformed" by the kind of error.
[[noreturn]] void refuseSize(jsi::Runtime& runtime, std::string_view text) {
  std::string message = "RangeError: ";
  message.append(kA11yPrefix).append(text);
  throw typedError(runtime, message);
}

std::string joined(std::string_view what, std::string_view rule) {
  std::string text(what);
  text.append(rule);
  return text;
}

// Property names made once per call rather than once per read.
struct A11yNames {
  // The names belong to the runtime they were made in, so this struct must not outlive it; it
  // lives inside a reader that is made for one call.
  explicit A11yNames(jsi::Runtime& rt)
      : root(id(rt, "root")),
        focus(id(rt, "focus")),
        scale(id(rt, "scale")),
        nodes(id(rt, "nodes")),
        nodeId(id(rt, "id")),
        key(id(rt, "key")),
        role(id(rt, "role")),
        label(id(rt, "label")),
        description(id(rt, "description")),
        value(id(rt, "value")),
        language(id(rt, "language")),
        numericValue(id(rt, "numericValue")),
        minNumericValue(id(rt, "minNumericValue")),
        maxNumericValue(id(rt, "maxNumericValue")),
        toggled(id(rt, "toggled")),
        expanded(id(rt, "expanded")),
        selected(id(rt, "selected")),
        disabled(id(rt, "disabled")),
        modal(id(rt, "modal")),
        busy(id(rt, "busy")),
        bounds(id(rt, "bounds")),
        children(id(rt, "children")),
        actions(id(rt, "actions")) {}
  static jsi::PropNameID id(jsi::Runtime& rt, const char* name) { return jsi::PropNameID::forAscii(rt, name); }

  jsi::PropNameID root, focus, scale, nodes, nodeId, key, role, label, description, value, language, numericValue,
      minNumericValue, maxNumericValue, toggled, expanded, selected, disabled, modal, busy, bounds, children,
      actions;
};

// Reads one update message; every refusal throws before anything is applied.
class A11yUpdateReader {
 public:
  // One reader serves one message. The child and text totals start at zero here and are not reset
  // by read, so a second message through the same reader would be charged for the first.
  explicit A11yUpdateReader(jsi::Runtime& runtime) : rt_(runtime), names_(runtime) {}

  // The fields are read in a fixed order and the first one that fails decides the error. Only the
  // form of the ids is checked here, not whether the root, the focus or a child names a node of
  // the message.
  AccessibilityUpdate read(const jsi::Value& message) {
    if (!message.isObject()) refuse(rt_, kTreeNotObject);
    const jsi::Object tree = message.getObject(rt_);
    AccessibilityUpdate update;
    update.root = readId(tree.getProperty(rt_, names_.root), "the root");
    update.focus = readId(tree.getProperty(rt_, names_.focus), "the focus");
    const jsi::Value scale = tree.getProperty(rt_, names_.scale);
    if (!scale.isNumber() || !std::isfinite(scale.getNumber())) refuse(rt_, kScaleNotFinite);
    // NaN and the infinities were refused by the line before, so this one turns away zero and
    // negative scales.
    if (!(scale.getNumber() > 0)) refuse(rt_, kScaleNotPositive);
    update.scale = scale.getNumber();

    const jsi::Array nodes = readArray(tree.getProperty(rt_, names_.nodes), "the nodes");
    const size_t count = nodes.size(rt_);
    // The count is tested before the reserve, so an oversized array costs no allocation: 65536
    // nodes pass and 65537 are refused.
    if (count > kA11yMaxUpdateNodes) refuseSize(rt_, kTooManyNodes);
    update.nodes.reserve(count);
    for (size_t i = 0; i < count; ++i) update.nodes.push_back(readNode(nodes.getValueAtIndex(rt_, i)));
    return update;
  }

 private:
  // The id, key, role, bounds, children and actions are required; the other fields may be left
  // out. Only undefined counts as left out, so a null label or flag is refused like any other
  // wrong type.
  AccessibilityNode readNode(const jsi::Value& value) {
    if (!value.isObject()) refuse(rt_, kNodeNotObject);
    const jsi::Object object = value.getObject(rt_);
    AccessibilityNode node;
    node.id = readId(object.getProperty(rt_, names_.nodeId), "a node's id");
    node.key = readText(object.getProperty(rt_, names_.key), "a node's key", kHeld);
    // The role's text is looked up and then dropped, as the node keeps only the enum value. It is
    // therefore not charged to the update's text total, though the limit for a single text still
    // applies.
    const std::string role = readText(object.getProperty(rt_, names_.role), "a node's role", kNotHeld);
    const std::optional<AccessibilityRole> known = accessibilityRoleNamed(role);
    if (!known) refuse(rt_, "\"" + role + std::string(kNotRole));
    node.role = *known;
    node.label = optionalText(object.getProperty(rt_, names_.label), "label", kHeld);
    node.description = optionalText(object.getProperty(rt_, names_.description), "description", kHeld);
    node.value = optionalText(object.getProperty(rt_, names_.value), "value", kHeld);
    node.language = optionalText(object.getProperty(rt_, names_.language), "language", kHeld);
    node.numericValue = optionalNumber(object.getProperty(rt_, names_.numericValue), "numericValue");
    node.minNumericValue = optionalNumber(object.getProperty(rt_, names_.minNumericValue), "minNumericValue");
    node.maxNumericValue = optionalNumber(object.getProperty(rt_, names_.maxNumericValue), "maxNumericValue");
    // The word becomes a number: 0 for false, 1 for true, 2 for mixed. When it is absent the node
    // keeps its default, and any other word, an empty one included, is refused.
    if (const std::optional<std::string> toggled =
            optionalText(object.getProperty(rt_, names_.toggled), "toggled", kNotHeld)) {
      if (*toggled == "false") node.toggled = 0;
      else if (*toggled == "true") node.toggled = 1;
      else if (*toggled == "mixed") node.toggled = 2;
      else refuse(rt_, kToggledWord);
    }
    // Expanded and selected stay optional, so a node that says nothing about them differs from one
    // that says false. For disabled, modal and busy that difference is given up and absence means
    // false.
    node.expanded = optionalFlag(object.getProperty(rt_, names_.expanded), "expanded");
    node.selected = optionalFlag(object.getProperty(rt_, names_.selected), "selected");
    node.disabled = optionalFlag(object.getProperty(rt_, names_.disabled), "disabled").value_or(false);
    node.modal = optionalFlag(object.getProperty(rt_, names_.modal), "modal").value_or(false);
    node.busy = optionalFlag(object.getProperty(rt_, names_.busy), "busy").value_or(false);
    readBounds(object.getProperty(rt_, names_.bounds), node);
    readChildren(object.getProperty(rt_, names_.children), node);
    readActions(object.getProperty(rt_, names_.actions), node);
    return node;
  }

  // Needs exactly four finite numbers. A negative width or height becomes 0 rather than an error,
  // while x and y may be negative: [-10, 20, -5, 30] gives x -10, y 20, width 0 and height 30.
  void readBounds(const jsi::Value& value, AccessibilityNode& node) {
    const jsi::Array bounds = readArray(value, "a node's bounds");
    if (bounds.size(rt_) != 4) refuse(rt_, kBoundsShape);
    double edges[4];
    for (size_t i = 0; i < 4; ++i) {
      const jsi::Value bound = bounds.getValueAtIndex(rt_, i);
      if (!bound.isNumber() || !std::isfinite(bound.getNumber())) refuse(rt_, kBoundNotFinite);
      edges[i] = bound.getNumber();
    }
    node.x = edges[0];
    node.y = edges[1];
    node.width = edges[2] < 0 ? 0 : edges[2];
    node.height = edges[3] < 0 ? 0 : edges[3];
  }

  void readChildren(const jsi::Value& value, AccessibilityNode& node) {
    const jsi::Array children = readArray(value, "a node's children");
    const size_t count = children.size(rt_);
    // Compares with what is left of the limit. The total never passes the maximum, so the
    // subtraction cannot wrap below zero. With 65000 children already counted 536 remain: a node
    // with 536 passes and one with 537 is refused, before anything is reserved for it.
    if (count > kA11yMaxUpdateChildren - childTotal_) refuseSize(rt_, kTooManyChildren);
    childTotal_ += count;
    node.children.reserve(count);
    for (size_t i = 0; i < count; ++i) node.children.push_back(readId(children.getValueAtIndex(rt_, i), "a child id"));
  }

  // Each name must be known, or the whole update is refused. The order given is kept, and so are
  // repeated actions.
  void readActions(const jsi::Value& value, AccessibilityNode& node) {
    const jsi::Array actions = readArray(value, "a node's actions");
    const size_t count = actions.size(rt_);
    node.actions.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const std::string name = readText(actions.getValueAtIndex(rt_, i), "an action", kNotHeld);
      const std::optional<AccessibilityAction> action = accessibilityActionNamed(name);
      if (!action) refuse(rt_, "\"" + name + std::string(kNotAction));
      node.actions.push_back(*action);
    }
  }

  uint64_t readId(const jsi::Value& value, std::string_view what) {
    if (!value.isNumber() || !std::isfinite(value.getNumber())) refuse(rt_, joined(what, " must be a finite number"));
    const double number = value.getNumber();
    // Refuses 0, negatives, fractions such as 1.5 and everything from 2^53 up, so the cast below
    // is exact. Above the limit neighbouring integers share a double: 2^53 + 1 would arrive as
    // 2^53, and two nodes could end up with one id.
    if (number < 1 || number > kA11yMaxId || std::floor(number) != number) {
      refuse(rt_, joined(what, " must be a positive integer"));
    }
    return static_cast<uint64_t>(number);
  }

  // The length limit counts the bytes as given; NULs go afterwards. A text the tree holds (`held`: a key,
  // label, description, value or language) counts towards the tree's own limit as the tree counts it,
  // reached here before the update is held whole.
  std::string readText(const jsi::Value& value, std::string_view what, bool held) {
    if (!value.isString()) refuse(rt_, joined(what, " must be a string"));
    std::string text = value.getString(rt_).utf8(rt_);
    if (text.size() > kA11yMaxTextBytes) refuseSize(rt_, joined(what, " is longer than 65536 bytes"));
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    if (held) {
      // Added after the NULs are gone, so a text of three letters and one NUL counts as 3. A
      // single text adds at most 65536 bytes and the total is tested after each, so the sum cannot
      // overflow before it is refused; a total exactly at the limit passes.
      textTotal_ += text.size();
      if (textTotal_ > PlayerAccessibility::kMaxTextBytes) refuseSize(rt_, kTooMuchText);
    }
    return text;
  }

  // Absence costs nothing against the text total; a text that is present, even an empty one, goes
  // through the same checks as a required one.
  std::optional<std::string> optionalText(const jsi::Value& value, std::string_view what, bool held) {
    if (value.isUndefined()) return std::nullopt;
    return readText(value, what, held);
  }

  // Absent stays distinct from 0, so a node without a numeric value is not taken for one whose
  // value is zero.
  std::optional<double> optionalNumber(const jsi::Value& value, std::string_view what) {
    if (value.isUndefined()) return std::nullopt;
    if (!value.isNumber() || !std::isfinite(value.getNumber())) refuse(rt_, joined(what, " must be a finite number"));
    return value.getNumber();
  }

  std::optional<bool> optionalFlag(const jsi::Value& value, std::string_view what) {
    if (value.isUndefined()) return std::nullopt;
    if (!value.isBool()) refuse(rt_, joined(what, " must be a boolean"));
    return value.getBool();
  }

  jsi::Array readArray(const jsi::Value& value, std::string_view what) {
    if (value.isObject()) {
      jsi::Object object = value.getObject(rt_);
      // Moving the object lets getArray take over its reference instead of making another. An
      // object that is no array falls through to the refusal below, as does a value that is no
      // object.
      if (object.isArray(rt_)) return std::move(object).getArray(rt_);
    }
    refuse(rt_, joined(what, " must be an array"));
  }

  jsi::Runtime& rt_;
  const A11yNames names_;
  size_t childTotal_ = 0;
  size_t textTotal_ = 0;
};

}  // namespace
}  // namespace accessibility_binding

// Uses the player's tree when the context has one and makes a private one otherwise. The function
// gets the tree through a WeakHold, so for a private tree the returned pointer is what the caller
// must keep for as long as update should work.
std::shared_ptr<void> installAccessibility(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  using namespace accessibility_binding;
  std::shared_ptr<PlayerAccessibility> tree =
      context.accessibility ? context.accessibility : std::make_shared<PlayerAccessibility>();
  jsi::Object binding(runtime);
  binding.setProperty(
      runtime, "update",
      lateWeakHostFunction(runtime, "update", 1, tree, kA11yOutlived,
                           [](jsi::Runtime& rt, const WeakHold<PlayerAccessibility>& hold, const jsi::Value&,
                              const jsi::Value* args, size_t count) -> jsi::Value {
                             // Calling with no argument gets its own text; an explicit undefined
                             // goes on to the reader and is refused as not being an object.
                             if (count == 0) refuse(rt, kTakesTree);
                             // The temporary reader starts with zero totals for this call. It
                             // throws before the tree is even asked for, so a malformed message
                             // leaves the tree as it was.
                             AccessibilityUpdate update = A11yUpdateReader(rt).read(args[0]);
                             const std::shared_ptr<PlayerAccessibility> held = hold(rt);
                             AccessibilityLimit broke = AccessibilityLimit::none;
                             // Unlike a refusal by the reader, this failure is reported as having
                             // emptied the tree, so the program cannot count on nodes it sent
                             // earlier. The limit that broke picks the text; anything other than
                             // the text limit gets the wording about nodes and child references.
                             if (!held->apply(std::move(update), &broke))
                               refuseSize(rt, broke == AccessibilityLimit::text ? kEmptiedOfText : kEmptied);
                             return jsi::Value::undefined();
                           }));
  defineBindingGlobal(runtime, kA11yGlobal, jsi::Value(runtime, binding));
  return tree;
}

}  // namespace tavrin::player
