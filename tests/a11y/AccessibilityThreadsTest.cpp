// The tree shared across threads as the player shares it: updates on one (the JS thread), the builders and
// action messages on two others (the desktop adapter's), and a listener that reads the tree again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TreeFixtures.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

using testing::a11yNode;
using testing::a11yUpdate;

TEST(AccessibilityThreads, UpdatesBuildersAndActionsRunTogether) {
  PlayerAccessibility tree;
  std::atomic<uint64_t> heard{0};
  std::atomic<bool> done{false};
  // The listener reads the tree again, as a bridge does; under the tree's lock it would deadlock.
  const auto listener = [&] {
    EXPECT_NE(tree.describe(), "");
    EXPECT_GE(tree.revision(), heard.load());
    ++heard;
  };
  tree.setListener(listener);

  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const uint64_t extra = 3 + static_cast<uint64_t>(i % 7);
      AccessibilityUpdate update =
          i % 3 == 0 ? a11yUpdate(1, extra, {a11yNode(1, "root", {2, extra}), a11yNode(2, "play"), a11yNode(extra, "x")})
                     : a11yUpdate(1, 2, {a11yNode(2, "play")});
      update.nodes.back().label = "label " + std::to_string(i);
      if (i % 11 == 0) update.scale = 1 + i % 2;
      tree.apply(std::move(update));
    }
    done = true;
  });
  std::thread builder([&] {
    uint64_t since = 0;
    uint64_t lastSeen = 0;
    while (!done) {
      uint64_t revision = 0;
      const a11y::TreeUpdate changes = tree.buildChanges(since, revision);
      EXPECT_GE(revision, lastSeen);
      lastSeen = revision;
      since = revision;
      uint64_t fullRevision = 0;
      const auto full = tree.buildFull(fullRevision);
      EXPECT_GE(fullRevision, revision);
      if (full) EXPECT_TRUE(full->tree.has_value());
    }
  });
  std::thread actions([&] {
    size_t answered = 0;
    for (uint64_t i = 0; !done; ++i) {
      const auto message = tree.toActionMessage({a11y::Action::Click, 1 + i % 12, {}});
      if (message) ++answered;
      tree.setListener(listener);
    }
    (void)answered;
  });
  writer.join();
  builder.join();
  actions.join();
  // Every revision raised called one listener, whichever was set at the time.
  EXPECT_EQ(heard.load(), tree.revision());
  EXPECT_EQ(tree.nodeCount(), 3u);
}

}  // namespace
}  // namespace tavrin::player
