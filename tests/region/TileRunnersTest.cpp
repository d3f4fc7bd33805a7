// The tile runners against the scalar pure operation: every opcode in every shape, over special operands,
// short and full tiles, in place and into a separate buffer; the dispatch table's layout; the operations'
// own edge cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ops/PureOps.h"
#include "region/TileRunners.h"

namespace tavrin::region {
namespace {

// Infinity and NaN are operands here, and also expected results, as in ln(0) giving minus infinity
// and mod(4, 0) giving NaN.
constexpr double kTileInf = std::numeric_limits<double>::infinity();
constexpr double kTileNaN = std::numeric_limits<double>::quiet_NaN();
// The prewarp expectation in OperationEdgeCases, 0.06554346281523822 for 1000 Hz, is tan(pi * 1000
// / 48000), so it must be recomputed if this rate changes.
constexpr double kTileRate = 48000.0;
// A quiet NaN with the sign bit clear and no payload; acosh must return exactly these bits, so a
// NaN with the sign bit set fails the comparison.
constexpr std::uint64_t kAcoshNaNBits = 0x7ff8000000000000ull;
// Written where a runner must not write.
constexpr double kUntouched = -12345.678;

// Comparing bits tells -0.0 from 0.0, which == treats as equal, and lets a NaN equal itself, which
// == never does.
std::uint64_t tileBits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Seventeen significant digits identify a double uniquely, and the hex form also shows the sign
// and payload of a NaN. The longest text is about 45 characters, so it fits the buffer.
std::string tileDescribe(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", x, static_cast<unsigned long long>(tileBits(x)));
  return text;
}

// Equal bit for bit; a NaN matches any NaN except for acosh, whose NaN has a fixed pattern.
::testing::AssertionResult sameTileResult(std::int32_t op, double expected, double actual) {
  // The NaN leniency depends on the expected value alone: if a number is expected and a NaN
  // arrives, the bit comparison fails.
  const bool same = std::isnan(expected) && op != static_cast<std::int32_t>(PureOp::Acosh)
                        ? std::isnan(actual)
                        : tileBits(expected) == tileBits(actual);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << tileDescribe(expected) << ", got " << tileDescribe(actual);
}

// The 23 values are built once, on the first call, and the returned reference stays valid for the
// whole run. Adding a value grows the two-vector walk quadratically, since that covers count *
// count pairs.
const std::vector<double>& specialOperands() {
  static const std::vector<double> values = {
      0.0, -0.0, kTileInf, -kTileInf, kTileNaN, -kTileNaN,
      std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      2.2250738585072009e-308,  // the largest subnormal
      1.0, 1.0 + 0x1p-52, 1.0 - 0x1p-52, -1.0, 2.5, -2.5, 0.5, -8.0, -2.0, 3.0, 1.0 / 3.0, 1000.0, -7.0, 1e300,
  };
  return values;
}

bool hasVectorA(Shape s) { return s != Shape::ScalarVector && s != Shape::Scalar; }
bool hasVectorB(Shape s) { return s == Shape::VectorVector || s == Shape::ScalarVector; }
bool hasScalarB(Shape s) { return s == Shape::VectorScalar; }

constexpr Shape kShapes[] = {Shape::Vector, Shape::VectorVector, Shape::VectorScalar, Shape::ScalarVector,
                             Shape::Scalar};

// The array is indexed by the enumerator's value, so its order must follow the declaration order
// of Shape.
const char* shapeName(Shape s) {
  static const char* names[] = {"Vector", "VectorVector", "VectorScalar", "ScalarVector", "Scalar"};
  return names[static_cast<int>(s)];
}

// Says which buffer receives the output. The operand choices make the runner overwrite its own
// input, so a runner that reads a sample after writing it would give wrong results.
enum class Destination { Separate, OperandA, OperandB };

// Runs opcode `op` in shape `s` through the table over `frames` samples taken from the operand pairs
// starting at `first` (the scalar operand being special operand `scalar`), and checks every sample
// against applyPureOp and the samples past the end.
void checkRun(std::int32_t op, Shape s, std::size_t frames, std::size_t first, std::size_t scalar,
              Destination destination) {
  const auto& values = specialOperands();
  const std::size_t count = values.size();
  std::vector<double> a(frames), b(frames);
  // The quotient pair / count shifts b's index against a's, so count * count consecutive pairs
  // give each ordered combination once. With 23 values, pair 25 takes a from index 2 and b from (1
  // + 25) % 23 = 3, that is inf with -inf. The modulo lets the last tile run past the end and wrap
  // around.
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t pair = first + i;
    a[i] = values[pair % count];
    b[i] = values[(pair / count + pair) % count];
  }
  // Both scalars can share one index because no shape uses a scalar A and a scalar B together.
  const double scalarA = values[scalar];
  const double scalarB = values[scalar];

  std::vector<double> separate(frames + 4, kUntouched);
  // The runner works on copies, since an in-place run destroys its input and the check below still
  // needs the original a and b. The four extra samples hold the sentinel, so writes past the end
  // show up in whichever buffer is the output.
  std::vector<double> inA = a, inB = b;
  inA.resize(frames + 4, kUntouched);
  inB.resize(frames + 4, kUntouched);
  // A vector the shape does not use is passed as nullptr and an unused scalar as 0.0.
  TileArgs args{separate.data(),
                hasVectorA(s) ? inA.data() : nullptr,
                hasVectorB(s) ? inB.data() : nullptr,
                hasVectorA(s) ? 0.0 : scalarA,
                hasScalarB(s) ? scalarB : 0.0,
                frames,
                kTileRate};
  if (destination == Destination::OperandA) args.out = inA.data();
  if (destination == Destination::OperandB) args.out = inB.data();
  // Indexes the table directly, one row per opcode and one column per shape, where the tests below
  // go through pureRunner.
  const TileRunner runner = pureTable[static_cast<std::size_t>(op) * kShapeCount + static_cast<std::size_t>(s)];
  ASSERT_NE(runner, nullptr);
  runner(args);

  for (std::size_t i = 0; i < frames; ++i) {
    const double av = hasVectorA(s) ? a[i] : scalarA;
    const double bv = hasVectorB(s) ? b[i] : hasScalarB(s) ? scalarB : 0.0;
    ASSERT_TRUE(sameTileResult(op, applyPureOp(op, av, bv, kTileRate), args.out[i]))
        << "op " << op << " shape " << shapeName(s) << " frames " << frames << " sample " << i << " a "
        << tileDescribe(av) << " b " << tileDescribe(bv);
  }
  for (std::size_t i = frames; i < frames + 4; ++i) ASSERT_EQ(args.out[i], kUntouched) << "wrote past frame " << i;
}

TEST(TileRunners, EveryOpcodeAndShapeGivesTheScalarOperationsBits) {
  const std::size_t count = specialOperands().size();
  for (std::int32_t op = kFirstPureOp; op <= kLastPureOp; ++op) {
    for (Shape s : kShapes) {
      // Two vectors walk every ordered pair of special operands; one vector walks them all against
      // every scalar.
      const bool twoVectors = s == Shape::VectorVector;
      const std::size_t runsOver = twoVectors ? count * count : count;
      const std::size_t scalars = twoVectors ? 1 : count;
      // Seventeen frames leave one sample over after groups of 2, 4, 8 or 16, so both a grouped
      // loop and its remainder would be exercised.
      for (std::size_t frames : {0u, 1u, 17u, 128u}) {
        // With zero frames the step would be 0 and the loop over first would never end; stepping
        // by the full range gives a single empty run instead.
        const std::size_t step = frames == 0 ? runsOver : frames;
        for (std::size_t scalar = 0; scalar < scalars; ++scalar) {
          for (std::size_t first = 0; first < runsOver; first += step) {
            checkRun(op, s, frames, first, scalar, Destination::Separate);
            if (hasVectorA(s)) checkRun(op, s, frames, first, scalar, Destination::OperandA);
            if (hasVectorB(s)) checkRun(op, s, frames, first, scalar, Destination::OperandB);
            // An ASSERT inside checkRun leaves only checkRun, so the loops must stop themselves or
            // one fault would be reported for many combinations.
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(TileRunners, TableHoldsRunnersOnlyInTheOperationRows) {
  for (std::size_t row = 0; row < kOpcodeRows; ++row) {
    // Opcodes 2 to 41 have a runner in every shape and the other rows are entirely null, so adding
    // an operation means changing this range.
    const bool filled = row >= 2 && row <= 41;
    for (std::size_t s = 0; s < kShapeCount; ++s) {
      EXPECT_EQ(pureTable[row * kShapeCount + s] != nullptr, filled) << "row " << row << " shape " << s;
    }
  }
  // With five shapes to a row, 320 entries make 64 rows, so 64 is the first opcode past the end.
  // It and -1 must yield nullptr instead of reading outside the table.
  EXPECT_EQ(pureTable.size(), 320u);
  EXPECT_EQ(pureRunner(64, Shape::Vector), nullptr);
  EXPECT_EQ(pureRunner(-1, Shape::Vector), nullptr);
  EXPECT_EQ(pureRunner(4, Shape::VectorScalar), pureTable[4 * 5 + 2]);
}

TEST(TileRunners, ZeroFramesWriteNothingAndOneFrameWritesOne) {
  for (std::int32_t op = kFirstPureOp; op <= kLastPureOp; ++op) {
    for (Shape s : kShapes) {
      double out[3] = {kUntouched, kUntouched, kUntouched};
      const double a[3] = {0.5, 0.5, 0.5}, b[3] = {2.0, 2.0, 2.0};
      // Vectors and scalars are both filled in, with 0.5 for a and 2.0 for b, so the same
      // arguments serve every shape.
      TileArgs args{out, a, b, 0.5, 2.0, 0, kTileRate};
      pureRunner(op, s)(args);
      EXPECT_EQ(out[0], kUntouched) << op << " " << shapeName(s);
      args.frames = 1;
      pureRunner(op, s)(args);
      // Relies on no operation producing the sentinel from these operands; a new one that did
      // would fail here even though it wrote its sample.
      EXPECT_NE(tileBits(out[0]), tileBits(kUntouched)) << op << " " << shapeName(s);
      EXPECT_EQ(out[1], kUntouched) << op << " " << shapeName(s);
    }
  }
}

// The shapes without B see it as 0.0.
TEST(TileRunners, ShapesWithoutBUseZero) {
  const double a[2] = {5.0, -3.0};
  double out[2];
  struct Case {
    PureOp op;
    double expected0, expected1;
  };
  const Case cases[] = {{PureOp::Div, 0.0, 0.0}, {PureOp::Pow, 1.0, 1.0}, {PureOp::Add, 5.0, -3.0}};
  for (const auto& c : cases) {
    // The scalar b of 99.0 is a decoy: a runner that read it would give 104 for Add on 5.0, not
    // 5.0. Div expects 0.0 because this division returns zero for a zero divisor.
    TileArgs args{out, a, nullptr, 0.0, 99.0, 2, kTileRate};
    pureRunner(static_cast<std::int32_t>(c.op), Shape::Vector)(args);
    EXPECT_EQ(out[0], c.expected0);
    EXPECT_EQ(out[1], c.expected1);
  }
  TileArgs mod{out, a, nullptr, 0.0, 0.0, 2, kTileRate};
  pureRunner(static_cast<std::int32_t>(PureOp::Mod), Shape::Vector)(mod);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // In the Scalar shape one result fills the whole tile: 7 - 0 = 7 in both samples, where using
  // the decoy would give -92.
  TileArgs fill{out, nullptr, nullptr, 7.0, 99.0, 2, kTileRate};
  pureRunner(static_cast<std::int32_t>(PureOp::Sub), Shape::Scalar)(fill);
  EXPECT_EQ(out[0], 7.0);
  EXPECT_EQ(out[1], 7.0);
}

struct EdgeCase {
  const char* name;
  PureOp op;
  double a, b;
  double expected;
  // When false, the expected field is ignored and any NaN passes.
  bool exactBits = true;  // false: any NaN
};

// Each case through the scalar operation and through a one-frame and a 17-frame vector run.
TEST(TileRunners, OperationEdgeCases) {
  const double eps = 0x1p-52;
  // Min and max keep the first operand when the second is NaN or when both are zeros of either
  // sign, so swapping the operands changes the result. Division by either zero gives +0, even for
  // a NaN numerator.
  const std::vector<EdgeCase> cases = {
      {"div by +0", PureOp::Div, 5.0, 0.0, 0.0},
      {"div by -0", PureOp::Div, 5.0, -0.0, 0.0},
      {"div NaN by 0", PureOp::Div, kTileNaN, 0.0, 0.0},
      {"div inf by -0", PureOp::Div, -kTileInf, -0.0, 0.0},
      {"div by NaN", PureOp::Div, 1.0, kTileNaN, kTileNaN, false},
      {"mod(-7, 3)", PureOp::Mod, -7.0, 3.0, -1.0},
      {"mod(7, -3)", PureOp::Mod, 7.0, -3.0, 1.0},
      {"mod(x, 0)", PureOp::Mod, 4.0, 0.0, kTileNaN, false},
      {"min(NaN, 1)", PureOp::Min, kTileNaN, 1.0, kTileNaN, false},
      {"min(1, NaN)", PureOp::Min, 1.0, kTileNaN, 1.0},
      {"min(+0, -0)", PureOp::Min, 0.0, -0.0, 0.0},
      {"min(-0, +0)", PureOp::Min, -0.0, 0.0, -0.0},
      {"max(NaN, 1)", PureOp::Max, kTileNaN, 1.0, kTileNaN, false},
      {"max(1, NaN)", PureOp::Max, 1.0, kTileNaN, 1.0},
      {"max(+0, -0)", PureOp::Max, 0.0, -0.0, 0.0},
      {"max(-0, +0)", PureOp::Max, -0.0, 0.0, -0.0},
      {"le with NaN", PureOp::Le, kTileNaN, 1.0, 0.0},
      {"leq with NaN", PureOp::Leq, 1.0, kTileNaN, 0.0},
      {"ge with NaN", PureOp::Ge, kTileNaN, 1.0, 0.0},
      {"geq with NaN", PureOp::Geq, kTileNaN, kTileNaN, 0.0},
      {"eq with NaN", PureOp::Eq, kTileNaN, kTileNaN, 0.0},
      {"eq(1, 1 + eps)", PureOp::Eq, 1.0, 1.0 + eps, 1.0},
      {"eq(inf, inf)", PureOp::Eq, kTileInf, kTileInf, 0.0},
      {"and(1, 1 + eps)", PureOp::And, 1.0, 1.0 + eps, 1.0},
      {"and(2, 1)", PureOp::And, 2.0, 1.0, 0.0},
      {"and(0.5, 1)", PureOp::And, 0.5, 1.0, 0.0},
      {"and(NaN, 1)", PureOp::And, kTileNaN, 1.0, 0.0},
      {"or(0, 1)", PureOp::Or, 0.0, 1.0, 1.0},
      {"or(0, 0.999)", PureOp::Or, 0.0, 0.999, 0.0},
      {"pow(-8, 1/3)", PureOp::Pow, -8.0, 1.0 / 3.0, 0.0},
      {"pow(-2, 3)", PureOp::Pow, -2.0, 3.0, -8.0},
      {"pow(-2, NaN)", PureOp::Pow, -2.0, kTileNaN, 0.0},
      {"pow(NaN, 0)", PureOp::Pow, kTileNaN, 0.0, 1.0},
      {"acosh(0.5)", PureOp::Acosh, 0.5, 0.0, std::bit_cast<double>(kAcoshNaNBits)},
      {"acosh(1)", PureOp::Acosh, 1.0, 0.0, 0.0},
      {"sign(-0)", PureOp::Sign, -0.0, 0.0, -0.0},
      {"abs(-0)", PureOp::Abs, -0.0, 0.0, 0.0},
      {"sqrt(-1)", PureOp::Sqrt, -1.0, 0.0, kTileNaN, false},
      {"round(2.5)", PureOp::Round, 2.5, 0.0, 3.0},
      {"round(-2.5)", PureOp::Round, -2.5, 0.0, -3.0},
      {"ln(0)", PureOp::Log, 0.0, 0.0, -kTileInf},
      {"ln(-1)", PureOp::Log, -1.0, 0.0, kTileNaN, false},
      {"prewarp(1000) at 48 kHz", PureOp::Prewarp, 1000.0, 0.0, 0.06554346281523822},
  };
  for (const auto& c : cases) {
    const auto op = static_cast<std::int32_t>(c.op);
    // One-operand operations run without B, so the b given in their cases has no effect on the
    // runner.
    const Shape shape = pureOpArity(op) == 1 ? Shape::Vector : Shape::VectorVector;
    // Collects 19 results per case, one from the scalar operation, one from the short run and 17
    // from the longer one, and all must meet the same expectation.
    std::vector<double> results = {applyPureOp(op, c.a, c.b, kTileRate)};
    for (std::uint64_t frames : {1u, 17u}) {
      std::vector<double> a(frames, c.a), b(frames, c.b), out(frames, kUntouched);
      pureRunner(op, shape)({out.data(), a.data(), b.data(), 0.0, 0.0, frames, kTileRate});
      results.insert(results.end(), out.begin(), out.end());
    }
    for (double r : results) {
      if (c.exactBits) {
        EXPECT_EQ(tileBits(r), tileBits(c.expected)) << c.name << ": " << tileDescribe(r);
      } else {
        EXPECT_TRUE(std::isnan(r)) << c.name << ": " << tileDescribe(r);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::region
