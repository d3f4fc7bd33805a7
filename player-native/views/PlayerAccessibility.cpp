/*
 * Keeps a tree of accessibility nodes up to date and converts it for the accessibility toolkit.
 * apply() merges an update in place when the tree's shape stays the same, and otherwise rebuilds
 * the tree from its root and checks the limits. Each changed node is stamped with the new
 * revision, so buildFull() can hand over everything and buildChanges() only what is newer than a
 * given revision. Requests from the toolkit go the other way, through toActionMessage(), which
 * turns them into JSON messages. One mutex guards the tree, and the change listener is called
 * after it is released.
 */
#include "views/PlayerAccessibility.h"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/JsonWriter.h"

namespace tavrin::player {

namespace {

// The toolkit's role numbers are the positions in this table.
constexpr std::array<std::string_view, a11y::kRoleCount> kRoles = {
    "unknown", "textRun", "cell", "label", "image", "link", "row", "listItem", "listMarker", "treeItem",
    "listBoxOption", "menuItem", "menuListOption", "paragraph", "genericContainer", "checkBox", "radioButton", "textInput", "button", "defaultButton",
    "pane", "rowHeader", "columnHeader", "rowGroup", "list", "table", "layoutTableCell", "layoutTableRow", "layoutTable", "switch",
    "menu", "multilineTextInput", "searchInput", "dateInput", "dateTimeInput", "weekInput", "monthInput", "timeInput", "emailInput", "numberInput",
    "passwordInput", "phoneNumberInput", "urlInput", "abbr", "alert", "alertDialog", "application", "article", "audio", "banner",
    "blockquote", "canvas", "caption", "caret", "code", "colorWell", "comboBox", "editableComboBox", "complementary", "comment",
    "contentDeletion", "contentInsertion", "contentInfo", "definition", "descriptionList", "details", "dialog", "disclosureTriangle", "document", "embeddedObject",
    "emphasis", "feed", "figureCaption", "figure", "footer", "form", "grid", "gridCell", "group", "header",
    "heading", "iframe", "iframePresentational", "imeCandidate", "keyboard", "legend", "lineBreak", "listBox", "log", "main",
    "mark", "marquee", "math", "menuBar", "menuItemCheckBox", "menuItemRadio", "menuListPopup", "meter", "navigation", "note",
    "pluginObject", "progressIndicator", "radioGroup", "region", "rootWebArea", "ruby", "rubyAnnotation", "scrollBar", "scrollView", "search",
    "section", "sectionFooter", "sectionHeader", "slider", "spinButton", "splitter", "status", "strong", "suggestion", "svgRoot",
    "tab", "tabList", "tabPanel", "term", "time", "timer", "titleBar", "toolbar", "tooltip", "tree",
    "treeGrid", "video", "webView", "window", "pdfActionableHighlight", "pdfRoot", "graphicsDocument", "graphicsObject", "graphicsSymbol", "docAbstract",
    "docAcknowledgements", "docAfterword", "docAppendix", "docBackLink", "docBiblioEntry", "docBibliography", "docBiblioRef", "docChapter", "docColophon", "docConclusion",
    "docCover", "docCredit", "docCredits", "docDedication", "docEndnote", "docEndnotes", "docEpigraph", "docEpilogue", "docErrata", "docExample",
    "docFootnote", "docForeword", "docGlossary", "docGlossRef", "docIndex", "docIntroduction", "docNoteRef", "docNotice", "docPageBreak", "docPageFooter",
    "docPageHeader", "docPageList", "docPart", "docPreface", "docPrologue", "docPullquote", "docQna", "docSubtitle", "docTip", "docToc",
    "listGrid", "terminal",
};

struct ActionEntry {
  std::string_view name;
  AccessibilityAction action;
};

// Searched in both directions. An action missing here has no name, so toActionMessage drops
// requests for it.
constexpr std::array<ActionEntry, 6> kActions = {{
    {"click", AccessibilityAction::Click},
    {"decrement", AccessibilityAction::Decrement},
    {"focus", AccessibilityAction::Focus},
    {"increment", AccessibilityAction::Increment},
    {"scrollIntoView", AccessibilityAction::ScrollIntoView},
    {"setValue", AccessibilityAction::SetValue},
}};

// Built once and never deleted, so lookups still work while static objects are being destroyed at
// exit. The keys point at the literals in kRoles, and the position is the role: "link" gives 5.
const std::unordered_map<std::string_view, AccessibilityRole>& rolesByName() {
  static const auto* byName = [] {
    auto* map = new std::unordered_map<std::string_view, AccessibilityRole>();
    map->reserve(kRoles.size());
    for (size_t i = 0; i < kRoles.size(); ++i) map->emplace(kRoles[i], static_cast<AccessibilityRole>(i));
    return map;
  }();
  return *byName;
}

// Indexed by the stored toggled number: 0, 1 or 2.
constexpr std::string_view kToggledNames[] = {"false", "true", "mixed"};

}  // namespace

// The match is exact, case included; an unknown name gives nullopt rather than the "unknown" role.
std::optional<AccessibilityRole> accessibilityRoleNamed(std::string_view name) {
  const auto& byName = rolesByName();
  const auto found = byName.find(name);
  if (found == byName.end()) return std::nullopt;
  return found->second;
}

// A number beyond the table reads as "unknown", so the result is never empty.
std::string_view accessibilityRoleName(AccessibilityRole role) {
  const auto index = static_cast<size_t>(role);
  return index < kRoles.size() ? kRoles[index] : kRoles[0];
}

std::optional<AccessibilityAction> accessibilityActionNamed(std::string_view name) {
  for (const ActionEntry& entry : kActions) {
    if (entry.name == name) return entry.action;
  }
  return std::nullopt;
}

// An empty name means the action is not in the table; callers must test for it.
std::string_view accessibilityActionName(AccessibilityAction action) {
  for (const ActionEntry& entry : kActions) {
    if (entry.action == action) return entry.name;
  }
  return {};
}

// ---- merging ----

namespace {

// Counts bytes of the key and the four optional texts. Both merges use it, which keeps the running
// total in textBytes_ consistent between them.
size_t textBytesOf(const AccessibilityNode& node) {
  size_t bytes = node.key.size();
  for (const std::optional<std::string>* text : {&node.label, &node.description, &node.value, &node.language})
    if (*text) bytes += (*text)->size();
  return bytes;
}

}  // namespace

// Returns false when a limit was broken. Such an update is still applied, as an empty tree, and
// `broke` tells which limit it was. The revision moves on only if a node, the root, the scale or
// the focus changed.
bool PlayerAccessibility::apply(AccessibilityUpdate update, AccessibilityLimit* broke) {
  std::unique_lock lock(mutex_);
  const uint64_t next = currentRevision_ + 1;
  AccessibilityLimit limit = AccessibilityLimit::none;
  // An update whose texts could pass the limit merged in place is settled instead, which checks it.
  size_t added = 0;
  for (const AccessibilityNode& node : update.nodes) added += textBytesOf(node);
  // The sum ignores the texts being replaced, so it is an upper bound: swapping a 100-byte label
  // for another of 100 bytes counts as 100 more. At worst this costs a full settle, which counts
  // exactly.
  const bool settles = isStructural(update) || textBytes_ + added > kMaxTextBytes;
  const bool changed = settles ? mergeSettled(update, next, limit) : mergeInPlace(update, next);
  if (broke) *broke = limit;
  const bool fits = limit == AccessibilityLimit::none;
  // Must follow the merge, which may have dropped the focused node or moved the root. A focus that
  // is not in the tree falls back to the root, which is 0 for an empty tree.
  const uint64_t focus = nodes_.contains(update.focus) ? update.focus : rootId_;
  // Both merges report a changed scale as a change, so returning here cannot lose one.
  if (!changed && focus == focusId_) return fits;
  focusId_ = focus;
  scaleFactor_ = update.scale;
  currentRevision_ = next;
  // Copied under the lock and called outside it: a listener that calls buildChanges takes the same
  // mutex and would otherwise deadlock.
  const std::function<void()> listener = changeListener_;
  lock.unlock();
  if (listener) listener();
  return fits;
}

// A call already under way uses its own copy, so the old listener may still run once after this
// returns.
void PlayerAccessibility::setListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  changeListener_ = std::move(listener);
}

// The shape changes with a new root, an unknown node or a different child list. The comparison is
// with the stored list, from which settle() has removed unusable children: if [2, 9] was stored as
// [2], sending [2, 9] again counts as structural each time.
bool PlayerAccessibility::isStructural(const AccessibilityUpdate& update) const {
  if (update.root != rootId_ || !nodes_.contains(update.root)) return true;
  for (const AccessibilityNode& node : update.nodes) {
    const auto stored = nodes_.find(node.id);
    if (stored == nodes_.end() || stored->second.children != node.children) return true;
  }
  return false;
}

// Called only when isStructural() is false, so every node is found and the set of reachable nodes
// cannot change.
bool PlayerAccessibility::mergeInPlace(AccessibilityUpdate& update, uint64_t next) {
  bool changed = false;
  for (AccessibilityNode& node : update.nodes) {
    AccessibilityNode& stored = nodes_.find(node.id)->second;
    if (stored == node) continue;
    nodeRevisions_[node.id] = next;
    // Has to come before the move, which empties the node's texts. The stored node is part of the
    // total, so the subtraction cannot go below zero: a total of 100 with a node going from 30 to
    // 50 bytes gives 120.
    textBytes_ = textBytes_ - textBytesOf(stored) + textBytesOf(node);
    stored = std::move(node);
    changed = true;
  }
  if (update.scale != scaleFactor_) {
    // The root carries the scale.
    nodeRevisions_[rootId_] = next;
    changed = true;
  }
  return changed;
}

// Lays the update over a copy of the tree, settles it, checks the limits and compares the result
// with the current tree to find which nodes to stamp. Only then does it replace nodes_, because
// the comparison needs the old nodes.
bool PlayerAccessibility::mergeSettled(AccessibilityUpdate& update, uint64_t next, AccessibilityLimit& broke) {
  NodeMap candidate = nodes_;
  for (AccessibilityNode& node : update.nodes) {
    const uint64_t id = node.id;
    candidate.insert_or_assign(id, std::move(node));
  }
  // Drops whatever cannot be reached from the root. If the root itself is missing, the result is
  // empty.
  NodeMap settled = settle(std::move(candidate), update.root);

  size_t references = 0, text = 0;
  for (const auto& entry : settled) {
    references += entry.second.children.size();
    text += textBytesOf(entry.second);
  }
  // Measured after settling, so nodes that were sent but not reachable do not count against the
  // limits.
  if (settled.size() > kMaxNodes || references > kMaxChildReferences) {
    broke = AccessibilityLimit::shape;
  } else if (text > kMaxTextBytes) {
    broke = AccessibilityLimit::text;
  }
  // A tree over a limit is emptied as a whole rather than cut to size. The text count is cleared
  // with it so that textBytes_ matches the stored nodes.
  if (broke != AccessibilityLimit::none) {
    settled.clear();
    text = 0;
  }
  textBytes_ = text;

  const uint64_t newRoot = settled.empty() ? 0 : update.root;
  const bool scaleChanged = update.scale != scaleFactor_;
  const bool rootMoved = newRoot != rootId_;
  // The walk below visits only nodes that are in the new tree, so the size is compared to notice
  // ones that went away.
  bool changed = settled.size() != nodes_.size() || rootMoved;
  // Both maps ascend by id, so one walk pairs each settled node with its current self. The root's toolkit node
  // carries the scale, so a node that gains or loses the root's place is written again even when it is equal.
  auto current = nodes_.begin();
  for (const auto& [id, node] : settled) {
    while (current != nodes_.end() && current->first < id) ++current;
    // If the root moves from 1 to 2 and both stay in the tree, both are stamped: 1 has to lose the
    // scale transform and 2 has to gain it.
    const bool carriesScale = id == newRoot || id == rootId_;
    const bool same = current != nodes_.end() && current->first == id && current->second == node &&
                      (!carriesScale || (!scaleChanged && !rootMoved));
    if (same) continue;
    nodeRevisions_[id] = next;
    changed = true;
  }

  rootId_ = newRoot;
  nodes_ = std::move(settled);
  // Stamps of dropped nodes must go too: buildChanges looks up every stamped id in nodes_ without
  // checking that it is there.
  for (auto stamp = nodeRevisions_.begin(); stamp != nodeRevisions_.end();) {
    stamp = nodes_.contains(stamp->first) ? std::next(stamp) : nodeRevisions_.erase(stamp);
  }
  return changed || scaleChanged;
}

// Walks down from the root and moves each node it reaches into the result, so every node ends up
// with one parent and loops are cut. With 1 -> [2, 3, 3] and 2 -> [3, 1], node 1 keeps [2, 3] and
// node 2 keeps nothing, since 1 claimed 3 first and is itself already taken out.
PlayerAccessibility::NodeMap PlayerAccessibility::settle(NodeMap nodes, uint64_t root) {
  NodeMap result;
  if (!nodes.contains(root)) return result;
  std::unordered_set<uint64_t> visited;
  visited.reserve(nodes.size());
  visited.insert(root);
  std::vector<uint64_t> stack{root};
  while (!stack.empty()) {
    const uint64_t id = stack.back();
    stack.pop_back();
    // An id is pushed only after it was found in the map and marked visited for the first time, so
    // the extract always finds its node.
    auto handle = nodes.extract(id);
    std::vector<uint64_t>& children = handle.mapped().children;
    // A parent claims all its children when it is expanded; an extracted node is always visited already.
    size_t kept = 0;
    for (const uint64_t child : children) {
      if (!nodes.contains(child) || !visited.insert(child).second) continue;
      // Compacts the list in place and keeps its order; the write position never passes the read
      // position.
      children[kept++] = child;
    }
    children.resize(kept);
    stack.insert(stack.end(), children.begin(), children.end());
    result.insert(std::move(handle));
  }
  return result;
}

// ---- toolkit side ----

uint64_t PlayerAccessibility::focusOrRoot() const { return nodes_.contains(focusId_) ? focusId_ : rootId_; }

// Reads rootId_ and scaleFactor_, so the caller must hold the mutex.
a11y::Node PlayerAccessibility::toToolkitNode(const AccessibilityNode& node) const {
  a11y::Node out(node.role);
  out.authorId = node.key;
  out.label = node.label;
  out.description = node.description;
  out.value = node.value;
  out.language = node.language;
  out.numericValue = node.numericValue;
  out.minNumericValue = node.minNumericValue;
  out.maxNumericValue = node.maxNumericValue;
  // A plain cast: the stored numbers have to match the order of the toolkit's enum.
  if (node.toggled) out.toggled = static_cast<a11y::Toggled>(*node.toggled);
  out.expanded = node.expanded;
  out.selected = node.selected;
  out.disabled = node.disabled;
  out.modal = node.modal;
  out.busy = node.busy;
  // The toolkit takes corners, not sizes: x 10 with width 30 becomes 10 to 40.
  out.bounds = a11y::Rect{node.x, node.y, node.x + node.width, node.y + node.height};
  out.children = node.children;
  out.actions = node.actions;
  // Only the root gets the transform, so a new scale needs no node but the root to be sent again.
  if (node.id == rootId_) out.transform = a11y::Affine::scale(scaleFactor_);
  return out;
}

// The revision is read under the same lock as the nodes, so the caller can pass it to buildChanges
// later without missing an update. It is set even when there is no tree and nullopt is returned.
std::optional<a11y::TreeUpdate> PlayerAccessibility::buildFull(uint64_t& revision) const {
  std::lock_guard lock(mutex_);
  revision = currentRevision_;
  if (nodes_.empty() || !nodes_.contains(rootId_)) return std::nullopt;
  a11y::TreeUpdate update(nodes_.size(), focusOrRoot());
  update.tree = a11y::Tree{rootId_};
  for (const auto& [id, node] : nodes_) update.push(id, toToolkitNode(node));
  // Remembered so that buildChanges can tell whether the toolkit has to be given a new root.
  sentRootId_ = rootId_;
  return update;
}

// Returns the nodes stamped after `since`, with the current focus. Removed nodes are not listed:
// they go missing from the child list of their parent, which is stamped for that change.
a11y::TreeUpdate PlayerAccessibility::buildChanges(uint64_t since, uint64_t& revision) const {
  std::lock_guard lock(mutex_);
  revision = currentRevision_;
  if (nodes_.empty() || !nodes_.contains(rootId_)) {
    // The desktop sees the root it knows replaced by one empty pane.
    if (sentRootId_ == 0) sentRootId_ = 1;
    a11y::TreeUpdate placeholder(1, sentRootId_);
    placeholder.tree = a11y::Tree{sentRootId_};
    placeholder.push(sentRootId_, a11y::Node(a11y::Role::Pane));
    return placeholder;
  }
  a11y::TreeUpdate update(0, focusOrRoot());
  if (rootId_ != sentRootId_) {
    update.tree = a11y::Tree{rootId_};
    sentRootId_ = rootId_;
  }
  for (const auto& [id, stamp] : nodeRevisions_) {
    // With `since` 4, a node stamped 5 is sent and one stamped 4 is not. The lookup cannot fail,
    // because mergeSettled erases the stamps of dropped nodes.
    if (stamp > since) update.push(id, toToolkitNode(nodes_.find(id)->second));
  }
  return update;
}

// Gives nullopt when the action has no name or the target has left the tree in the meantime, which
// can happen because the toolkit works from an earlier copy.
std::optional<std::string> PlayerAccessibility::toActionMessage(const a11y::ActionRequest& request) const {
  const std::string_view action = accessibilityActionName(request.action);
  if (action.empty()) return std::nullopt;
  std::string key;
  {
    // Only the key is copied under the lock; the message is put together after its release.
    std::lock_guard lock(mutex_);
    const auto node = nodes_.find(request.target);
    if (node == nodes_.end()) return std::nullopt;
    key = node->second.key;
  }
  // A click on the node with key "ok" gives
  // {"event":{"action":"click","key":"ok","type":"accessibility"},"kind":"input","version":1}.
  std::string message = R"({"event":{"action":)";
  appendJsonString(message, action);
  message += R"(,"key":)";
  appendJsonString(message, key);
  message += R"(,"type":"accessibility")";
  // A value is written only for a number or a text; a request with other data, or none, gets no
  // value field.
  if (const double* number = std::get_if<double>(&request.data)) {
    message += R"(,"value":)";
    appendJsonNumber(message, *number);
  } else if (const std::string* text = std::get_if<std::string>(&request.data)) {
    message += R"(,"value":)";
    appendJsonString(message, *text);
  }
  message += R"(},"kind":"input","version":1})";
  return message;
}

// ---- readers ----

uint64_t PlayerAccessibility::revision() const {
  std::lock_guard lock(mutex_);
  return currentRevision_;
}

size_t PlayerAccessibility::nodeCount() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

double PlayerAccessibility::scale() const {
  std::lock_guard lock(mutex_);
  return scaleFactor_;
}

// Writes the tree as one flat JSON array, parents before their children, in which children are
// named by key. The stack replaces recursion, and it runs empty because settling leaves no loops.
std::string PlayerAccessibility::describe() const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  bool first = true;
  std::vector<uint64_t> stack{rootId_};
  while (!stack.empty()) {
    const auto found = nodes_.find(stack.back());
    stack.pop_back();
    // For an empty tree the root id is not found, and the result is "[]".
    if (found == nodes_.end()) continue;
    const AccessibilityNode& node = found->second;
    if (!first) out += ',';
    first = false;
    out += R"({"key":)";
    appendJsonString(out, node.key);
    out += R"(,"role":)";
    appendJsonString(out, accessibilityRoleName(node.role));
    if (node.label) {
      out += R"(,"label":)";
      appendJsonString(out, *node.label);
    }
    if (node.value) {
      out += R"(,"value":)";
      appendJsonString(out, *node.value);
    }
    if (node.numericValue) {
      out += R"(,"numericValue":)";
      appendJsonNumber(out, *node.numericValue);
    }
    if (node.toggled) {
      out += R"(,"toggled":)";
      // A number outside the table is written as "false" instead of reading past its end.
      appendJsonString(out, *node.toggled < 3 ? kToggledNames[*node.toggled] : kToggledNames[0]);
    }
    // Expanded and selected have three states: when unset they are left out, which differs from
    // false. Disabled is written only when it is true.
    if (node.expanded) out += *node.expanded ? R"(,"expanded":true)" : R"(,"expanded":false)";
    if (node.selected) out += *node.selected ? R"(,"selected":true)" : R"(,"selected":false)";
    if (node.disabled) out += R"(,"disabled":true)";
    out += R"(,"actions":[)";
    for (size_t i = 0; i < node.actions.size(); ++i) {
      if (i > 0) out += ',';
      appendJsonString(out, accessibilityActionName(node.actions[i]));
    }
    out += R"(],"children":[)";
    bool firstChild = true;
    for (const uint64_t child : node.children) {
      const auto childNode = nodes_.find(child);
      if (childNode == nodes_.end()) continue;
      if (!firstChild) out += ',';
      firstChild = false;
      appendJsonString(out, childNode->second.key);
    }
    out += "]}";
    // Pushed in reverse so that the first child is popped first: [2, 3] goes on as 3, 2, and 2 is
    // written with everything below it before 3.
    stack.insert(stack.end(), node.children.rbegin(), node.children.rend());
  }
  out += ']';
  return out;
}

}  // namespace tavrin::player
