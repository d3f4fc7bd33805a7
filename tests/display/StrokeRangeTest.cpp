// Strokes whose outline reaches past what the drawing library holds in its fixed point: each is left out and
// told, as a path past that range is, instead of drawing nothing or a part of itself without a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlayTarget.h"

namespace tavrin::player::display {
namespace {

std::vector<float> op(float opcode, std::vector<float> args) {
  args.insert(args.begin(), {opcode, float(args.size())});
  return args;
}

TEST(StrokeRange, AStrokeReachingPastTheFixedPointRangeIsLeftOutAndTold) {
  // A red stroke paint block of the given width, then a green rect that must still be drawn.
  const auto red = [](float width) { return std::vector<float>{1, 0, 0, 1, 1, width, 1, 3}; };
  const auto with = [](std::vector<float> first, const std::vector<float>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const std::vector<float> green = op(8, {4, 4, 12, 12, 0, 1, 0, 1, 0, 0, 0, 3});
  struct Row {
    const char* name;
    std::vector<std::string> strings;
    std::vector<float> list;
    DisplayOp op;
  } rows[] = {
      {"a rect stroked 1e9 wide", {}, with(op(8, with({1, 1, 2, 2}, red(1e9f))), green), DisplayOp::DrawRect},
      {"a rect stroked 3e7 wide", {}, with(op(8, with({1, 1, 2, 2}, red(3e7f))), green), DisplayOp::DrawRect},
      {"a rounded rect stroked 1e8 wide", {},
       with(op(9, with({1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}, red(1e8f))), green), DisplayOp::DrawRRect},
      {"a path stroked 3e7 wide", {"M1 1 L3 3"}, with(op(11, with({0, 0}, red(3e7f))), green), DisplayOp::DrawPath},
      {"a styled path stroked 1e8 wide",
       {"M1 1 L3 3", R"({"paint":{"kind":"color","color":[1,0,0,1]},"stroke":{"width":1e8}})"},
       with(op(20, {0, 1}), green), DisplayOp::StyledPath},
      {"a stroke of width 1 under a scale of 1e8", {},
       with(with(op(0, {}), op(3, {1e8f, 0, 0, 0, 0, 1e8f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})),
            with(op(8, with({0, 0, 1e-7f, 1e-7f}, red(1))), with(op(1, {}), green))),
       DisplayOp::DrawRect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlayTarget target(20, 20);
    target.strings = row.strings;
    target.play(row.list);
    EXPECT_EQ(target.at(10, 10), 0xff00ff00u) << "the rect after the stroke";
    EXPECT_EQ(target.at(1, 18), 0u) << "nothing of the stroke";
    ASSERT_EQ(target.leftOut.size(), 1u);
    EXPECT_EQ(target.leftOut[0].first, row.op);
    EXPECT_EQ(target.leftOut[0].second, "its path reaches past what the drawing library holds on the target");
  }
}

}  // namespace
}  // namespace tavrin::player::display
