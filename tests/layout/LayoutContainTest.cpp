// Layout trees and lengths no real layout has: deep trees are refused before Yoga recurses into them, and
// lengths far outside Yoga's inline range lay out as Yoga lays out those floats, with no undefined behaviour.
#include <gtest/gtest.h>
#include <yoga/Yoga.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "LayoutRig.h"

namespace tavrin::player::testing {
namespace {

constexpr const char* kTooDeep = "Error: a Yoga tree is deeper than 1024 levels";

// A chain of `levels` nodes, built from the leaf up so that no insertion walks the whole chain; every node is
// kept reachable.
std::string chainOf(int levels) {
  return "var Y = __tavrinYoga; var leaf = Y.Node.create(); leaf.setWidth(10); leaf.setHeight(10);"
         "var top = leaf; var all = [leaf]; for (let i = 1; i < " + std::to_string(levels) + "; ++i) {"
         " const up = Y.Node.create(); up.insertChild(top, 0); top = up; all.push(up); }";
}

// Yoga lays out by recursion, and the sanitizer tree's frames are several times the product's: there 1,024
// levels need more than a default thread's 8 MiB.
void onLargeStack(std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t{256} << 20);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes,
                           [](void* run) -> void* {
                             (*static_cast<std::function<void()>*>(run))();
                             return nullptr;
                           },
                           &body),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(DeepLayout, TreesDeeperThan1024LevelsAreRefusedAndShallowerOnesLayOut) {
  onLargeStack([] {
  const struct {
    int levels;
    const char* outcome;
  } cases[] = {{1024, "no error"}, {1025, kTooDeep}, {100000, kTooDeep}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    LayoutRig rig;
    rig.run(chainOf(c.levels));
    EXPECT_EQ(rig.thrown("top.calculateLayout(500, 500)"), c.outcome);
    if (std::string(c.outcome) == "no error") {
      EXPECT_EQ(rig.number("leaf.getComputedLayout().width"), 10) << "the deepest node was not laid out";
    }
    // The binding frees the tree at its end; that walks it too.
  }
  });
}

TEST(DeepLayout, ADeepTreeIsFreedWholeWithoutRecursion) {
  LayoutRig rig;
  rig.run(chainOf(100000));
  EXPECT_EQ(rig.thrown("top.freeRecursive()"), "no error");
  EXPECT_EQ(rig.thrown("leaf.getComputedLayout()"), "Error: this Yoga node was freed");
  // Left to the binding's end, which frees what is still there.
  rig.run(chainOf(100000));
}

// What Yoga itself makes of a child of the given width in a root laid out without bounds.
double yogaWidth(float width) {
  YGNodeRef root = YGNodeNew();
  YGNodeRef child = YGNodeNew();
  YGNodeInsertChild(root, child, 0);
  YGNodeStyleSetWidth(child, width);
  YGNodeStyleSetHeight(child, 10);
  YGNodeCalculateLayout(root, YGUndefined, YGUndefined, YGDirectionLTR);
  const double laidOut = YGNodeLayoutGetWidth(root);
  YGNodeFreeRecursive(root);
  return laidOut;
}

TEST(HugeLengths, LengthsBeyondTheIntRangeLayOutAsYogaLaysOutTheirFloats) {
  const struct {
    const char* js;
    double value;
  } cases[] = {{"3e9", 3e9}, {"2 ** 53", 9007199254740992.0}, {"1e30", 1e30}, {"-1e30", -1e30},
               {"NaN", std::numeric_limits<double>::quiet_NaN()}, {"2047", 2047}, {"-2047", -2047}, {"2048", 2048}};
  LayoutRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.js);
    const double expected = yogaWidth(static_cast<float>(c.value));
    rig.run(std::string("var Y = __tavrinYoga; var root = Y.Node.create(); var child = Y.Node.create();"
                        "root.insertChild(child, 0); child.setHeight(10); child.setWidth(") + c.js +
            "); root.calculateLayout();");
    const double laidOut = rig.number("root.getComputedLayout().width");
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(laidOut)) << laidOut;
    } else {
      EXPECT_EQ(laidOut, expected);
    }
    rig.run("root.freeRecursive()");
  }
}

}  // namespace
}  // namespace tavrin::player::testing
