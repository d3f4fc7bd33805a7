// Trees built, taken apart, collected and laid out at sizes no real layout has: every step costs about the
// nodes it touches, so a chain of 40,000 levels is built and dropped inside a two-second time limit in any
// order (the old insertion took 8 seconds for it), and a layout pass stops at the time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <yoga/event/event.h>

#include "LayoutRig.h"
#include "YogaCounts.h"

namespace tavrin::player::testing {
namespace {

constexpr uint32_t kLimitMs = 2000;
constexpr int kLevels = 40000;

TEST(LayoutBounds, DeepChainsAreBuiltTakenApartAndCollectedInsideTheTimeLimit) {
  const struct {
    const char* name;
    const char* build;
  } cases[] = {
      // Each new node under the deepest: the insertion's check for a cycle may not climb the whole chain.
      {"from the top down", "let top = Y.Node.create(), at = top; for (let i = 1; i < n; ++i) {"
                            " const down = Y.Node.create(); at.insertChild(down, 0); at = down; }"},
      // The chain so far under each new node.
      {"from the leaf up", "let top = Y.Node.create(); for (let i = 1; i < n; ++i) {"
                           " const up = Y.Node.create(); up.insertChild(top, 0); top = up; }"},
      // Two chains of half the depth, the second under the first's deepest node.
      {"joined in the middle", "const half = (m) => { let t = Y.Node.create(), a = t; for (let i = 1; i < m; ++i) {"
                               " const d = Y.Node.create(); a.insertChild(d, 0); a = d; } return [t, a]; };"
                               " const [top, end] = half(n / 2), [low] = half(n / 2);"
                               " end.insertChild(low, 0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutRig rig;
    const int64_t before = yogaCounts().liveNodes();
    rig.runtime().watchTimeLimit(kLimitMs);
    std::string outcome = "built";
    try {
      rig.run("globalThis.Y = __tavrinYoga; { const n = " + std::to_string(kLevels) + "; " + c.build +
              "; globalThis.kept = top; }");
    } catch (const jsi::JSError& e) {
      outcome = e.getMessage();
    }
    EXPECT_EQ(outcome, "built");
    rig.runtime().unwatchTimeLimit();
    std::printf("%s: built\n", c.name);
    // Dropped whole: the binding reclaims the tree node by node as its objects are collected.
    rig.run("globalThis.kept = undefined");
    const auto start = std::chrono::steady_clock::now();
    rig.collect();
    rig.collect();
    EXPECT_EQ(yogaCounts().liveNodes(), before) << "the collected chain was not freed";
    std::printf("%s: collected in %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  }
}

// Nodes Yoga lays out on this process's threads while `counting` says whom to ask whether the limit passed.
std::atomic<js::V8Runtime*> counting{nullptr};
std::atomic<int64_t> laidOutPastTheLimit{0};

void countPastTheLimit(YGNodeConstRef, facebook::yoga::Event::Type type, facebook::yoga::Event::Data) {
  js::V8Runtime* runtime = counting;
  if (type == facebook::yoga::Event::NodeLayout && runtime && runtime->timeLimitPassed()) ++laidOutPastTheLimit;
}

// The first leaf's measure function runs into the limit; the pass must not then lay out the 100,000 nodes
// after it (the meter looks every few hundred), and the next pass lays the tree out as a fresh one.
TEST(LayoutBounds, APassPastTheTimeLimitStopsAndTheNextLaysTheTreeOutWhole) {
  static const bool subscribed = (facebook::yoga::Event::subscribe(&countPastTheLimit), true);
  (void)subscribed;
  laidOutPastTheLimit = 0;
  LayoutRig rig;
  const std::string tree =
      "(measure) => { const root = Y.Node.create(); root.setFlexDirection(Y.FlexDirection.Row);"
      " root.setFlexWrap(Y.Wrap.Wrap); const first = Y.Node.create(); first.setMeasureFunc(measure);"
      " root.insertChild(first, 0); const kids = [first]; for (let i = 1; i <= 100000; ++i) {"
      " const c = Y.Node.create(); c.setWidth(3); c.setHeight(3); root.insertChild(c, i); kids.push(c); }"
      " return { root, kids }; }";
  rig.run("globalThis.Y = __tavrinYoga; globalThis.spin = true; const tree = " + tree +
          "; globalThis.stopped = tree(() => { while (spin) {} return { width: 0, height: 0 }; });"
          " globalThis.fresh = tree(() => ({ width: 0, height: 0 }));");
  counting = &rig.runtime();
  rig.runtime().watchTimeLimit(200);
  std::string outcome = "laid out";
  try {
    rig.run("stopped.root.calculateLayout(512, 512)");
  } catch (const jsi::JSError& e) {
    outcome = e.getMessage();
  }
  rig.runtime().unwatchTimeLimit();
  counting = nullptr;
  EXPECT_NE(outcome.find("timed out"), std::string::npos) << outcome;
  EXPECT_LT(laidOutPastTheLimit, 1000) << "nodes laid out after the time limit passed";
  const std::string differ =
      "spin = false; stopped.root.calculateLayout(512, 512); fresh.root.calculateLayout(512, 512); let differ = 0;"
      " for (let i = 0; i <= 100000; ++i) { const a = stopped.kids[i].getComputedLayout(),"
      " b = fresh.kids[i].getComputedLayout(); if (a.left !== b.left || a.top !== b.top ||"
      " a.width !== b.width || a.height !== b.height) ++differ; } differ";
  EXPECT_EQ(rig.number(differ), 0) << "nodes the stopped pass left differ from a fresh tree's";
}

}  // namespace
}  // namespace tavrin::player::testing
