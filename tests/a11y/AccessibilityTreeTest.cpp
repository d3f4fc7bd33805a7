// The accessibility tree: how updates merge (in place or settled), what each change stamps, what the builders
// hand the toolkit, the limits, and the messages for the program.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "TreeFixtures.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

using testing::a11yFirstExample;
using testing::a11yIds;
using testing::a11yNode;
using testing::a11yUpdate;

// Ids of the nodes stamped after `since`, and the focus the change builder reports.
std::vector<uint64_t> changedSince(const PlayerAccessibility& tree, uint64_t since) {
  // The builder's revision goes unused here. The call also uses up a pending root announcement,
  // and for an emptied tree the result holds the id of the pane sent in its place, so an empty
  // list means a filled tree with no newer stamps.
  uint64_t revision = 0;
  return a11yIds(tree.buildChanges(since, revision));
}

std::map<uint64_t, std::vector<uint64_t>> childLists(const PlayerAccessibility& tree) {
  // Read back from the built snapshot, so the lists are those the tree kept, not those the update
  // asked for. A node the tree left out has no entry, and a comparison of the maps therefore
  // checks membership too.
  std::map<uint64_t, std::vector<uint64_t>> lists;
  for (const auto& [id, node] : testing::a11ySnapshot(tree).nodes) lists[id] = node.children;
  return lists;
}

TEST(AccessibilityTables, RolesAndActionsByNumberAndName) {
  EXPECT_EQ(accessibilityRoleNamed("unknown"), AccessibilityRole{0});
  EXPECT_EQ(accessibilityRoleNamed("pane"), AccessibilityRole::Pane);
  EXPECT_EQ(accessibilityRoleNamed("button"), AccessibilityRole{18});
  EXPECT_EQ(accessibilityRoleNamed("switch"), AccessibilityRole{29});
  EXPECT_EQ(accessibilityRoleNamed("rootWebArea"), AccessibilityRole{104});
  EXPECT_EQ(accessibilityRoleNamed("docToc"), AccessibilityRole{179});
  EXPECT_EQ(accessibilityRoleNamed("terminal"), AccessibilityRole{181});
  // Lookup is exact: case counts, a trailing space is not trimmed, and neither an empty name nor a
  // plausible word falls back to "unknown".
  for (const char* missing : {"Pane", "BUTTON", "", "terminal ", "none"}) {
    EXPECT_FALSE(accessibilityRoleNamed(missing).has_value()) << missing;
  }
  // Every number names itself back, and the names are distinct.
  std::set<std::string_view> names;
  // The round trip fails for a number whose name is the "unknown" fallback, because that name
  // leads back to 0. It therefore also proves that each number below the count has a name of its
  // own.
  for (size_t i = 0; i < a11y::kRoleCount; ++i) {
    const auto role = static_cast<AccessibilityRole>(i);
    const std::string_view name = accessibilityRoleName(role);
    EXPECT_EQ(accessibilityRoleNamed(name), role) << i;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), a11y::kRoleCount);
  // Numbers past the last role, 181, are named like role 0 instead of failing, so such a role can
  // be written but does not survive a round trip.
  EXPECT_EQ(accessibilityRoleName(AccessibilityRole{182}), "unknown");
  EXPECT_EQ(accessibilityRoleName(AccessibilityRole{255}), "unknown");

  const struct {
    const char* name;
    int number;
  } actions[] = {{"click", 0}, {"focus", 1}, {"decrement", 6}, {"increment", 7}, {"scrollIntoView", 15},
                 {"setValue", 20}};
  for (const auto& row : actions) {
    EXPECT_EQ(accessibilityActionNamed(row.name), AccessibilityAction(row.number)) << row.name;
    EXPECT_EQ(accessibilityActionName(AccessibilityAction(row.number)), row.name);
  }
  EXPECT_FALSE(accessibilityActionNamed("Click").has_value());
  EXPECT_FALSE(accessibilityActionNamed("blur").has_value());
  // An action number without a name gives an empty string, unlike roles, which fall back to
  // "unknown". The same number 2 yields no message in the action test below.
  EXPECT_EQ(accessibilityActionName(AccessibilityAction(2)), "");
}

TEST(AccessibilityTree, FirstUpdateStampsBothNodesAndTheSameAgainChangesNothing) {
  PlayerAccessibility tree;
  std::atomic<int> calls{0};
  tree.setListener([&] { ++calls; });
  EXPECT_EQ(tree.revision(), 0u);
  EXPECT_TRUE(tree.apply(a11yFirstExample()));
  EXPECT_EQ(tree.revision(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tree.nodeCount(), 2u);
  EXPECT_EQ(changedSince(tree, 0), (std::vector<uint64_t>{1, 2}));
  // The bound is exclusive: nodes stamped 1 are not newer than revision 1, so a reader can pass
  // back the revision it was last given.
  EXPECT_TRUE(changedSince(tree, 1).empty());

  // Sending equal content succeeds but is not a change: no new revision, no listener call and no
  // fresh stamps. Without this, a program that resends its whole tree would wake the toolkit each
  // time.
  EXPECT_TRUE(tree.apply(a11yFirstExample()));
  EXPECT_EQ(tree.revision(), 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(changedSince(tree, 1).empty());
}

TEST(AccessibilityTree, EachKindOfChangeStampsWhatItShould) {
  struct Row {
    const char* name;
    AccessibilityUpdate second;
    std::vector<uint64_t> stamped;
    uint64_t focus;
  };
  AccessibilityUpdate label = a11yFirstExample();
  label.nodes[1].label = "Play";
  // Only node 2 is sent. Node 1 stays as the tree holds it, which the node count of 2 at the end
  // of the loop confirms.
  AccessibilityUpdate labelAlone = a11yUpdate(1, 1, {a11yFirstExample().nodes[1]});
  labelAlone.nodes[0].label = "Play";
  // Focus belongs to the update, not to a node, so it raises the revision while the list of
  // changed nodes stays empty.
  AccessibilityUpdate focus = a11yFirstExample();
  focus.focus = 2;
  // The scale reaches the toolkit as the root's transform, so the root is the one node that
  // differs.
  AccessibilityUpdate scale = a11yFirstExample();
  scale.scale = 2;
  // Focus 99 resolves to root 1, where the focus already was. The label change gives the row a
  // node to stamp and a reason for revision 2.
  AccessibilityUpdate unknownFocus = a11yFirstExample();
  unknownFocus.focus = 99;
  unknownFocus.nodes[0].label = "Transport";
  // Not const, because the loop moves each update out of its row.
  Row rows[] = {
      {"a label change stamps only its node", label, {2}, 1},
      {"a partial update changes what it names", labelAlone, {2}, 1},
      {"a focus change stamps nothing", focus, {}, 2},
      {"a scale change stamps the root", scale, {1}, 1},
      {"an unknown focus falls back to the root", unknownFocus, {1}, 1},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlayerAccessibility tree;
    ASSERT_TRUE(tree.apply(a11yFirstExample()));
    std::atomic<int> calls{0};
    // Set after the first update, so the count covers the second one alone.
    tree.setListener([&] { ++calls; });
    EXPECT_TRUE(tree.apply(std::move(row.second)));
    EXPECT_EQ(tree.revision(), 2u);
    EXPECT_EQ(calls, 1);
    uint64_t revision = 0;
    const a11y::TreeUpdate changes = tree.buildChanges(1, revision);
    EXPECT_EQ(revision, 2u);
    EXPECT_EQ(a11yIds(changes), row.stamped);
    EXPECT_EQ(changes.focus, row.focus);
    EXPECT_EQ(tree.nodeCount(), 2u);
  }
}

TEST(AccessibilityTree, TheRootCarriesTheScaleAsAUniformTransform) {
  PlayerAccessibility tree;
  ASSERT_TRUE(tree.apply(a11yFirstExample()));
  AccessibilityUpdate scaled = a11yFirstExample();
  scaled.scale = 2.5;
  ASSERT_TRUE(tree.apply(std::move(scaled)));
  EXPECT_EQ(tree.scale(), 2.5);
  uint64_t revision = 0;
  const a11y::TreeUpdate changes = tree.buildChanges(1, revision);
  ASSERT_EQ(changes.nodes.size(), 1u);
  // Uniform means the same factor on both axes and nothing else: 2.5 in the first and fourth
  // places, with zero skew and offset.
  EXPECT_EQ(changes.nodes[0].second.transform, (a11y::Affine{{2.5, 0, 0, 2.5, 0, 0}}));
  const auto snapshot = testing::a11ySnapshot(tree);
  // The transform sits on the root alone; on a child as well it would apply the scale twice.
  EXPECT_FALSE(snapshot.nodes.at(2).transform.has_value());

  // A new root gets the transform and the old root, now a child, loses it: both are sent again.
  ASSERT_TRUE(tree.apply(a11yUpdate(3, 3, {a11yNode(3, "top", {1})}, 2.5)));
  // Node 2 keeps its place under node 1 and its content, so it is absent although the root above
  // it moved.
  const a11y::TreeUpdate moved = tree.buildChanges(2, revision);
  EXPECT_EQ(a11yIds(moved), (std::vector<uint64_t>{1, 3}));
  ASSERT_TRUE(moved.tree.has_value());
  EXPECT_EQ(moved.tree->root, 3u);
  // Changed nodes come in ascending id order, so index 0 is the old root 1 and index 1 the new
  // root 3.
  EXPECT_FALSE(moved.nodes[0].second.transform.has_value());
  EXPECT_EQ(moved.nodes[1].second.transform, a11y::Affine::scale(2.5));
}

TEST(AccessibilityTree, SettlingKeepsOneParentPerNodeAndBreaksCycles) {
  // A node belongs to the first parent expanded that lists it. The root claims its children first,
  // then the last claimed is expanded next, as with a stack. In the second row the root claims 2
  // and 3, then 3 is expanded and takes 4, so 2 finds it taken and ends with an empty list.
  const struct Row {
    const char* name;
    std::vector<AccessibilityNode> nodes;
    std::map<uint64_t, std::vector<uint64_t>> expected;
  } rows[] = {
      {"the root claims a child that another child lists too",
       {a11yNode(1, "a", {2, 3}), a11yNode(2, "b"), a11yNode(3, "c", {2})},
       {{1, {2, 3}}, {2, {}}, {3, {}}}},
      {"of two siblings the later one is expanded first",
       {a11yNode(1, "a", {2, 3}), a11yNode(2, "b", {4}), a11yNode(3, "c", {4}), a11yNode(4, "d")},
       {{1, {2, 3}}, {2, {}}, {3, {4}}, {4, {}}}},
      {"a reference back to the root is dropped",
       {a11yNode(1, "a", {2}), a11yNode(2, "b", {1})},
       {{1, {2}}, {2, {}}}},
      {"a cycle below the root is broken where it closes",
       {a11yNode(1, "a", {2}), a11yNode(2, "b", {3}), a11yNode(3, "c", {2})},
       {{1, {2}}, {2, {3}}, {3, {}}}},
      {"dangling, repeated and self references go, order stays",
       {a11yNode(1, "a", {3, 9, 2, 3, 1}), a11yNode(2, "b", {2}), a11yNode(3, "c")},
       {{1, {3, 2}}, {2, {}}, {3, {}}}},
      {"what the root does not reach is left out",
       {a11yNode(1, "a", {2}), a11yNode(2, "b"), a11yNode(5, "e", {6}), a11yNode(6, "f")},
       {{1, {2}}, {2, {}}}},
      {"a later duplicate id wins",
       {a11yNode(1, "a", {2}), a11yNode(2, "first", {}), a11yNode(2, "second", {})},
       {{1, {2}}, {2, {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlayerAccessibility tree;
    // Cycles, dangling ids and repeats are repaired rather than refused, so the call still
    // succeeds.
    EXPECT_TRUE(tree.apply(a11yUpdate(1, 1, row.nodes)));
    EXPECT_EQ(childLists(tree), row.expected);
    EXPECT_EQ(testing::a11yBrokenRule(testing::a11ySnapshot(tree)), "");
  }
  // Both duplicates have empty child lists, so the table cannot tell which one was kept; the key
  // can.
  PlayerAccessibility tree;
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, {a11yNode(1, "a", {2}), a11yNode(2, "first"), a11yNode(2, "second")})));
  EXPECT_EQ(*testing::a11ySnapshot(tree).nodes.at(2).authorId, "second");
}

TEST(AccessibilityTree, RemovingAChildDropsWhatOnlyItReached) {
  PlayerAccessibility tree;
  // The focus starts on node 4, which hangs below the child about to be removed.
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 4, {a11yNode(1, "a", {2, 3}), a11yNode(2, "b", {4}), a11yNode(3, "c"),
                                           a11yNode(4, "d")})));
  ASSERT_EQ(tree.nodeCount(), 4u);
  // Node 3 is not in this update and is taken from what the tree holds. Node 2 loses its only
  // parent, and 4 goes with it, leaving two nodes.
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 4, {a11yNode(1, "a", {3})})));
  EXPECT_EQ(tree.nodeCount(), 2u);
  // Dropped nodes are not reported themselves; the toolkit learns of them from the new child list
  // of node 1.
  EXPECT_EQ(changedSince(tree, 1), (std::vector<uint64_t>{1}));
  EXPECT_EQ(changedSince(tree, 0), (std::vector<uint64_t>{1, 3}));  // the dropped nodes' stamps are gone
  uint64_t revision = 0;
  EXPECT_EQ(tree.buildChanges(1, revision).focus, 1u);  // the focused node went with them
  // Brought back, a dropped node is new again.
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, {a11yNode(1, "a", {3, 2}), a11yNode(2, "b")})));
  // Node 3 was never dropped, so it keeps its stamp from revision 1 and is not sent, even though
  // its position in the root's list is unchanged only by chance of order.
  EXPECT_EQ(changedSince(tree, 2), (std::vector<uint64_t>{1, 2}));
}

TEST(AccessibilityTree, AnUnknownRootEmptiesTheTreeAndTheChangeBuilderSendsAPane) {
  // A tree with nothing in it is still sent as a valid update: one bare pane that is both root and
  // focus. Its id must be a root the toolkit knows, which is why each case passes its own.
  const auto pane = [](const a11y::TreeUpdate& update, uint64_t id) {
    ASSERT_EQ(update.nodes.size(), 1u);
    EXPECT_EQ(update.nodes[0].first, id);
    EXPECT_EQ(update.nodes[0].second, a11y::Node(a11y::Role::Pane));
    EXPECT_EQ(update.focus, id);
    ASSERT_TRUE(update.tree.has_value());
    EXPECT_EQ(update.tree->root, id);
  };
  uint64_t revision = 0;
  {
    SCOPED_TRACE("no root announced yet");
    PlayerAccessibility tree;
    // With no root announced so far, the pane takes id 1.
    pane(tree.buildChanges(0, revision), 1);
    EXPECT_FALSE(tree.buildFull(revision).has_value());
  }
  {
    SCOPED_TRACE("the last announced root");
    PlayerAccessibility tree;
    std::atomic<int> calls{0};
    tree.setListener([&] { ++calls; });
    ASSERT_TRUE(tree.apply(a11yUpdate(5, 5, {a11yNode(5, "a", {6}), a11yNode(6, "b")})));
    // This call matters beyond its check: the full builder announces root 5, and that is the id
    // the pane must reuse later.
    ASSERT_TRUE(tree.buildFull(revision).has_value());
    // Root 7 is neither in the update nor in the tree, so nothing is reachable and the tree
    // empties. That is a normal result, not a broken limit, so the call returns true.
    EXPECT_TRUE(tree.apply(a11yUpdate(7, 7, {a11yNode(8, "c")})));
    EXPECT_EQ(tree.nodeCount(), 0u);
    EXPECT_EQ(tree.revision(), 2u);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(tree.buildFull(revision).has_value());
    // The revision is filled in even when there is no tree to hand over, so a caller can still
    // record how far it has read.
    EXPECT_EQ(revision, 2u);
    pane(tree.buildChanges(1, revision), 5);
    EXPECT_EQ(tree.describe(), "[]");
  }
}

TEST(AccessibilityTree, TheChangeBuilderAnnouncesARootOnceUntilItMoves) {
  PlayerAccessibility tree;
  ASSERT_TRUE(tree.apply(a11yFirstExample()));
  uint64_t revision = 0;
  const a11y::TreeUpdate first = tree.buildChanges(0, revision);
  ASSERT_TRUE(first.tree.has_value());
  EXPECT_EQ(first.tree->root, 1u);
  // Starting from revision 0 again resends the nodes but not the root: what was announced is
  // remembered in the tree, apart from the revision the caller passes.
  EXPECT_FALSE(tree.buildChanges(0, revision).tree.has_value());
  // Node 2 is already held, so naming it as root is enough. Node 1 is no longer reached and drops
  // out.
  ASSERT_TRUE(tree.apply(a11yUpdate(2, 2, {a11yNode(2, "play")})));
  // One variable gives the starting revision and receives the new one, as a reader that keeps a
  // single cursor would do.
  const a11y::TreeUpdate moved = tree.buildChanges(revision, revision);
  ASSERT_TRUE(moved.tree.has_value());
  EXPECT_EQ(moved.tree->root, 2u);
  // The full builder always carries the root.
  const auto full = tree.buildFull(revision);
  ASSERT_TRUE(full.has_value() && full->tree.has_value());
  EXPECT_EQ(full->tree->root, 2u);
}

TEST(AccessibilityTree, SixtyFiveThousandNodesFitAndOneMoreEmptiesTheTree) {
  constexpr uint64_t kNodes = PlayerAccessibility::kMaxNodes;
  // The root lists every other node, then enough dangling ids to make 262,144 references in the update.
  std::vector<uint64_t> rootChildren;
  for (uint64_t id = 2; id <= kNodes; ++id) rootChildren.push_back(id);
  // These ids start far above the real ones, so none matches a node. They bring the update to
  // exactly the reference limit and vanish when the tree settles.
  for (uint64_t id = 1'000'000; rootChildren.size() < PlayerAccessibility::kMaxChildReferences; ++id) {
    rootChildren.push_back(id);
  }
  // The other nodes list no children, so the root's list alone makes up the update's reference
  // count.
  std::vector<AccessibilityNode> nodes{a11yNode(1, "root", rootChildren)};
  for (uint64_t id = 2; id <= kNodes; ++id) nodes.push_back(a11yNode(id, "n"));

  PlayerAccessibility tree;
  std::atomic<int> calls{0};
  tree.setListener([&] { ++calls; });
  EXPECT_TRUE(tree.apply(a11yUpdate(1, 1, nodes)));
  EXPECT_EQ(tree.nodeCount(), kNodes);
  EXPECT_EQ(calls, 1);

  // This goes one past the reference count as well as the node count; both are matters of shape.
  nodes[0].children.push_back(kNodes + 1);
  nodes.push_back(a11yNode(kNodes + 1, "one too many"));
  AccessibilityLimit broke = AccessibilityLimit::none;
  EXPECT_FALSE(tree.apply(a11yUpdate(1, 1, nodes), &broke));
  EXPECT_EQ(broke, AccessibilityLimit::shape);
  // A refused update does not leave the earlier tree standing. The tree is emptied, which counts
  // as a change: the revision rises and the listener is called.
  EXPECT_EQ(tree.nodeCount(), 0u);
  EXPECT_EQ(tree.revision(), 2u);
  EXPECT_EQ(calls, 2);
  uint64_t revision = 0;
  EXPECT_EQ(tree.buildChanges(0, revision).nodes.size(), 1u);  // only the pane: every stamp went
  EXPECT_EQ(tree.describe(), "[]");

  // Merged with what is there, a small update can break the limit too.
  nodes.pop_back();
  // Takes back the extra node and the extra reference, so the update is at the limit again and
  // must be accepted.
  nodes[0].children.pop_back();
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, nodes)));
  // The update itself is tiny, two nodes and one reference, but node 2 now reaches a new node and
  // the merged tree would hold one more than the limit. The limit argument may be left out.
  EXPECT_FALSE(tree.apply(a11yUpdate(1, 1, {a11yNode(2, "n", {kNodes + 1}), a11yNode(kNodes + 1, "x")})));
  EXPECT_EQ(tree.nodeCount(), 0u);
  // A broken limit leaves no lasting mark: the next valid update fills the tree again.
  EXPECT_TRUE(tree.apply(a11yFirstExample()));
  EXPECT_EQ(tree.nodeCount(), 2u);
}

// The tree's texts are bounded in bytes as its nodes are in number, whether an update settles the tree anew
// or changes nodes in place.
TEST(AccessibilityTree, TextUpToTheLimitFitsAndOneByteMoreEmptiesTheTree) {
  // The division has to be exact, so that this many labels of 65,536 bytes fill the text limit to
  // the byte.
  constexpr size_t kLabel = 65536, kNodes = PlayerAccessibility::kMaxTextBytes / kLabel;
  std::vector<uint64_t> children;
  // Keys count towards the text too, so they stay empty here and the labels are the whole sum.
  std::vector<AccessibilityNode> nodes{a11yNode(1, "")};
  for (uint64_t id = 2; id < 2 + kNodes; ++id) {
    children.push_back(id);
    nodes.push_back(a11yNode(id, ""));
    nodes.back().label = std::string(kLabel, 'x');
  }
  nodes[0].children = children;
  PlayerAccessibility tree;
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, nodes)));
  EXPECT_EQ(tree.nodeCount(), kNodes + 1);

  // In place: one label a byte longer.
  AccessibilityNode longer = nodes[1];
  // The id and child list stay the same, which keeps this on the in-place path. The label becomes
  // 65,537 bytes and the sum is one over.
  longer.label->push_back('x');
  AccessibilityLimit broke = AccessibilityLimit::none;
  EXPECT_FALSE(tree.apply(a11yUpdate(1, 1, {longer}), &broke));
  EXPECT_EQ(broke, AccessibilityLimit::text);
  EXPECT_EQ(tree.nodeCount(), 0u);

  // Settled anew: the root gains a key.
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, nodes)));
  // The refusal above emptied the tree, so it was filled to the limit again first. This single
  // byte of key is then what goes over.
  nodes[0].key = "k";
  EXPECT_FALSE(tree.apply(a11yUpdate(1, 1, nodes)));
  EXPECT_EQ(tree.nodeCount(), 0u);

  // A label made shorter in place makes room for the byte.
  nodes[0].key.clear();
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, nodes)));
  // Another node than the one that grows: id 3 drops to 65,535 bytes, then id 2 takes 65,537, and
  // the sum is back at the limit. This holds only if an in-place change subtracts the old text
  // before adding the new.
  AccessibilityNode shorter = nodes[2];
  shorter.label->pop_back();
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, {shorter})));
  EXPECT_TRUE(tree.apply(a11yUpdate(1, 1, {longer})));
  EXPECT_EQ(tree.nodeCount(), kNodes + 1);
}

TEST(AccessibilityTree, FullBuilderHandsEveryFieldToTheToolkit) {
  AccessibilityNode slider = a11yNode(3, "volume", {}, *accessibilityRoleNamed("slider"));
  slider.label = "Volume";
  slider.description = "Master level";
  slider.value = "50 %";
  slider.language = "en";
  slider.numericValue = 0.5;
  slider.minNumericValue = 0;
  slider.maxNumericValue = 1;
  // The third state: 0 is off, 1 is on and 2 becomes Mixed in the toolkit's form.
  slider.toggled = 2;
  slider.expanded = false;
  slider.selected = true;
  slider.disabled = true;
  slider.busy = true;
  slider.x = -4;
  slider.y = 10;
  slider.width = 100;
  slider.height = 0;
  slider.actions = {AccessibilityAction::Increment, AccessibilityAction::SetValue, AccessibilityAction::Increment};
  PlayerAccessibility tree;
  // The root lists 3 before 2 on purpose, so that child order and the id order of the node list
  // can be told apart.
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 3, {a11yNode(1, "root", {3, 2}), a11yNode(2, "play"), slider}, 2)));

  uint64_t revision = 0;
  const auto full = tree.buildFull(revision);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(a11yIds(*full), (std::vector<uint64_t>{1, 2, 3}));  // ascending ids, not tree order
  EXPECT_EQ(full->focus, 3u);

  a11y::Node expected(a11y::Role{113});
  expected.authorId = "volume";
  expected.label = "Volume";
  expected.description = "Master level";
  expected.value = "50 %";
  expected.language = "en";
  expected.numericValue = 0.5;
  expected.minNumericValue = 0;
  expected.maxNumericValue = 1;
  expected.toggled = a11y::Toggled::Mixed;
  expected.expanded = false;
  expected.selected = true;
  expected.disabled = true;
  expected.busy = true;
  // Position and size become two corners: x runs from -4 to -4 + 100 = 96, and a height of 0 puts
  // both y values at 10. The negative start and the empty height pass through unclamped.
  expected.bounds = a11y::Rect{-4, 10, 96, 10};
  // The repeated action is handed on as given, in order and without removing duplicates.
  expected.actions = {a11y::Action::Increment, a11y::Action::SetValue, a11y::Action::Increment};
  EXPECT_EQ(full->nodes[2].second, expected);

  a11y::Node root(a11y::Role::Pane);
  root.authorId = "root";
  // Bounds are present even when the node was given no size; they are a zero rectangle, not an
  // absent value.
  root.bounds = a11y::Rect{};
  root.children = {3, 2};
  root.transform = a11y::Affine::scale(2);
  EXPECT_EQ(full->nodes[0].second, root);
  EXPECT_TRUE(full->nodes[1].second.children.empty());
}

TEST(AccessibilityTree, DescribeWritesThePreOrderWalk) {
  PlayerAccessibility tree;
  EXPECT_EQ(tree.describe(), "[]");
  ASSERT_TRUE(tree.apply(a11yFirstExample()));
  EXPECT_EQ(tree.describe(),
            R"([{"key":"root","role":"pane","actions":[],"children":["play"]},)"
            R"({"key":"play","role":"button","actions":[],"children":[]}])");

  // The quote in the key has to come out escaped both in the node's own entry and in its parent's
  // child list.
  AccessibilityNode a = a11yNode(2, "a\"b", {4}, *accessibilityRoleNamed("checkBox"));
  a.label = "Mute";
  a.value = "on";
  a.description = "not written";
  a.numericValue = 1.25;
  a.toggled = 1;
  a.expanded = true;
  // An optional field set to false is written, while one left unset is omitted, as the entries for
  // the other nodes show.
  a.selected = false;
  a.disabled = true;
  // Like the description, this has no place in the expected text below.
  a.modal = true;
  a.actions = {AccessibilityAction::Click, AccessibilityAction::Focus};
  ASSERT_TRUE(tree.apply(a11yUpdate(
      1, 1, {a11yNode(1, "root", {2, 3}), a, a11yNode(3, "c"), a11yNode(4, "d", {}, AccessibilityRole{250})})));
  // The walk goes 1, 2, 4, 3: node 4 follows its parent before the sibling 3. Children appear by
  // key, not by id, and role 250 is written as "unknown".
  EXPECT_EQ(tree.describe(),
            R"([{"key":"root","role":"pane","actions":[],"children":["a\"b","c"]},)"
            R"({"key":"a\"b","role":"checkBox","label":"Mute","value":"on","numericValue":1.25,"toggled":"true",)"
            R"("expanded":true,"selected":false,"disabled":true,"actions":["click","focus"],"children":["d"]},)"
            R"({"key":"d","role":"unknown","actions":[],"children":[]},)"
            R"({"key":"c","role":"pane","actions":[],"children":[]}])");
}

TEST(AccessibilityTree, ActionRequestsBecomeInputMessages) {
  PlayerAccessibility tree;
  ASSERT_TRUE(tree.apply(a11yUpdate(1, 1, {a11yNode(1, "play", {2}), a11yNode(2, "volume", {3}),
                                           a11yNode(3, "na\"me\n")})));
  // Messages name the node by its key, since the program knows keys rather than toolkit ids. A
  // number or string payload becomes the value, while the rectangle sent with scrollIntoView is
  // dropped. An action without a name, or an id the tree does not hold, gives no message.
  const struct {
    a11y::ActionRequest request;
    std::optional<std::string> expected;
  } rows[] = {
      {{a11y::Action::Click, 1, {}},
       R"({"event":{"action":"click","key":"play","type":"accessibility"},"kind":"input","version":1})"},
      {{a11y::Action::SetValue, 2, 0.5},
       R"({"event":{"action":"setValue","key":"volume","type":"accessibility","value":0.5},"kind":"input","version":1})"},
      {{a11y::Action::SetValue, 3, std::string("a\"b")},
       R"({"event":{"action":"setValue","key":"na\"me\n","type":"accessibility","value":"a\"b"},"kind":"input","version":1})"},
      {{a11y::Action::ScrollIntoView, 1, a11y::Rect{0, 0, 1, 1}},
       R"({"event":{"action":"scrollIntoView","key":"play","type":"accessibility"},"kind":"input","version":1})"},
      {{a11y::Action::Decrement, 2, {}},
       R"({"event":{"action":"decrement","key":"volume","type":"accessibility"},"kind":"input","version":1})"},
      {{a11y::Action(2), 1, {}}, std::nullopt},
      {{a11y::Action::Click, 9, {}}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(tree.toActionMessage(row.request), row.expected);
}

TEST(AccessibilityTree, TheListenerRunsOutsideTheLockAndCanBeRemoved) {
  PlayerAccessibility tree;
  std::vector<std::string> seen;
  // Reading the tree again from the listener would deadlock if it ran under the tree's lock.
  tree.setListener([&] { seen.push_back(std::to_string(tree.revision()) + " " + tree.describe()); });
  ASSERT_TRUE(tree.apply(a11yFirstExample()));
  ASSERT_EQ(seen.size(), 1u);
  // The new revision is already in place when the listener runs, so it reads the changed tree and
  // not the one before.
  EXPECT_EQ(seen[0].substr(0, 2), "1 ");
  tree.setListener({});
  AccessibilityUpdate focus = a11yFirstExample();
  // A focus change raises the revision, so the unchanged count of calls below shows that the
  // listener is gone, not that nothing happened.
  focus.focus = 2;
  ASSERT_TRUE(tree.apply(std::move(focus)));
  EXPECT_EQ(tree.revision(), 2u);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace tavrin::player
