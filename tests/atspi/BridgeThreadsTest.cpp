// The adapter's thread activating, building changes and acting with the tokens of live, closed and destroyed
// views while the JS thread applies updates and another thread opens and closes views on the same tree.

#include "support/RecordingAdapter.h"

#include "views/AccessibilityBridge.h"
#include "views/LinuxPlayerAccessibility.h"
#include "TreeFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin::player {
namespace {

using testing::a11yNode;
using testing::a11yUpdate;
using testing::RecordingAdapters;

constexpr const char* kThreadsClick =
    R"({"event":{"action":"click","key":"play","type":"accessibility"},"kind":"input","version":1})";

TEST(AccessibilityBridgeThreads, CallbacksUpdatesAndViewsRaceWithoutHarm) {
  auto tree = std::make_shared<PlayerAccessibility>();
  RecordingAdapters adapters(/*startActive=*/true);
  std::mutex postedMutex;
  std::vector<std::string> posted;
  const AccessibilityBridge::PostMessage post = [&](std::string message) {
    std::lock_guard lock(postedMutex);
    posted.push_back(std::move(message));
  };

  std::mutex tokensMutex;
  std::vector<void*> datums;  // of every view opened, live or gone
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sumOfPosted{0};

  std::thread adapterThread([&] {
    for (size_t round = 0; !stop.load() || round < 200; ++round) {
      std::vector<void*> snapshot;
      {
        std::lock_guard lock(tokensMutex);
        snapshot = datums;
      }
      for (void* datum : snapshot) {
        if (std::optional<a11y::TreeUpdate> full = AccessibilityBridge::activate(datum)) {
          EXPECT_TRUE(full->tree.has_value());
        }
        // Nodes of the tree, or the pane that stands in once the bridge is gone.
        for (const auto& [id, node] : AccessibilityBridge::changes(datum).nodes) {
          EXPECT_TRUE(id >= 1 && id <= 3) << id;
        }
        AccessibilityBridge::act(
            std::make_unique<a11y::ActionRequest>(a11y::ActionRequest{a11y::Action::Click, 2, {}}), datum);
      }
    }
  });

  std::thread jsThread([&] {
    for (int i = 0; i < 600; ++i) {
      AccessibilityNode play = a11yNode(2, "play", {}, *accessibilityRoleNamed("button"));
      play.label = "play " + std::to_string(i);
      if (i % 3 == 0) {
        tree->apply(a11yUpdate(1, 2, {a11yNode(1, "root", {2, 3}), play, a11yNode(3, "extra")}));
      } else {
        tree->apply(a11yUpdate(1, 1, {a11yNode(1, "root", {2}), play}));
      }
    }
  });

  std::thread viewThread([&] {
    for (int i = 0; i < 150; ++i) {
      auto view = LinuxPlayerAccessibility::open(tree, post, adapters.maker());
      {
        std::lock_guard lock(tokensMutex);
        datums.push_back(AccessibilityBridge::datumOf(view->bridge()->token()));
      }
      view->setSize(640, 360 + i);
      view->setOrigin(i, i);
      view->setFocused(i % 2 == 0);
      std::this_thread::yield();
      view->close();
      sumOfPosted += view->bridge()->actionsPosted();  // nothing is posted after close
    }
  });

  jsThread.join();
  viewThread.join();
  stop = true;
  adapterThread.join();

  std::lock_guard lock(postedMutex);
  EXPECT_EQ(posted.size(), sumOfPosted.load()) << "every posted message was counted by its bridge";
  for (const std::string& message : posted) EXPECT_EQ(message, kThreadsClick);
  // The last close removed the listener: no adapter hears of a further update.
  const int before = adapters.last().factoryCalls();
  tree->apply(a11yUpdate(1, 1, {a11yNode(1, "root", {}), a11yNode(9, "late")}));
  EXPECT_EQ(adapters.last().factoryCalls(), before);
}

}  // namespace
}  // namespace tavrin::player
