// Layouts through the binding against the same trees built with Yoga's C interface, and the measure bridge.
#include <gtest/gtest.h>
#include <yoga/Yoga.h>

#include <cmath>
#include <functional>
#include <string>

#include "LayoutRig.h"

namespace tavrin::player {
namespace {

using testing::LayoutRig;

struct Box {
  float left, top, width, height;
};

// Yoga's left and top are relative to the parent, so for a child of the root they match what
// `getComputedLayout` gives in `jsBoxes`.
Box boxOf(YGNodeRef node) {
  return {YGNodeLayoutGetLeft(node), YGNodeLayoutGetTop(node), YGNodeLayoutGetWidth(node), YGNodeLayoutGetHeight(node)};
}

// The boxes of the root's children as JS sees them.
std::string jsBoxes(LayoutRig& rig) {
  // The script needs the globals `root` and `kids`, with kids in child order. Six fixed decimals,
  // commas within a box and one space between boxes repeat the format of `directBoxes`, so the two
  // results can be compared as strings.
  return rig.text("root.calculateLayout(300, 200); kids.map(k => { const l = k.getComputedLayout(); "
                  "return [l.left, l.top, l.width, l.height].map(v => v.toFixed(6)).join(); }).join(' ')");
}

// `build` styles the root, inserts its nodes and lists them in `kids` in the order the JS case
// uses. It must insert each node it makes: the recursive free of the root is the only one here.
std::string directBoxes(const std::function<void(YGNodeRef root, std::vector<YGNodeRef>& kids)>& build) {
  YGNodeRef root = YGNodeNew();
  std::vector<YGNodeRef> kids;
  build(root, kids);
  // The size must stay the 300 by 200 that `jsBoxes` passes. The script there names no direction,
  // so the match also rests on the binding taking left to right by default.
  YGNodeCalculateLayout(root, 300, 200, YGDirectionLTR);
  std::string out;
  for (YGNodeRef k : kids) {
    const Box b = boxOf(k);
    char line[128];
    std::snprintf(line, sizeof line, "%s%.6f,%.6f,%.6f,%.6f", out.empty() ? "" : " ", b.left, b.top, b.width, b.height);
    out += line;
  }
  YGNodeFreeRecursive(root);
  return out;
}

// Each case describes one tree twice, as script and as C calls; a change to one side needs the
// same change on the other. The script side relies on `root`, `kids` and `add`, made anew in a
// fresh rig for each case.
TEST(LayoutPass, MatchesYogasOwnInterface) {
  const struct {
    const char* name;
    const char* js;
    std::function<void(YGNodeRef, std::vector<YGNodeRef>&)> direct;
  } cases[] = {
      {"row with flexGrow 1 and 2",
       "root.setFlexDirection(Y.FlexDirection.Row); add(k => k.setFlexGrow(1)); add(k => k.setFlexGrow(2));",
       [](YGNodeRef r, std::vector<YGNodeRef>& k) {
         YGNodeStyleSetFlexDirection(r, YGFlexDirectionRow);
         // With no width of their own the two children share the row's 300 as 1 to 2: the first is
         // 100 wide, the second 200 wide at left 100. Yoga's default direction is column, where
         // they would split the height instead.
         for (float g : {1.f, 2.f}) {
           YGNodeRef c = YGNodeNew();
           YGNodeStyleSetFlexGrow(c, g);
           // The size before the push is the new child's index: 0, then 1.
           YGNodeInsertChild(r, c, k.size());
           k.push_back(c);
         }
       }},
      {"percent sizes",
       "add(k => { k.setWidth('50%'); k.setHeight('25%'); }); add(k => { k.setWidth('10%'); k.setMaxHeight(7); "
       "k.setHeight(100); });",
       [](YGNodeRef r, std::vector<YGNodeRef>& k) {
         YGNodeRef a = YGNodeNew(), b = YGNodeNew();
         // Percentages resolve against the 300 by 200 root: the first child is 150 by 50. The
         // second is 30 wide, its height of 100 is cut to the maximum of 7, and it sits below the
         // first at top 50.
         YGNodeStyleSetWidthPercent(a, 50);
         YGNodeStyleSetHeightPercent(a, 25);
         YGNodeStyleSetWidthPercent(b, 10);
         YGNodeStyleSetMaxHeight(b, 7);
         YGNodeStyleSetHeight(b, 100);
         YGNodeInsertChild(r, a, 0);
         YGNodeInsertChild(r, b, 1);
         k = {a, b};
       }},
      {"auto margins and gaps",
       "root.setFlexDirection(Y.FlexDirection.Row); root.setGap(Y.Gutter.Column, 10); root.setPadding(Y.Edge.All, 5);"
       "add(k => { k.setWidth(40); k.setHeight(20); k.setMargin(Y.Edge.Left, 'auto'); });"
       "add(k => { k.setWidth(40); k.setHeight(20); k.setMargin(Y.Edge.Vertical, 'auto'); });",
       [](YGNodeRef r, std::vector<YGNodeRef>& k) {
         YGNodeStyleSetFlexDirection(r, YGFlexDirectionRow);
         YGNodeStyleSetGap(r, YGGutterColumn, 10);
         YGNodeStyleSetPadding(r, YGEdgeAll, 5);
         YGNodeRef a = YGNodeNew(), b = YGNodeNew();
         for (YGNodeRef c : {a, b}) {
           YGNodeStyleSetWidth(c, 40);
           YGNodeStyleSetHeight(c, 20);
         }
         // Inside the padding the row is 290 wide; two widths of 40 and the gap of 10 leave 200,
         // which this margin takes whole. So the first child lands at 5 + 200 = 205 and the second
         // at 255.
         YGNodeStyleSetMarginAuto(a, YGEdgeLeft);
         // An auto margin above and below centres the child: (190 - 20) / 2 + 5 puts its top at
         // 90, while the other child stays at 5.
         YGNodeStyleSetMarginAuto(b, YGEdgeVertical);
         YGNodeInsertChild(r, a, 0);
         YGNodeInsertChild(r, b, 1);
         k = {a, b};
       }},
  };
  for (const auto& c : cases) {
    LayoutRig rig;
    // `add` styles the node before inserting it, and `kids.length` is read before the push, so
    // children are appended in call order.
    rig.run("var Y = __tavrinYoga; var root = Y.Node.create(); var kids = [];"
            "var add = f => { const k = Y.Node.create(); f(k); root.insertChild(k, kids.length); kids.push(k); };");
    rig.run(c.js);
    EXPECT_EQ(jsBoxes(rig), directBoxes(c.direct)) << c.name;
  }
}

// These three stand for what the binding must hand to Yoga for the JS results below; a part that
// is not a number arrives as NaN.
YGSize fixedSize(YGNodeConstRef, float, YGMeasureMode, float, YGMeasureMode) { return {30, 12}; }
YGSize widthOnly(YGNodeConstRef, float, YGMeasureMode, float, YGMeasureMode) { return {30, NAN}; }
YGSize noSize(YGNodeConstRef, float, YGMeasureMode, float, YGMeasureMode) { return {NAN, NAN}; }

TEST(LayoutPass, MeasuredLeavesMatchYoga) {
  const struct {
    const char* name;
    const char* measure;
    YGMeasureFunc direct;
  } cases[] = {
      {"an object with both numbers", "() => ({width: 30, height: 12})", fixedSize},
      {"only a number width gives a NaN height", "() => ({width: 30, height: 'x'})", widthOnly},
      {"a number gives NaN by NaN", "() => 5", noSize},
  };
  for (const auto& c : cases) {
    LayoutRig rig;
    rig.run("var Y = __tavrinYoga; var root = Y.Node.create(); root.setAlignItems(Y.Align.FlexStart);"
            "var kids = [Y.Node.create()]; root.insertChild(kids[0], 0); kids[0].setMeasureFunc(" +
            std::string(c.measure) + ");");
    EXPECT_EQ(jsBoxes(rig), directBoxes([&](YGNodeRef r, std::vector<YGNodeRef>& k) {
                // Under the default stretch the leaf would take the root's full width of 300 and
                // the measured 30 would not show.
                YGNodeStyleSetAlignItems(r, YGAlignFlexStart);
                YGNodeRef leaf = YGNodeNew();
                YGNodeSetMeasureFunc(leaf, c.direct);
                YGNodeInsertChild(r, leaf, 0);
                k = {leaf};
              }))
        << c.name;
  }
}

TEST(LayoutPass, MeasureGetsSizesAndModesAndThisUndefined) {
  LayoutRig rig;
  // Strict mode matters: a sloppy function would see the global object in place of an undefined
  // `this`. FlexStart makes the width an upper bound of 300 and not an exact size.
  rig.run("var Y = __tavrinYoga; var seen; var root = Y.Node.create(); root.setAlignItems(Y.Align.FlexStart);"
          "var leaf = Y.Node.create(); root.insertChild(leaf, 0);"
          "leaf.setMeasureFunc(function (w, wm, h, hm) { 'use strict'; seen = [this, w, wm, h, hm, arguments.length];"
          "  return {width: 10, height: 10}; });"
          "root.calculateLayout(300, NaN);");
  // An array prints undefined as nothing, hence the leading comma. Then come width 300 with mode 2
  // (at most), height NaN with mode 0 (undefined), and the argument count.
  EXPECT_EQ(rig.text("String(seen)"), ",300,2,NaN,0,4");
}

TEST(LayoutPass, AThrowingMeasureFinishesThePassAndItsValueIsThrown) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var calls = 0; var boom = {tag: 'boom'};"
          "var root = Y.Node.create(); root.setAlignItems(Y.Align.FlexStart);"
          "var a = Y.Node.create(), b = Y.Node.create(); root.insertChild(a, 0); root.insertChild(b, 1);"
          "a.setMeasureFunc(() => { calls++; throw boom; });"
          "b.setMeasureFunc(() => { calls++; return {width: 50, height: 50}; });");
  // The count of 1 shows that once `a` has thrown, the function of `b` is not entered; the pass
  // still ends and gives `b` a box of 0 by 0. The identity check demands the thrown object itself,
  // not a copy or a wrapper.
  EXPECT_EQ(rig.text("let caught; try { root.calculateLayout(300, 200); } catch (e) { caught = e; }"
                     "const l = b.getComputedLayout(); [caught === boom, calls, l.width, l.height].join(' ')"),
            "true 1 0 0");
  // The next pass starts clean.
  rig.run("calls = 0; a.setMeasureFunc(() => ({width: 1, height: 1}));");
  // The new function of `a` does not count, so `calls > 0` proves that `b` was measured. Width 301
  // keeps a result Yoga cached for 300 from answering in its place.
  EXPECT_EQ(rig.text("root.calculateLayout(301, 200); [calls > 0, b.getComputedLayout().width].join()"), "true,50");
}

TEST(LayoutPass, InsideAMeasureReadsWorkAndChangesAreRefused) {
  LayoutRig rig;
  // `other` is outside the tree being laid out, yet changing it is refused too. In the fourth
  // attempt creating the node works and only the insertion throws.
  rig.run("var Y = __tavrinYoga; var log = []; var other = Y.Node.create();"
          "var root = Y.Node.create(); var leaf = Y.Node.create(); root.insertChild(leaf, 0);"
          "leaf.setMeasureFunc(() => {"
          "  for (const f of [() => other.setWidth(1), () => other.calculateLayout(), () => other.free(),"
          "                   () => other.insertChild(Y.Node.create(), 0)])"
          "    try { f(); log.push('ran'); } catch (e) { log.push(e.message); }"
          "  const made = Y.Node.create(); log.push('made', Y.Config.create() !== undefined);"
          "  log.push(other.getChildCount(), typeof root.getComputedLayout().width);"
          "  return {width: 1, height: 1}; });"
          "root.calculateLayout(100, 100);");
  const std::string refused = "a Yoga tree cannot change while it is laid out";
  // The expected text holds one round of entries, so it also requires that the measure function
  // runs exactly once in this pass.
  EXPECT_EQ(rig.text("log.join('|')"), refused + "|" + refused + "|" + refused + "|" + refused + "|" +
                                           "made|true|0|number");
}

TEST(LayoutPass, NoArgumentsMeansUndefinedSizesAndLeftToRight) {
  LayoutRig rig;
  // Without bounds the root shrinks to its one child, 10 by 5. The JSON is taken after the first
  // call, so the second, with explicit undefined sizes and Inherit, only has to return without
  // throwing.
  EXPECT_EQ(rig.text("const Y = __tavrinYoga; const r = Y.Node.create(); const k = Y.Node.create();"
                     "k.setWidth(10); k.setHeight(5); r.setFlexDirection(Y.FlexDirection.Row); r.insertChild(k, 0);"
                     "r.calculateLayout(); const a = JSON.stringify(r.getComputedLayout());"
                     "r.calculateLayout(undefined, undefined, Y.Direction.Inherit); a"),
            R"({"left":0,"right":0,"top":0,"bottom":0,"width":10,"height":5})");
}

// Engine failures inside a measure call keep their meaning instead of becoming "Yoga: …".
TEST(LayoutPass, ATimeOutInsideAMeasureIsRethrownUnchanged) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var root = Y.Node.create(); var leaf = Y.Node.create(); root.insertChild(leaf, 0);"
          "leaf.setMeasureFunc(() => { for (;;) {} });");
  // The limit starts after the setup, so its 100 ms go to the layout alone.
  rig.runtime().watchTimeLimit(100);
  try {
    // The throw leaves `LayoutRig::run` before its hooks and drain, so that work waits for the
    // next run.
    rig.run("root.calculateLayout(100, 100)");
    ADD_FAILURE() << "the layout returned";
  } catch (const jsi::JSError& e) {
    EXPECT_EQ(e.getMessage(), js::kTimeoutMessage);
  }
  rig.runtime().unwatchTimeLimit();
  // The measure function still loops without end and no limit is watched now, so this call can
  // return only without entering it.
  EXPECT_EQ(rig.thrown("root.calculateLayout(100, 100)"), "no error") << "the binding is usable again";
}

TEST(LayoutPass, RunningOutOfMemoryInsideAMeasureIsNoYogaError) {
  // A heap of 16 MiB, not the rig's usual 64, fills after a few dozen of these arrays; `hog` keeps
  // them reachable, so collecting frees none.
  LayoutRig rig(16ull << 20);
  rig.run("var Y = __tavrinYoga; var root = Y.Node.create(); var leaf = Y.Node.create(); root.insertChild(leaf, 0);"
          "leaf.setMeasureFunc(() => { const hog = []; for (;;) hog.push(new Array(100000).fill(1)); });");
  try {
    rig.run("root.calculateLayout(100, 100)");
    ADD_FAILURE() << "the layout returned";
  } catch (const js::OutOfMemoryError&) {
    SUCCEED();
  } catch (const jsi::JSError& e) {
    ADD_FAILURE() << "became a JS error: " << e.getMessage();
  }
  EXPECT_TRUE(rig.runtime().outOfMemory());
}

}  // namespace
}  // namespace tavrin::player
