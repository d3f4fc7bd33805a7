/*
 * Lays out a row 300 wide with two children that have no width of their own, so flex-grow 1 and 2
 * split it into 100 and 200.
 */
#include <gtest/gtest.h>

#include <yoga/Yoga.h>

TEST(Yoga, RowSharesSpaceByFlexGrow) {
  YGNodeRef root = YGNodeNew();
  YGNodeStyleSetFlexDirection(root, YGFlexDirectionRow);
  YGNodeStyleSetWidth(root, 300);
  YGNodeStyleSetHeight(root, 50);
  YGNodeRef a = YGNodeNew();
  YGNodeRef b = YGNodeNew();
  YGNodeStyleSetFlexGrow(a, 1);
  YGNodeStyleSetFlexGrow(b, 2);
  YGNodeInsertChild(root, a, 0);
  YGNodeInsertChild(root, b, 1);

  // The children set no height, so the default stretch gives them the row's 50.
  YGNodeCalculateLayout(root, YGUndefined, YGUndefined, YGDirectionLTR);

  EXPECT_FLOAT_EQ(YGNodeLayoutGetWidth(a), 100);
  EXPECT_FLOAT_EQ(YGNodeLayoutGetWidth(b), 200);
  EXPECT_FLOAT_EQ(YGNodeLayoutGetLeft(b), 100);
  EXPECT_FLOAT_EQ(YGNodeLayoutGetHeight(b), 50);
  YGNodeFreeRecursive(root);
}
