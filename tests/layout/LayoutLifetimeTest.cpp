// Who frees each YGNode and YGConfig, and when: explicit frees, trees whose objects were all collected, the
// detached children of a freed node, and the binding's teardown.
#include <gtest/gtest.h>

#include <string>

#include "LayoutRig.h"
#include "YogaCounts.h"

namespace tavrin::player {
namespace {

using testing::LayoutRig;
using testing::yogaCounts;

class LayoutLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes0 = yogaCounts().liveNodes();
    configs0 = yogaCounts().liveConfigs();
  }
  int64_t liveNodes() const { return yogaCounts().liveNodes() - nodes0; }
  int64_t liveConfigs() const { return yogaCounts().liveConfigs() - configs0; }
  int64_t nodes0 = 0, configs0 = 0;
};

TEST_F(LayoutLifetime, ExplicitFrees) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var p = Y.Node.create(), a = Y.Node.create(), b = Y.Node.create();"
          "p.insertChild(a, 0); a.insertChild(b, 0);");
  EXPECT_EQ(liveNodes(), 3);
  // free leaves the children usable.
  EXPECT_EQ(rig.thrown("p.free(); a.setWidth(5); a.getChildCount()"), "no error");
  EXPECT_EQ(liveNodes(), 2);
  EXPECT_EQ(rig.thrown("p.getChildCount()"), "Error: this Yoga node was freed");
  // freeRecursive frees what it owns and every object of it says so.
  rig.run("a.freeRecursive()");
  EXPECT_EQ(liveNodes(), 0);
  EXPECT_EQ(rig.thrown("b.setWidth(1)"), "Error: this Yoga node was freed");
}

// A tree freed whole leaves the program at once, every node of it freed to its objects, and its nodes are
// released a slice after each task (the call itself costs one slice); a teardown meanwhile frees the rest.
TEST_F(LayoutLifetime, ALargeTreeFreedWholeIsGoneAtOnceAndReleasedOverTheNextTasks) {
  const std::string tree =
      "var Y = __tavrinYoga; var outside = Y.Node.create(), root = Y.Node.create(), deep = root;"
      "outside.insertChild(root, 0);"
      "for (let i = 0; i < 40000; ++i) { const k = Y.Node.create(); root.insertChild(k, 0); if (i % 400 == 0) {"
      " const d = Y.Node.create(); deep.insertChild(d, 0); deep = d; } }"
      "var child = Y.Node.create(); root.insertChild(child, 0);";
  for (const char* how : {"root.freeRecursive()", "outside.freeRecursive()"}) {
    SCOPED_TRACE(how);
    {
      LayoutRig rig;
      rig.run(tree);
      const int64_t built = liveNodes();
      ASSERT_GT(built, 40000);
      rig.run(how);
      EXPECT_GT(liveNodes(), 0) << "released whole inside the call";
      EXPECT_LT(liveNodes(), built);
      for (const char* node : {"root", "child", "deep"})
        EXPECT_EQ(rig.thrown(std::string(node) + ".getChildCount()"), "Error: this Yoga node was freed") << node;
      const bool rootOnly = std::string(how) == "root.freeRecursive()";
      EXPECT_EQ(rig.thrown("Y.Node.create().insertChild(child, 0)"), "Error: this Yoga node was freed");
      EXPECT_EQ(rig.thrown("outside.getChildCount()"), rootOnly ? "no error" : "Error: this Yoga node was freed");
      if (rootOnly) EXPECT_EQ(rig.number("outside.getChildCount()"), 0) << "detached from its parent at once";
      for (int task = 0; task < 8 && liveNodes() > 2; ++task) rig.run("0");
      // What stays: `outside` (when only the root was freed) and the node the test made above.
      EXPECT_EQ(liveNodes(), rootOnly ? 2 : 1);
    }
    LayoutRig rig;
    rig.run(tree);
    rig.run(how);
    EXPECT_GT(liveNodes(), 0);
  }
  EXPECT_EQ(liveNodes(), 0) << "a teardown while a tree is released frees the rest";
}

TEST_F(LayoutLifetime, AFreedConfigLivesUntilItsLastNode) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var c = Y.Config.create(); var n = Y.Node.create(c); var m = Y.Node.create(c);"
          "c.free();");
  EXPECT_EQ(liveConfigs(), 1);
  EXPECT_EQ(rig.thrown("c.setErrata(0)"), "Error: this Yoga config was freed");
  EXPECT_EQ(rig.thrown("n.setWidth(10); n.calculateLayout(); n.free()"), "no error");
  EXPECT_EQ(liveConfigs(), 1);
  rig.run("m.free()");
  EXPECT_EQ(liveConfigs(), 0);
}

TEST_F(LayoutLifetime, CollectedTreesAreFreedWholeAfterTheTask) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var root = Y.Node.create();"
          "(() => { for (let i = 0; i < 3; i++) { const k = Y.Node.create(); root.insertChild(k, i);"
          "  k.insertChild(Y.Node.create(), 0); } })();");
  ASSERT_EQ(liveNodes(), 7);
  rig.collect();
  EXPECT_EQ(liveNodes(), 7) << "collected children of a referenced root free nothing";
  EXPECT_EQ(rig.number("root.calculateLayout(); root.getChildCount()"), 3);
  rig.run("root = null;");
  rig.collect();
  EXPECT_EQ(liveNodes(), 0) << "the root collected too frees the whole tree";
}

// Every child of a wide tree is collected and checked in turn: each check looks at a few nodes, not at its
// parent's every child, so the release costs about the tree and not its square.
TEST_F(LayoutLifetime, AWideCollectedTreeIsCheckedAtTheCostOfItsNodes) {
  for (const int children : {300, 20000}) {
    SCOPED_TRACE(children);
    LayoutRig rig;
    rig.run("var Y = __tavrinYoga; var root = Y.Node.create();"
            "(() => { for (let i = 0; i < " + std::to_string(children) + "; i++) root.insertChild(Y.Node.create(), i); })();"
            "root = null;");
    ASSERT_EQ(liveNodes(), children + 1);
    const int64_t reads = yogaCounts().childReads;
    rig.collect();
    rig.run("0");  // a tree too large to check at once is swept after the next task
    EXPECT_EQ(liveNodes(), 0);
    EXPECT_LT(yogaCounts().childReads - reads, 8 * (children + 1)) << "child reads while the tree was released";
  }
}

TEST_F(LayoutLifetime, FreeingAParentReclaimsItsCollectedFormerChildren) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var root = Y.Node.create(); var kept = Y.Node.create(); root.insertChild(kept, 0);"
          "(() => { const lost = Y.Node.create(); root.insertChild(lost, 1); lost.insertChild(Y.Node.create(), 0); })();");
  ASSERT_EQ(liveNodes(), 4);
  rig.collect();
  ASSERT_EQ(liveNodes(), 4);
  rig.run("root.free();");
  EXPECT_EQ(liveNodes(), 1) << "the detached, collected subtree is freed; the referenced child stays";
  EXPECT_EQ(rig.thrown("kept.setWidth(4); kept.calculateLayout()"), "no error");
}

TEST_F(LayoutLifetime, TeardownFreesEverything) {
  {
    LayoutRig rig;
    rig.run("var Y = __tavrinYoga; var c = Y.Config.create(); var keep = [];"
            "for (let i = 0; i < 5; i++) { const r = Y.Node.create(i % 2 ? c : undefined);"
            "  r.insertChild(Y.Node.create(c), 0); r.setMeasureFunc; keep.push(r); }"
            "var leaf = Y.Node.create(); leaf.setMeasureFunc(() => ({width: 1, height: 1}));"
            "Y.Config.create(); Y.Config.create().free();");
    EXPECT_GT(liveNodes(), 0);
  }
  EXPECT_EQ(liveNodes(), 0);
  EXPECT_EQ(liveConfigs(), 0);
}

TEST_F(LayoutLifetime, AHundredRuntimesLeaveNothing) {
  for (int i = 0; i < 100; ++i) {
    LayoutRig rig;
    rig.run("var Y = __tavrinYoga; var c = Y.Config.create(); var r = Y.Node.create(c);"
            "for (let j = 0; j < 4; j++) { const k = Y.Node.create(); k.setMeasureFunc(() => ({width: j, height: j}));"
            "  r.insertChild(k, j); }"
            "(() => { const lost = Y.Node.create(); lost.insertChild(Y.Node.create(c), 0); })();"
            "r.calculateLayout(100, 100);");
    if (i % 2) rig.collect();
  }
  EXPECT_EQ(liveNodes(), 0);
  EXPECT_EQ(liveConfigs(), 0);
}

}  // namespace
}  // namespace tavrin::player
