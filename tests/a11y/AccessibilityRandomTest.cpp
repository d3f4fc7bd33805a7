// A seeded run of random updates (whole trees, partial edits, focus and scale changes, lost roots, cycles and
// dangling children): after each the tree keeps its shape rules, and the change builder since any earlier
// revision carries exactly the nodes that differ from what the toolkit had been sent by then.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "TreeFixtures.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

using testing::A11ySnapshot;

class RandomUpdates {
 public:
  explicit RandomUpdates(uint32_t seed) : random_(seed) {}

  AccessibilityUpdate next(const A11ySnapshot& now) {
    AccessibilityUpdate update;
    update.root = now.root == 0 ? pickId() : now.root;
    update.focus = chance(0.2) ? pickId() : now.focus;
    update.scale = chance(0.1) ? 1.0 + below(3) * 0.5 : scale_;
    scale_ = update.scale;
    const int kind = below(10);
    if (kind < 3 || now.nodes.empty()) {
      // A whole new shape, with repeats, dangling ids and references back up.
      if (chance(0.2)) update.root = pickId();
      const int count = 1 + below(kIds);
      for (int i = 0; i < count; ++i) update.nodes.push_back(randomNode(pickId()));
      if (chance(0.7)) update.nodes.push_back(randomNode(update.root));
    } else if (kind < 7) {
      // Edits that keep the shape: same ids, same child lists. Each id once: a repeat merged in place is
      // written twice and so stamped even when it ends as it was.
      std::set<uint64_t> picked;
      for (int i = 0, count = 1 + below(3); i < count; ++i) picked.insert(pickExisting(now));
      for (const uint64_t id : picked) update.nodes.push_back(sameShape(id, now));
    } else if (kind < 9) {
      // One node gets new children.
      AccessibilityNode node = sameShape(pickExisting(now), now);
      node.children = randomChildren();
      update.nodes.push_back(std::move(node));
      if (chance(0.5)) update.nodes.push_back(randomNode(pickId()));
    } else if (chance(0.5)) {
      update.root = kIds + 1 + below(5);  // a root nobody has
    } else {
      update.root = pickExisting(now);  // another root, keeping what it reaches
    }
    return update;
  }

 private:
  static constexpr int kIds = 30;

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  uint64_t pickId() { return 1 + below(kIds); }
  uint64_t pickExisting(const A11ySnapshot& now) {
    auto it = now.nodes.begin();
    std::advance(it, below(static_cast<int>(now.nodes.size())));
    return it->first;
  }

  std::vector<uint64_t> randomChildren() {
    std::vector<uint64_t> children;
    const int count = below(5);
    for (int i = 0; i < count; ++i) children.push_back(chance(0.1) ? 100 + below(5) : pickId());
    return children;
  }

  AccessibilityNode randomNode(uint64_t id) {
    AccessibilityNode node = testing::a11yNode(id, "k" + std::to_string(below(3)), randomChildren(),
                                               AccessibilityRole(below(4)));
    if (chance(0.5)) node.label = "l" + std::to_string(below(3));
    if (chance(0.2)) node.toggled = static_cast<uint8_t>(below(3));
    node.width = below(3);
    return node;
  }

  // The node as the tree holds it, read back from the toolkit form, with one field perhaps changed.
  AccessibilityNode sameShape(uint64_t id, const A11ySnapshot& now) {
    const a11y::Node& held = now.nodes.at(id);
    AccessibilityNode node = testing::a11yNode(id, held.authorId.value_or(""), held.children, held.role);
    node.label = held.label;
    if (held.toggled) node.toggled = static_cast<uint8_t>(*held.toggled);
    node.x = held.bounds->x0;
    node.y = held.bounds->y0;
    node.width = held.bounds->x1 - held.bounds->x0;
    node.height = held.bounds->y1 - held.bounds->y0;
    switch (below(4)) {
      case 0: node.label = "l" + std::to_string(below(3)); break;
      case 1: node.width = below(3); break;
      case 2: node.disabled = chance(0.5); break;
      default: break;  // unchanged
    }
    return node;
  }

  std::mt19937 random_;
  double scale_ = 1.0;
};

TEST(AccessibilityRandom, InvariantsHoldAndChangesSinceAnyRevisionAreExact) {
  for (const uint32_t seed : {1u, 7u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomUpdates updates(seed);
    PlayerAccessibility tree;
    // What the toolkit had after each revision, and at which revision each node of it was last different.
    std::map<uint64_t, A11ySnapshot> byRevision{{0, A11ySnapshot{}}};
    std::map<uint64_t, std::map<uint64_t, uint64_t>> lastDifferent{{0, {}}};
    int listened = 0;
    tree.setListener([&] { ++listened; });
    for (int step = 0; step < 400; ++step) {
      const A11ySnapshot before = testing::a11ySnapshot(tree);
      ASSERT_TRUE(tree.apply(updates.next(before))) << "step " << step;
      const A11ySnapshot now = testing::a11ySnapshot(tree);
      ASSERT_EQ(testing::a11yBrokenRule(now), "") << "step " << step;
      ASSERT_EQ(listened, static_cast<int>(now.revision)) << "step " << step;
      if (now.revision == before.revision) {
        ASSERT_EQ(now.nodes, before.nodes) << "step " << step << ": a change without a revision";
        ASSERT_EQ(now.focus, before.focus);
        continue;
      }
      ASSERT_EQ(now.revision, before.revision + 1);
      std::map<uint64_t, uint64_t> stamps;
      for (const auto& [id, node] : now.nodes) {
        const auto old = before.nodes.find(id);
        const bool same = old != before.nodes.end() && old->second == node;
        stamps[id] = same ? lastDifferent[before.revision].at(id) : now.revision;
      }
      byRevision[now.revision] = now;
      lastDifferent[now.revision] = stamps;
      // Every recent revision and a spread of older ones.
      for (uint64_t since = 0; since <= now.revision; ++since) {
        if (since + 16 < now.revision && since % 23 != 0) continue;
        std::vector<uint64_t> expected;
        for (const auto& [id, stamp] : stamps) {
          if (stamp > since) expected.push_back(id);
        }
        uint64_t revision = 0;
        const a11y::TreeUpdate changes = tree.buildChanges(since, revision);
        if (now.nodes.empty()) {
          ASSERT_EQ(changes.nodes.size(), 1u);
          ASSERT_EQ(changes.nodes[0].second, a11y::Node(a11y::Role::Pane));
          continue;
        }
        ASSERT_EQ(testing::a11yIds(changes), expected) << "step " << step << " since " << since;
        ASSERT_EQ(changes.focus, now.focus);
        for (const auto& [id, node] : changes.nodes) ASSERT_EQ(node, now.nodes.at(id));
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::player
