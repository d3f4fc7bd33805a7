// `__tavrinYoga` from JS: its shape, every refusal with its class and text, and how arguments are read.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "LayoutRig.h"
#include "YogaCounts.h"

namespace tavrin::player {
namespace {

using testing::LayoutRig;
using testing::yogaCounts;

TEST(LayoutBinding, GlobalShapeAndEnumerations) {
  LayoutRig rig;
  // Object.keys lists enumerable properties only, so the global stays hidden from such a listing.
  EXPECT_EQ(rig.text("String(Object.keys(globalThis).includes('__tavrinYoga'))"), "false");
  // The key list given to stringify leaves the descriptor's value out and fixes the order of the
  // rest.
  EXPECT_EQ(rig.text("JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, '__tavrinYoga'), "
                     "['configurable','enumerable','writable'])"),
            R"({"configurable":true,"enumerable":false,"writable":true})");
  // Own string names come back in creation order, so this pins the order of definition as well as
  // the set.
  EXPECT_EQ(rig.text("Object.getOwnPropertyNames(__tavrinYoga).join()"),
            "Config,Node,Align,BoxSizing,Direction,Display,Edge,Errata,FlexDirection,Gutter,Justify,MeasureMode,"
            "Overflow,PositionType,Unit,Wrap");
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinYoga.Align)"),
            R"({"Auto":0,"FlexStart":1,"Center":2,"FlexEnd":3,"Stretch":4,"Baseline":5,"SpaceBetween":6,)"
            R"("SpaceAround":7,"SpaceEvenly":8,"Start":9,"End":10})");
  // All is 2^31 - 1, and Classic is All without the StretchFlexBasis bit.
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinYoga.Errata)"),
            R"({"None":0,"StretchFlexBasis":1,"AbsolutePositionWithoutInsetsExcludesPadding":2,)"
            R"("AbsolutePercentAgainstInnerSize":4,"All":2147483647,"Classic":2147483646})");
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinYoga.Justify)"),
            R"({"Auto":0,"FlexStart":1,"Center":2,"FlexEnd":3,"SpaceBetween":4,"SpaceAround":5,)"
            R"("SpaceEvenly":6,"Stretch":7,"Start":8,"End":9})");
  // Methods live on shared prototypes with their lengths; objects carry no own properties.
  EXPECT_EQ(rig.text("const n = __tavrinYoga.Node.create(); const p = Object.getPrototypeOf(n);"
                     "[Object.getOwnPropertyNames(n).length, p === Object.getPrototypeOf(__tavrinYoga.Node.create()),"
                     " p.setMargin.length, p.calculateLayout.length, p.free.length, __tavrinYoga.Node.create.length,"
                     " Object.getOwnPropertyNames(p).length].join()"),
            "0,true,2,3,0,1,33");
  EXPECT_EQ(rig.text("Object.getOwnPropertyNames(Object.getPrototypeOf(__tavrinYoga.Config.create())).join()"),
            "setErrata,setPointScaleFactor,free");
}

// Runs each snippet in one shared player and compares the thrown error as "Class: message". For
// enum arguments the type is judged first: strings, null, NaN and infinities give a TypeError,
// while finite numbers that are not members, such as 1.5 or -1, give a RangeError.
TEST(LayoutBinding, EveryRefusalWithItsClassAndText) {
  LayoutRig rig;
  // Declared with var so later scripts can reach them. kids() builds a fresh parent with two
  // children, so 0 to 2 are valid insertion indices and 3 is the first one refused.
  rig.run("var Y = __tavrinYoga; var n = Y.Node.create(); var c = Y.Config.create();"
          "var kids = () => { const p = Y.Node.create(); p.insertChild(Y.Node.create(), 0); "
          "p.insertChild(Y.Node.create(), 1); return p; };");
  // Many rows share n and c, so a row that succeeded by mistake could disturb those after it. The
  // 1e300 row is finite as a double but too large for a float. In the last row n is outside the
  // tree of m, yet changing it during that layout is still refused.
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"n.setWidth.call(c, 1)", "TypeError: expected a Yoga node"},
      {"n.setWidth.call({}, 1)", "TypeError: expected a Yoga node"},
      {"n.insertChild(5, 0)", "TypeError: expected a Yoga node"},
      {"const f = Y.Node.create(); f.free(); f.free()", "Error: this Yoga node was freed"},
      {"Y.Node.create(n)", "TypeError: expected a Yoga config"},
      {"c.setErrata.call(n, 0)", "TypeError: expected a Yoga config"},
      {"const d = Y.Config.create(); d.free(); d.free()", "Error: this Yoga config was freed"},
      {"const d = Y.Config.create(); d.free(); Y.Node.create(d)", "Error: this Yoga config was freed"},
      {"n.setMargin('1', 1)", "TypeError: expected a Yoga enum value"},
      {"n.setMargin(NaN, 1)", "TypeError: expected a Yoga enum value"},
      {"n.setMargin(Infinity, 1)", "TypeError: expected a Yoga enum value"},
      {"n.setMargin(9, 1)", "RangeError: not a member of this Yoga enum"},
      {"n.setMargin(1.5, 1)", "RangeError: not a member of this Yoga enum"},
      {"n.setDisplay(-1)", "RangeError: not a member of this Yoga enum"},
      {"n.setWidth('AUTO')", "Error: Invalid value AUTO for setWidth"},
      {"n.setWidth('')", "Error: Invalid value  for setWidth"},
      {"n.setGap(0, 'x%')", "Error: Invalid value x% for setGap"},
      {"n.setMinWidth('auto')", "Error: Failed to execute \"setMinWidth\": Unsupported unit 'auto'"},
      {"n.setPadding(0, 'auto')", "Error: Failed to execute \"setPadding\": Unsupported unit 'auto'"},
      {"n.setGap(2, 'auto')", "Error: Failed to execute \"setGap\": Unsupported unit 'auto'"},
      {"kids().insertChild(Y.Node.create(), 3)", "RangeError: a child's index is outside its parent's children"},
      {"kids().insertChild(Y.Node.create(), '1')", "RangeError: a child's index is outside its parent's children"},
      {"kids().insertChild(Y.Node.create(), -1)", "RangeError: a child's index is outside its parent's children"},
      {"n.insertChild(n, 0)", "Error: the child already has a parent; remove it first"},
      {"const p = Y.Node.create(), a = Y.Node.create(); p.insertChild(a, 0); Y.Node.create().insertChild(a, 0)",
       "Error: the child already has a parent; remove it first"},
      {"const root = Y.Node.create(), mid = Y.Node.create(), leaf = Y.Node.create();"
       "root.insertChild(mid, 0); mid.insertChild(leaf, 0); leaf.insertChild(root, 0)",
       "Error: a node cannot contain its own ancestor"},
      {"const m = Y.Node.create(); m.setMeasureFunc(() => ({})); m.insertChild(Y.Node.create(), 0)",
       "Error: a node with a measure function cannot have children"},
      {"kids().setMeasureFunc(() => ({}))", "Error: a node with children cannot have a measure function"},
      {"n.setMeasureFunc(5)", "TypeError: a measure function must be a function"},
      {"n.setMeasureFunc({})", "TypeError: a measure function must be a function"},
      {"c.setPointScaleFactor(-1)", "RangeError: a point scale factor is a finite number from 0"},
      {"c.setPointScaleFactor(Infinity)", "RangeError: a point scale factor is a finite number from 0"},
      {"c.setPointScaleFactor('1')", "RangeError: a point scale factor is a finite number from 0"},
      {"c.setPointScaleFactor(1e300)", "RangeError: a point scale factor is a finite number from 0"},
      {"c.setErrata(2147483648)", "RangeError: not a member of this Yoga enum"},
      {"n.calculateLayout(100, 100, null)", "TypeError: expected a Yoga enum value"},
      {"n.calculateLayout(100, 100, 3)", "RangeError: not a member of this Yoga enum"},
      {"const m = Y.Node.create(); m.setMeasureFunc(() => { n.setWidth(5); }); m.calculateLayout()",
       "Error: a Yoga tree cannot change while it is laid out"},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.thrown(c.code), c.expected) << c.code;
}

// Script objects can outlive the native side. Once the binding is dropped, setters, getters,
// free() and both create functions must throw the same error instead of touching Yoga.
TEST(LayoutBinding, AFunctionKeptPastTheBindingSaysSo) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var n = Y.Node.create(); var c = Y.Config.create();");
  rig.dropBinding();
  for (const char* code : {"n.setWidth(1)", "n.getChildCount()", "c.free()", "Y.Node.create()", "Y.Config.create()"})
    EXPECT_EQ(rig.thrown(code), "Error: __tavrinYoga outlived its player") << code;
}

// Style values read back from Yoga itself.
YGValue widthOf(YGNodeRef node) { return YGNodeStyleGetWidth(node); }

TEST(LayoutBinding, LengthsEdgesAndNumbersAsYogaGetsThem) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var n = Y.Node.create();");
  // Takes the most recently made native node, so it has to be read straight after the script
  // creates n and before another node is made.
  YGNodeRef node = yogaCounts().made.back();
  // Covers the ways a length is read: "auto", a percentage, a number with a px suffix, leading
  // space and exponent (7.5e1 is 75), and plain numbers. NaN, null, true and a missing argument
  // all leave the width undefined.
  const struct {
    const char* code;
    YGUnit unit;
    float value;  // NaN: any NaN
  } widths[] = {
      {"n.setWidth('auto')", YGUnitAuto, NAN},   {"n.setWidth('50%')", YGUnitPercent, 50},
      {"n.setWidth('10px')", YGUnitPoint, 10},   {"n.setWidth(' 7.5e1%')", YGUnitPercent, 75},
      {"n.setWidth(12.25)", YGUnitPoint, 12.25f}, {"n.setWidth(NaN)", YGUnitUndefined, NAN},
      {"n.setWidth(null)", YGUnitUndefined, NAN}, {"n.setWidth(true)", YGUnitUndefined, NAN},
      {"n.setWidth()", YGUnitUndefined, NAN},
  };
  for (const auto& c : widths) {
    // Starting from 3 points each time means a call that silently did nothing would show up as a
    // leftover point value.
    rig.run("n.setWidth(3);" + std::string(c.code));
    const YGValue got = widthOf(node);
    EXPECT_EQ(got.unit, c.unit) << c.code;
    // NaN never equals itself, so those rows need their own check.
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(got.value)) << c.code;
    else
      EXPECT_EQ(got.value, c.value) << c.code;
  }
  // A percent border is points; "auto" passes NaN.
  rig.run("n.setBorder(Y.Edge.Top, '30%')");
  EXPECT_EQ(YGNodeStyleGetBorder(node, YGEdgeTop), 30);
  rig.run("n.setBorder(Y.Edge.Top, 'auto')");
  EXPECT_TRUE(std::isnan(YGNodeStyleGetBorder(node, YGEdgeTop)));
  // Edges: -0 is Left; a numeric string or NaN edge is refused before anything changes.
  rig.run("n.setMargin(-0, 4); n.setMargin(Y.Edge.All, '1%');");
  // The edges are stored separately: setting All afterwards leaves the 4 on Left in place.
  EXPECT_EQ(YGNodeStyleGetMargin(node, YGEdgeLeft).value, 4);
  EXPECT_EQ(YGNodeStyleGetMargin(node, YGEdgeAll).unit, YGUnitPercent);
  rig.run("n.setMargin(Y.Edge.Right, 'auto'); n.setPosition(Y.Edge.Start, 'auto')");
  EXPECT_EQ(YGNodeStyleGetMargin(node, YGEdgeRight).unit, YGUnitAuto);
  EXPECT_EQ(YGNodeStyleGetPosition(node, YGEdgeStart).unit, YGUnitAuto);
  // Read as a number, '1' would be the Top edge; finding Top still undefined afterwards shows that
  // the string was not converted.
  EXPECT_NE(rig.thrown("n.setMargin('1', 9)"), "no error");
  EXPECT_EQ(YGNodeStyleGetMargin(node, YGEdgeTop).unit, YGUnitUndefined);
  // setFlexGrow("2") is NaN, not 2: Yoga reads an undefined grow back as its default 0.
  rig.run("n.setFlexGrow(3); n.setFlexGrow('2')");
  // The earlier 3 makes this meaningful: reading 0 proves that the second call did overwrite the
  // value.
  EXPECT_EQ(YGNodeStyleGetFlexGrow(node), 0);
  rig.run("n.setGap(Y.Gutter.Row, '25%'); n.setAspectRatio(1.5); n.setAlignSelf(Y.Align.End);"
          "n.setDisplay(Y.Display.Grid)");
  EXPECT_EQ(YGNodeStyleGetGap(node, YGGutterRow).unit, YGUnitPercent);
  // 1.5 is exact in both float and double, so plain equality holds.
  EXPECT_EQ(YGNodeStyleGetAspectRatio(node), 1.5f);
  EXPECT_EQ(YGNodeStyleGetAlignSelf(node), YGAlignEnd);
  EXPECT_EQ(YGNodeStyleGetDisplay(node), YGDisplayGrid);
}

TEST(LayoutBinding, InsertChildIndices) {
  LayoutRig rig;
  // Widths serve as labels: a is 1, b is 2, and later x is 3 and y is 4. order() lays out a row,
  // sorts by left edge and joins the widths, giving the child order as text. Going through
  // globalThis lets it run before y exists, where a bare name would throw.
  rig.run("var Y = __tavrinYoga; var p = Y.Node.create(); var a = Y.Node.create(), b = Y.Node.create();"
          "p.insertChild(a, 0); p.insertChild(b, 1); a.setWidth(1); b.setWidth(2);"
          "var order = () => { p.setFlexDirection(Y.FlexDirection.Row); p.calculateLayout(); "
          "  return [a, b, globalThis.x, globalThis.y].filter(Boolean)"
          "    .sort((l, r) => l.getComputedLayout().left - r.getComputedLayout().left)"
          "    .map(k => k.getComputedLayout().width).join(); };");
  // The fraction is dropped, so 1.9 inserts at index 1, between a and b.
  rig.run("var x = Y.Node.create(); x.setWidth(3); p.insertChild(x, 1.9);");
  EXPECT_EQ(rig.text("order()"), "1,3,2");
  rig.run("var y = Y.Node.create(); y.setWidth(4); p.insertChild(y, 3);");  // the count: appends
  EXPECT_EQ(rig.text("order()"), "1,3,2,4");
  // Negative zero counts as index 0 and not as a negative index. No width is set on z, so only the
  // number of children is checked.
  rig.run("var z = Y.Node.create(); p.insertChild(z, -0);");
  EXPECT_EQ(rig.number("p.getChildCount()"), 5);
}

// The accepting side of the limits tested among the refusals. The largest errata value is 2^31 -
// 1, one below the refused 2147483648. For the scale factor both zeros pass, as do the smallest
// positive double, 5e-324, and the largest finite float, about 3.4028e38.
TEST(LayoutBinding, ErrataAndPointScaleFactorBounds) {
  LayoutRig rig;
  rig.run("var Y = __tavrinYoga; var c = Y.Config.create();");
  for (const char* ok : {"c.setErrata(2147483647)", "c.setErrata(Y.Errata.Classic)", "c.setPointScaleFactor(-0)",
                         "c.setPointScaleFactor(0)", "c.setPointScaleFactor(5e-324)", "c.setPointScaleFactor(2)",
                         "c.setPointScaleFactor(3.4028234663852886e38)"})
    EXPECT_EQ(rig.thrown(ok), "no error") << ok;
}

}  // namespace
}  // namespace tavrin::player
