// Trees built, taken apart and collected at sizes no real layout has: every step costs about the nodes it
// touches, so a chain of 40,000 levels is built and dropped inside a two-second time limit in any order (the
// old insertion took 8 seconds for it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace tavrin::player::testing
