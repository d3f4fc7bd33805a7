// The bridge and the per-view owner of the adapter, against an adapter that records what it is given and
// activates or acts when the test says so.

#include "support/RecordingAdapter.h"

#include "views/AccessibilityBridge.h"
#include "views/LinuxPlayerAccessibility.h"
#include "TreeFixtures.h"

#include <gtest/gtest.h>

namespace tavrin::player {
namespace {

using testing::a11yFirstExample;
using testing::a11yIds;
using testing::a11yNode;
using testing::a11yUpdate;
using testing::RecordingAdapter;
using testing::RecordingAdapters;

// Gives a node a label and the Click action on top of a11yNode. Calling it again with the same id,
// key and role but another label yields a node that differs in the label alone, which is how the
// tests below make a one-node change. The role must be a name accessibilityRoleNamed knows,
// because its result is dereferenced unchecked.
AccessibilityNode labelled(uint64_t id, std::string key, std::string label, std::vector<uint64_t> children = {},
                           const char* role = "button") {
  AccessibilityNode node = a11yNode(id, std::move(key), std::move(children), *accessibilityRoleNamed(role));
  node.label = std::move(label);
  node.actions = {AccessibilityAction::Click};
  return node;
}

// Collects what a bridge posts. The function from post() captures this object by pointer, so a
// Posted must outlive every bridge holding it; the tests declare it before the view, which is
// therefore destroyed first.
struct Posted {
  std::mutex mutex;
  std::vector<std::string> messages;
  AccessibilityBridge::PostMessage post() {
    return [this](std::string message) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

// The empty last member means the request carries no value, so the posted message has no "value"
// field either.
std::unique_ptr<a11y::ActionRequest> click(uint64_t target) {
  return std::make_unique<a11y::ActionRequest>(a11y::ActionRequest{a11y::Action::Click, target, {}});
}

// The exact steps of one hold only while nothing else in the process opens a bridge during the
// test. If the first token were 5, the next two would be 6 and 7, and the fourth 8 although 6 has
// been freed.
TEST(AccessibilityBridgeTokens, CountUpProcessWideAndAreNeverReused) {
  auto tree = std::make_shared<PlayerAccessibility>();
  auto first = AccessibilityBridge::open(tree, {});
  auto second = AccessibilityBridge::open(tree, {});
  auto third = AccessibilityBridge::open(tree, {});
  EXPECT_NE(first->token(), 0u);
  EXPECT_EQ(second->token(), first->token() + 1);
  EXPECT_EQ(third->token(), first->token() + 2);
  // Copied before the reset, since the pointer can't be asked for its token afterwards.
  const uint64_t gone = second->token();
  second.reset();
  // Dropping the one shared pointer is enough to make the lookup fail, so registration does not
  // keep a bridge alive.
  EXPECT_EQ(AccessibilityBridge::find(AccessibilityBridge::datumOf(gone)), nullptr);
  auto fourth = AccessibilityBridge::open(tree, {});
  EXPECT_EQ(fourth->token(), first->token() + 3) << "a freed token is not given again";
  EXPECT_EQ(AccessibilityBridge::find(AccessibilityBridge::datumOf(third->token())), third);
  EXPECT_EQ(AccessibilityBridge::find(AccessibilityBridge::datumOf(0)), nullptr) << "token 0 is never given";
}

TEST(AccessibilityBridgeActivation, AViewOnAFilledTreeOffersItWholeOnTheFirstActivation) {
  auto tree = std::make_shared<PlayerAccessibility>();
  tree->apply(a11yFirstExample());
  // Node 2 is not repeated here. It stays because the new root still lists it, so the full tree
  // below has to merge both updates: ids 1, 2, 3, with the focus moved from 1 to 2.
  tree->apply(a11yUpdate(1, 2, {a11yNode(1, "root", {2, 3}), labelled(3, "stop", "Stop")}));
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
  RecordingAdapter& adapter = adapters.last();
  EXPECT_EQ(adapter.factoryCalls(), 0) << "nothing is built before an assistive technology activates";
  EXPECT_TRUE(view->bridge()->pending());

  // Handing over the full tree also records its revision as sent, which is what clears pending()
  // below.
  std::optional<a11y::TreeUpdate> full = adapter.activate();
  ASSERT_TRUE(full);
  EXPECT_EQ(a11yIds(*full), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_TRUE(full->tree);
  EXPECT_EQ(full->tree->root, 1u);
  EXPECT_EQ(full->focus, 2u);
  EXPECT_EQ(view->bridge()->sentRevision(), tree->revision());
  EXPECT_FALSE(view->bridge()->pending());
}

TEST(AccessibilityBridgeActivation, AnEmptyTreeActivatesWithNoUpdate) {
  auto tree = std::make_shared<PlayerAccessibility>();
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
  EXPECT_FALSE(adapters.last().activate());
  EXPECT_EQ(view->bridge()->sentRevision(), 0u);
}

TEST(AccessibilityBridgeActivation, UpdatesWhileInactiveArriveAsOneFullTreeThenOnlyChanges) {
  auto tree = std::make_shared<PlayerAccessibility>();
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
  RecordingAdapter& adapter = adapters.last();
  tree->apply(a11yFirstExample());
  // Neither apply runs the factory while the adapter is inactive; the changes simply stay pending
  // in the tree until activation takes them together.
  tree->apply(a11yUpdate(1, 1, {a11yNode(1, "root", {2, 3}), labelled(3, "stop", "Stop")}));
  EXPECT_EQ(adapter.factoryCalls(), 0);

  std::optional<a11y::TreeUpdate> full = adapter.activate();
  ASSERT_TRUE(full);
  EXPECT_EQ(a11yIds(*full), (std::vector<uint64_t>{1, 2, 3}));

  // From here apply() reaches the factory before it returns, so the call count can be checked
  // straight away without waiting.
  adapter.setActive(true);
  tree->apply(a11yUpdate(1, 1, {labelled(3, "stop", "Halt")}));
  ASSERT_EQ(adapter.factoryCalls(), 1);
  const a11y::TreeUpdate changes = adapter.lastUpdate();
  EXPECT_EQ(a11yIds(changes), (std::vector<uint64_t>{3})) << "only the node written since the full tree";
  EXPECT_EQ(changes.nodes[0].second.label, "Halt");
  EXPECT_FALSE(changes.tree) << "the root did not move";
  EXPECT_FALSE(view->bridge()->pending());

  // An update that changes nothing raises no revision, so nothing is pending and nothing is built.
  tree->apply(a11yUpdate(1, 1, {labelled(3, "stop", "Halt")}));
  // Still the one call from the "Halt" update.
  EXPECT_EQ(adapter.factoryCalls(), 1);
}

TEST(AccessibilityBridgeActions, AnActionBecomesTheProgramsInputMessage) {
  auto tree = std::make_shared<PlayerAccessibility>();
  tree->apply(a11yFirstExample());
  Posted posted;
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, posted.post(), adapters.maker());
  RecordingAdapter& adapter = adapters.last();

  // The request names node id 2, while the message names the key "play": the bridge looks the key
  // up in the tree.
  adapter.act(click(2));
  ASSERT_EQ(posted.count(), 1u);
  EXPECT_EQ(posted.messages[0],
            R"({"event":{"action":"click","key":"play","type":"accessibility"},"kind":"input","version":1})");
  EXPECT_EQ(view->bridge()->actionsPosted(), 1u);

  // The 0.5 held by the request becomes the message's "value" field.
  adapter.act(std::make_unique<a11y::ActionRequest>(a11y::ActionRequest{a11y::Action::SetValue, 2, 0.5}));
  ASSERT_EQ(posted.count(), 2u);
  EXPECT_EQ(posted.messages[1],
            R"({"event":{"action":"setValue","key":"play","type":"accessibility","value":0.5},"kind":"input","version":1})");

  adapter.act(click(99));  // no such node
  adapter.act(nullptr);
  EXPECT_EQ(posted.count(), 2u);
  // The counter follows messages posted, not requests received: four requests came in and two were
  // posted.
  EXPECT_EQ(view->bridge()->actionsPosted(), 2u);
}

TEST(AccessibilityBridgeLifetime, AfterCloseALateActionFindsTheBridgeButPostsNothing) {
  auto tree = std::make_shared<PlayerAccessibility>();
  tree->apply(a11yFirstExample());
  Posted posted;
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, posted.post(), adapters.maker());
  RecordingAdapter& adapter = adapters.last();
  // Closing releases the adapter, but the view still owns the bridge, so the datum keeps
  // resolving.
  view->close();
  EXPECT_TRUE(adapter.released());
  EXPECT_EQ(AccessibilityBridge::find(adapter.datum()), view->bridge()) << "registered until destruction";

  // Calls the static callback directly with the old datum, as an adapter callback already under
  // way at close would.
  AccessibilityBridge::act(click(2), adapter.datum());
  EXPECT_EQ(posted.count(), 0u);
  EXPECT_EQ(view->bridge()->actionsPosted(), 0u);
  // The bridge still builds from the tree for late callbacks.
  EXPECT_EQ(a11yIds(AccessibilityBridge::changes(adapter.datum())), (std::vector<uint64_t>{1, 2}));
}

TEST(AccessibilityBridgeLifetime, AfterDestructionLateCallbacksGetThePaneAndNothingElse) {
  auto tree = std::make_shared<PlayerAccessibility>();
  tree->apply(a11yFirstExample());
  Posted posted;
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, posted.post(), adapters.maker());
  // The datum is taken while the view lives, and the bridge is watched through a weak pointer. A
  // shared pointer here would keep the bridge registered and the test would no longer reach the
  // destroyed case.
  void* const datum = adapters.last().datum();
  std::weak_ptr<AccessibilityBridge> bridge = view->bridge();
  view.reset();
  EXPECT_TRUE(bridge.expired());

  // changes() returns an update by value and so cannot answer "nothing", as activate() can with an
  // empty optional. It gives a complete one-node tree instead, whose root and focus both name that
  // node.
  const a11y::TreeUpdate placeholder = AccessibilityBridge::changes(datum);
  ASSERT_EQ(placeholder.nodes.size(), 1u);
  EXPECT_EQ(placeholder.nodes[0].first, 1u);
  EXPECT_EQ(placeholder.nodes[0].second, a11y::Node(a11y::Role::Pane)) << "a pane and nothing else";
  ASSERT_TRUE(placeholder.tree);
  EXPECT_EQ(placeholder.tree->root, 1u);
  EXPECT_EQ(placeholder.focus, 1u);
  EXPECT_FALSE(AccessibilityBridge::activate(datum));
  AccessibilityBridge::act(click(2), datum);
  EXPECT_EQ(posted.count(), 0u);
}

TEST(LinuxPlayerAccessibilityBounds, OnlyChangedSizesAndOriginsAreSent) {
  auto tree = std::make_shared<PlayerAccessibility>();
  RecordingAdapters adapters;
  auto view = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
  RecordingAdapter& adapter = adapters.last();
  using Bounds = std::vector<a11y::Rect>;

  // A new view already stores zero for size and origin, so these calls change nothing.
  view->setSize(0, 0);
  view->setOrigin(0, 0);
  EXPECT_EQ(adapter.bounds(), Bounds{}) << "the stored size and origin send nothing";

  view->setSize(640, 360);
  view->setOrigin(100, 50);
  // Each rectangle is left, top, right, bottom, built from the stored origin and size. The size
  // goes out first, still at origin 0,0; the origin then gives 100 + 640 = 740 and 50 + 360 = 410.
  EXPECT_EQ(adapter.bounds(), (Bounds{{0, 0, 640, 360}, {100, 50, 740, 410}}));
  EXPECT_TRUE(adapter.outerEqualsInner());

  view->setSize(640, 360);
  view->setOrigin(100, 50);
  EXPECT_EQ(adapter.bounds().size(), 2u);

  view->setOrigin(-20, -10);
  // The size is kept from before: -20 + 640 = 620 and -10 + 360 = 350.
  EXPECT_EQ(adapter.bounds().back(), (a11y::Rect{-20, -10, 620, 350})) << "origins left of the screen stay signed";

  view->setFocused(true);
  view->setFocused(true);
  view->setFocused(false);
  // Unlike sizes and origins, a repeated focus value is not filtered out.
  EXPECT_EQ(adapter.focusChanges(), (std::vector<bool>{true, true, false})) << "every focus call is passed on";

  view->close();
  view->setSize(800, 600);
  view->setFocused(true);
  EXPECT_EQ(adapter.bounds().size(), 3u) << "a closed view sends nothing";
  EXPECT_EQ(adapter.focusChanges().size(), 3u);
}

// The tree calls one listener at a time: opening a view replaces the one before, and closing a
// view clears it whichever view set it. Closing the earlier view therefore silences the later one
// too, so both passes expect the same counts.
TEST(LinuxPlayerAccessibilityListener, TheLaterViewOwnsTheListenerAndClosingEitherRemovesIt) {
  for (const bool closeTheFirst : {true, false}) {
    SCOPED_TRACE(closeTheFirst ? "closing the earlier view" : "closing the later view");
    auto tree = std::make_shared<PlayerAccessibility>();
    RecordingAdapters adapters;
    auto earlier = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
    auto later = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
    RecordingAdapter& first = adapters.at(0);
    RecordingAdapter& second = adapters.at(1);
    // Both adapters are active, so a count of zero on the first means it was not told, not that it
    // declined to build.
    first.setActive(true);
    second.setActive(true);

    tree->apply(a11yFirstExample());
    EXPECT_EQ(first.factoryCalls(), 0);
    EXPECT_EQ(second.factoryCalls(), 1);

    (closeTheFirst ? earlier : later)->close();
    // The label and action make this a real change. An update equal to the tree would leave the
    // count at 1 even with a listener in place.
    tree->apply(a11yUpdate(1, 1, {labelled(2, "play", "Play")}));
    EXPECT_EQ(first.factoryCalls(), 0);
    EXPECT_EQ(second.factoryCalls(), 1) << "no view listens any more";
  }
}

TEST(LinuxPlayerAccessibilityListener, OpenOffersChangesMadeBeforeItToAnActiveAdapter) {
  auto tree = std::make_shared<PlayerAccessibility>();
  tree->apply(a11yFirstExample());
  // The adapter is active from its creation, so open() itself has to offer the tree; no later
  // apply() or activation does it here.
  RecordingAdapters adapters(/*startActive=*/true);
  auto view = LinuxPlayerAccessibility::open(tree, {}, adapters.maker());
  ASSERT_EQ(adapters.last().factoryCalls(), 1);
  // Nothing had been sent to this bridge before, so the changes cover both nodes.
  EXPECT_EQ(a11yIds(adapters.last().lastUpdate()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(view->bridge()->sentRevision(), tree->revision());
}

}  // namespace
}  // namespace tavrin::player
