// Display-list validation: every rule with its message and the position it names, and the decoding of the
// whole-number fields from floats, infinities and huge values included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "display/DisplayList.h"

namespace tavrin::player::display {
namespace {

// Feeds hand-built op streams to the validator and compares its verdict as text, then tests the
// decoders of whole-number fields on their own. A stream is a run of ops, each an opcode, an
// argument count and that many arguments, with strings and handles named by index. op() and
// joined() build such streams, and validated() runs one against a fixed pair of strings. The table
// test covers each rule's message and position, and the next one walks kLayouts so that the
// validator and the layout table agree.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A display list of ops with two strings and the given handles.
std::string validated(const std::vector<float>& ops, const std::vector<DisplayHandle>& handles = {}) {
  // Two strings make 0 and 1 the only valid string indexes, so the rows use 2 as the first index
  // past the end.
  static const std::vector<std::string> strings = {"M0 0 L1 1", "{}"};
  const auto message = validateDisplayList({ops, strings, handles});
  return message ? *message : "valid";
}

// The header is built before insert changes the vector, so the count covers the arguments alone:
// op(2, {5, 5}) gives 2, 2, 5, 5.
std::vector<float> op(float opcode, std::vector<float> args) {
  args.insert(args.begin(), {opcode, float(args.size())});
  return args;
}

// Messages name a position in the joined stream, counted in floats and not in ops. An op with 12
// arguments takes 14 floats, so the one after it is reported at 14.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<float> zeros(std::size_t count) { return std::vector<float>(count, 0.0f); }

TEST(DisplayListValidation, EachRuleGivesItsMessageAtTheOpsPosition) {
  // The order matters to the rows: index 0 is a filter and index 1 a canvas, so saveLayer accepts
  // 0 and refuses 1, while the canvas op does the reverse.
  const std::vector<DisplayHandle> handles = {DisplayFilter{}, DisplayTarget{}};
  // Argument 9 of a gradient holds its stop count, and each stop adds five arguments to the first
  // ten: two stops need 10 + 2 * 5 = 20, and none need 10.
  std::vector<float> gradientTwoStops = zeros(20);
  gradientTwoStops[9] = 2;
  std::vector<float> gradientShort = zeros(15);
  gradientShort[9] = 2;
  std::vector<float> gradientNoStops = zeros(10);
  // Fifteen arguments would fit exactly one stop, so cutting 1.5 down to 1 would let this list
  // through; it has to be refused.
  std::vector<float> gradientHalfStop = zeros(15);
  gradientHalfStop[9] = 1.5f;
  std::vector<float> gradientInfStops = zeros(10);
  gradientInfStops[9] = kInf;
  const std::vector<float> rectPaint = zeros(12);
  // An op's header is judged first, then its length, argument count, NaN and indexes. A count
  // larger than the whole stream makes the op unknown, as 6 in a stream of 5, while 4 in a stream
  // of 4 passes that test and then runs off the end. Infinite arguments are allowed where NaN is
  // not. Depth is checked at each restore, so a restore followed by a save fails although the two
  // balance. A filter index of -1 means none, but -1.5 is not rounded to it.
  struct Row {
    const char* name;
    std::vector<float> ops;
    const char* expected;
  } rows[] = {
      {"empty", {}, "valid"},
      {"one value", {0}, "the display list ends inside an op's header"},
      {"a value after an op", {0, 0, 1, 0, 5}, "the display list ends inside an op's header"},
      {"opcode 21", {21, 0}, "the display list has an unknown op at 0"},
      {"opcode -1", {-1, 0}, "the display list has an unknown op at 0"},
      {"opcode 2.5", {2.5f, 2, 0, 0}, "the display list has an unknown op at 0"},
      {"opcode NaN", {kNaN, 0}, "the display list has an unknown op at 0"},
      {"opcode infinite", {kInf, 0}, "the display list has an unknown op at 0"},
      {"count 1.5", {2, 1.5f, 0}, "the display list has an unknown op at 0"},
      {"count -1", {2, -1}, "the display list has an unknown op at 0"},
      {"count above the stream's size", {2, 6, 0, 0, 0}, "the display list has an unknown op at 0"},
      {"count equal to the stream's size", {2, 4, 0, 0}, "the display list ends inside an op at 0"},
      {"count infinite", {0, kInf}, "the display list has an unknown op at 0"},
      {"ends inside", {2, 2, 0}, "the display list ends inside an op at 0"},
      {"wrong count", {2, 3, 0, 0, 0}, "an op at 0 has the wrong number of arguments"},
      {"save with an argument", {0, 1, 0}, "an op at 0 has the wrong number of arguments"},
      {"NaN argument", {2, 2, kNaN, 0}, "an op at 0 has an argument that is not a number"},
      {"infinite argument", {2, 2, kInf, -kInf}, "valid"},
      {"restore first", {1, 0}, "the display list restores more than it saves"},
      {"restore before save", {1, 0, 0, 0}, "the display list restores more than it saves"},
      {"save alone", {0, 0}, "the display list saves more than it restores"},
      {"balanced with a translate", {0, 0, 1, 0, 2, 2, 5, 5}, "valid"},
      {"fault in a translate at 4", {0, 0, 1, 0, 2, 2, kNaN, 5}, "an op at 4 has an argument that is not a number"},
      {"unknown op at 4", {0, 0, 1, 0, 30, 0}, "the display list has an unknown op at 4"},
      {"saveLayer without filter", joined({op(7, {1, 3, -1}), op(1, {})}), "valid"},
      {"saveLayer with filter", joined({op(7, {1, 3, 0}), op(1, {})}), "valid"},
      {"saveLayer naming a canvas", joined({op(7, {1, 3, 1}), op(1, {})}), "an op at 0 names a string or handle the list does not hold"},
      {"saveLayer -1.5", joined({op(7, {1, 3, -1.5f}), op(1, {})}), "an op at 0 names a string or handle the list does not hold"},
      {"saveLayer unclosed", op(7, {1, 3, -1}), "the display list saves more than it restores"},
      {"canvas", op(15, {1, 0, 0, 1, 1, 0}), "valid"},
      {"canvas -1", op(15, {-1, 0, 0, 1, 1, 0}), "an op at 0 names a string or handle the list does not hold"},
      {"canvas past the handles", op(15, {2, 0, 0, 1, 1, 0}), "an op at 0 names a string or handle the list does not hold"},
      {"canvas naming a filter", op(15, {0, 0, 0, 1, 1, 0}), "an op at 0 names a string or handle the list does not hold"},
      {"canvas 0.5", op(15, {0.5f, 0, 0, 1, 1, 0}), "an op at 0 names a string or handle the list does not hold"},
      {"drawPath string 1", op(11, {1, 0, 0, 0, 0, 1, 0, 1, 1, 3}), "valid"},
      {"drawPath string 2", op(11, {2, 0, 0, 0, 0, 1, 0, 1, 1, 3}), "an op at 0 names a string or handle the list does not hold"},
      {"clipPath string infinite", op(6, {kInf, 0, 1}), "an op at 0 names a string or handle the list does not hold"},
      {"paragraph string -1", op(13, {-1, 0, 0, 100}), "an op at 0 names a string or handle the list does not hold"},
      {"image", op(14, {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1}), "valid"},
      {"imagePattern string 2", op(17, {2, 0, 0, 1, 1, 0, 0, 1, 1, 1}), "an op at 0 names a string or handle the list does not hold"},
      {"styledPath", op(20, {0, 1}), "valid"},
      {"styledPath second string 2", op(20, {0, 2}), "an op at 0 names a string or handle the list does not hold"},
      {"saveLayerFilter closed", joined({op(18, {1, 1, 3, 0, 0, -1, 0}), op(1, {})}), "valid"},
      {"saveLayerFilter unclosed", op(18, {1, 1, 3, 0, 0, -1, 0}), "the display list saves more than it restores"},
      {"backdropFilter unclosed", op(19, {0, 0, 0, 1, 1}), "the display list saves more than it restores"},
      {"backdropFilter string 5", joined({op(19, {5, 0, 0, 1, 1}), op(1, {})}), "an op at 0 names a string or handle the list does not hold"},
      {"gradient with two stops", op(16, gradientTwoStops), "valid"},
      {"gradient with no stops", op(16, gradientNoStops), "valid"},
      {"gradient two stops in 15", op(16, gradientShort), "an op at 0 has the wrong number of arguments"},
      {"gradient 1.5 stops", op(16, gradientHalfStop), "an op at 0 has the wrong number of arguments"},
      {"gradient infinite stops", op(16, gradientInfStops), "an op at 0 has the wrong number of arguments"},
      {"gradient of 9", op(16, zeros(9)), "an op at 0 has the wrong number of arguments"},
      {"drawRect after a rect", joined({op(8, rectPaint), op(8, rectPaint)}), "valid"},
      {"second op at 14", joined({op(8, rectPaint), {8, 11}, zeros(11)}), "an op at 14 has the wrong number of arguments"},
  };
  for (const Row& row : rows) EXPECT_EQ(validated(row.ops, handles), row.expected) << row.name;
}

TEST(DisplayListValidation, EveryOpWithItsTableCountIsValid) {
  for (const OpLayout& layout : kLayouts) {
    std::vector<float> args = zeros(layout.count);
    if (layout.opcode == 7) args[2] = -1;
    // A zero would name handle 0, which is a filter, so the canvas op needs 1.
    if (layout.opcode == 15) args[0] = 1;
    std::vector<float> ops = op(float(layout.opcode), args);
    // These four ops open a level that must be closed, so a restore is added. The restore op
    // itself, just below, needs a save ahead of it instead.
    if (layout.opcode == 0 || layout.opcode == 7 || layout.opcode == 18 || layout.opcode == 19) ops = joined({ops, {1, 0}});
    if (layout.opcode == 1) ops = joined({{0, 0}, ops});
    EXPECT_EQ(validated(ops, {DisplayFilter{}, DisplayTarget{}}), "valid") << "opcode " << layout.opcode;
    // One argument too many must be reported before any other fault: the lone restore here is also
    // unbalanced, and the canvas op names a filter, yet both get the count message.
    EXPECT_EQ(validated(op(float(layout.opcode), zeros(layout.count + 1)), {DisplayFilter{}, DisplayTarget{}}),
              "an op at 0 has the wrong number of arguments")
        << "opcode " << layout.opcode;
  }
}

TEST(DisplayListDecoding, WholeNumberFieldsAreRangeCheckedBeforeConversion) {
  // Larger than any 64-bit integer. Converting such a float to an integer is undefined in C++, so
  // the decoders must compare before they convert.
  const float huge = 1e30f;
  // Modes 0 to 28 drop their fraction and anything outside becomes 3. Since the fraction is cut
  // towards zero, -0.5 still gives 0, while -1 and 29 fall back.
  struct BlendRow {
    float value;
    std::uint32_t mode;
  } blends[] = {{0, 0}, {3, 3}, {13.9f, 13}, {28, 28}, {28.99f, 28}, {29, 3}, {-1, 3},
                {-0.5f, 0}, {huge, 3}, {-huge, 3}, {kInf, 3}, {-kInf, 3}};
  for (const BlendRow& row : blends) EXPECT_EQ(decodeBlendMode(row.value), row.mode) << row.value;
  // Whole parts 0 to 3 choose a sampling, so 3.5 is still Cubic; from 4 up, or at -1 and below,
  // the result is Linear.
  struct SamplingRow {
    float value;
    DisplaySampling sampling;
  } samplings[] = {{0, DisplaySampling::Nearest},       {0.9f, DisplaySampling::Nearest},
                   {1, DisplaySampling::Linear},        {1.9f, DisplaySampling::Linear},
                   {2, DisplaySampling::LinearMipmap},  {3, DisplaySampling::Cubic},
                   {3.5f, DisplaySampling::Cubic},      {4, DisplaySampling::Linear},
                   {7, DisplaySampling::Linear},        {-1, DisplaySampling::Linear},
                   {huge, DisplaySampling::Linear},     {-kInf, DisplaySampling::Linear},
                   {kInf, DisplaySampling::Linear}};
  for (const SamplingRow& row : samplings) EXPECT_EQ(decodeSampling(row.value), row.sampling) << row.value;
  // Only whole parts 0 and 1 have a kind of their own, -0.7 counting as 0; the other values here,
  // negative and infinite ones included, give 2.
  struct KindRow {
    float value;
    std::uint32_t kind;
  } kinds[] = {{0, 0}, {0.7f, 0}, {-0.7f, 0}, {1, 1}, {1.5f, 1}, {2, 2}, {-1, 2}, {huge, 2}, {kInf, 2}, {-kInf, 2}};
  for (const KindRow& row : kinds) EXPECT_EQ(decodeGradientKind(row.value), row.kind) << row.value;
}

}  // namespace
}  // namespace tavrin::player::display
