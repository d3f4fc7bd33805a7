/*
 * Checks applyPureOp, which evaluates one numbered operation on two doubles and a sample rate,
 * against fixed results and against the prefixed math routines. A shared table covers NaN,
 * infinities and signed zeros, and further tests tie opcodes to their arity and demand zero for
 * opcodes outside the table. Table rows are compared with sameValue, and results whose exact bits
 * matter with sameBits or bitsOf. The tests share constants but no mutable state, so they can run
 * in any order.
 */
#include "ops/PureOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "Bits.h"
#include "tavrin/math.h"

namespace tavrin {
namespace {

using test::bitsOf;
using test::sameBits;
using test::sameValue;

using ::tavrin::test::kInf;
using ::tavrin::test::kNaN;
constexpr double kRate = 48000.0;
// The gap between 1 and the next double, 2^-52. The Eq rows use it as an inclusive tolerance: 1
// equals 1 + kEps but not 1 + 2 * kEps.
constexpr double kEps = 2.220446049250313e-16;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

struct OpCase {
  PureOp op;
  double a;
  // Unary operations ignore this operand, and their rows put 0 here.
  double b;
  double expected;
};

// Some rows fix rules that the plain C++ operators do not give. Division by either zero is 0, even
// for NaN. Min and Max return the first operand unless the second compares as smaller or larger,
// so Min(NaN, 1) is NaN but Min(1, NaN) is 1. Le and Ge are strict, Leq and Geq are not. Eq of two
// equal infinities is 0. And and Or count only values within kEps of 1 as true, so And(2, 1) is 0.
// Pow of a negative base is 0 when the exponent is a fraction or NaN.
constexpr OpCase kCases[] = {
    {PureOp::Add, 1, 2, 3},
    {PureOp::Add, kInf, -kInf, kNaN},
    {PureOp::Add, -0.0, -0.0, -0.0},
    {PureOp::Add, -0.0, 0.0, 0.0},
    {PureOp::Add, kNaN, 1, kNaN},
    {PureOp::Sub, 10, 4, 6},
    {PureOp::Sub, kInf, kInf, kNaN},
    {PureOp::Sub, -0.0, 0.0, -0.0},
    {PureOp::Mul, 3, -2, -6},
    {PureOp::Mul, 0, kInf, kNaN},
    {PureOp::Mul, -0.0, 5, -0.0},
    {PureOp::Div, 1, 0.0, 0.0},
    {PureOp::Div, 1, -0.0, 0.0},
    {PureOp::Div, 0, 0, 0.0},
    {PureOp::Div, kNaN, 0, 0.0},
    {PureOp::Div, 1, kNaN, kNaN},
    {PureOp::Div, -6, 3, -2},
    {PureOp::Div, -1, kInf, -0.0},
    {PureOp::Div, kInf, 2, kInf},
    {PureOp::Mod, 1, 0, kNaN},
    {PureOp::Mod, -7.5, 2, -1.5},
    {PureOp::Mod, 7.5, -2, 1.5},
    {PureOp::Mod, kInf, 1, kNaN},
    {PureOp::Mod, 1, kInf, 1},
    {PureOp::Mod, -0.0, 3, -0.0},
    {PureOp::Min, kNaN, 1, kNaN},
    {PureOp::Min, 1, kNaN, 1},
    {PureOp::Min, 2, -3, -3},
    {PureOp::Min, -0.0, 0.0, -0.0},
    {PureOp::Min, 0.0, -0.0, 0.0},
    {PureOp::Min, -kInf, 1, -kInf},
    {PureOp::Max, kNaN, 1, kNaN},
    {PureOp::Max, 1, kNaN, 1},
    {PureOp::Max, 2, -3, 2},
    {PureOp::Max, -0.0, 0.0, -0.0},
    {PureOp::Max, 1, kInf, kInf},
    {PureOp::Le, 1, 2, 1},
    {PureOp::Le, 2, 2, 0},
    {PureOp::Le, kNaN, 1, 0},
    {PureOp::Le, -0.0, 0.0, 0},
    {PureOp::Leq, 2, 2, 1},
    {PureOp::Leq, -0.0, 0.0, 1},
    {PureOp::Leq, -kInf, -kInf, 1},
    {PureOp::Leq, kNaN, kNaN, 0},
    {PureOp::Ge, 3, 2, 1},
    {PureOp::Ge, 2, 2, 0},
    {PureOp::Ge, 1, kNaN, 0},
    {PureOp::Geq, 2, 2, 1},
    {PureOp::Geq, kInf, kInf, 1},
    {PureOp::Geq, kNaN, 0, 0},
    {PureOp::Eq, 0.1 + 0.2, 0.3, 1},
    {PureOp::Eq, kInf, kInf, 0},
    {PureOp::Eq, kNaN, kNaN, 0},
    {PureOp::Eq, 0.0, -0.0, 1},
    {PureOp::Eq, 1, 1 + kEps, 1},
    {PureOp::Eq, 1, 1 + 2 * kEps, 0},
    {PureOp::Eq, 1e-16, 0, 1},
    {PureOp::Eq, 1, 2, 0},
    {PureOp::And, 2, 1, 0},
    {PureOp::And, 1, 1, 1},
    {PureOp::And, 1, kNaN, 0},
    {PureOp::And, -1, 1, 0},
    {PureOp::And, 0.9999999999999999, 1 + kEps, 1},
    {PureOp::Or, 0, 1, 1},
    {PureOp::Or, 1, 0, 1},
    {PureOp::Or, 0.5, 2, 0},
    {PureOp::Or, kNaN, 1, 1},
    {PureOp::Or, kNaN, kNaN, 0},
    {PureOp::Abs, -3, 0, 3},
    {PureOp::Abs, -0.0, 0, 0.0},
    {PureOp::Abs, -kInf, 0, kInf},
    {PureOp::Floor, 2.7, 0, 2},
    {PureOp::Floor, -0.5, 0, -1},
    {PureOp::Floor, -0.0, 0, -0.0},
    {PureOp::Floor, kInf, 0, kInf},
    {PureOp::Floor, kNaN, 0, kNaN},
    {PureOp::Ceil, 2.1, 0, 3},
    {PureOp::Ceil, -0.5, 0, -0.0},
    {PureOp::Ceil, -kInf, 0, -kInf},
    {PureOp::Round, 2.5, 0, 3},
    {PureOp::Round, -2.5, 0, -3},
    {PureOp::Round, 0.49999999999999994, 0, 0},
    {PureOp::Round, -0.4, 0, -0.0},
    {PureOp::Sqrt, 4, 0, 2},
    {PureOp::Sqrt, -1, 0, kNaN},
    {PureOp::Sqrt, -0.0, 0, -0.0},
    {PureOp::Sqrt, kInf, 0, kInf},
    {PureOp::Exp, 0, 0, 1},
    {PureOp::Exp, -kInf, 0, 0},
    {PureOp::Exp, 1000, 0, kInf},
    {PureOp::Exp, kNaN, 0, kNaN},
    {PureOp::Log, 1, 0, 0},
    {PureOp::Log, 0, 0, -kInf},
    {PureOp::Log, -0.0, 0, -kInf},
    {PureOp::Log, -1, 0, kNaN},
    {PureOp::Log, kInf, 0, kInf},
    {PureOp::Log10, 1000, 0, 3},
    {PureOp::Log10, 0, 0, -kInf},
    {PureOp::Log10, -1, 0, kNaN},
    {PureOp::Log2, 8, 0, 3},
    {PureOp::Log2, 0.5, 0, -1},
    {PureOp::Log2, -0.0, 0, -kInf},
    {PureOp::Sin, 0, 0, 0},
    {PureOp::Sin, -0.0, 0, -0.0},
    {PureOp::Sin, kInf, 0, kNaN},
    {PureOp::Cos, 0, 0, 1},
    {PureOp::Cos, -kInf, 0, kNaN},
    {PureOp::Tan, -0.0, 0, -0.0},
    {PureOp::Tan, kInf, 0, kNaN},
    {PureOp::Tanh, kInf, 0, 1},
    {PureOp::Tanh, -kInf, 0, -1},
    {PureOp::Tanh, -0.0, 0, -0.0},
    {PureOp::Asinh, -0.0, 0, -0.0},
    {PureOp::Asinh, -kInf, 0, -kInf},
    {PureOp::Pow, -8, 1.0 / 3.0, 0},
    {PureOp::Pow, -2, 3, -8},
    {PureOp::Pow, -2, 0.5, 0},
    {PureOp::Pow, -2, kNaN, 0},
    {PureOp::Pow, kNaN, 0, 1},
    {PureOp::Pow, 1, kNaN, 1},
    {PureOp::Pow, 2, 10, 1024},
    {PureOp::Pow, -2, kInf, kInf},
    {PureOp::Pow, -0.5, kInf, 0},
    {PureOp::Pow, 0, -1, kInf},
    {PureOp::Pow, -0.0, -1, -kInf},
    {PureOp::Prewarp, 12000, 0, 0.9999999999999999},
    {PureOp::Prewarp, 0, 0, 0},
    {PureOp::Asin, 1, 0, kHalfPi},
    {PureOp::Asin, 2, 0, kNaN},
    {PureOp::Asin, -0.0, 0, -0.0},
    {PureOp::Acos, 1, 0, 0},
    {PureOp::Acos, -1, 0, kPi},
    {PureOp::Acos, 1.5, 0, kNaN},
    {PureOp::Atan, kInf, 0, kHalfPi},
    {PureOp::Atan, -0.0, 0, -0.0},
    {PureOp::Sinh, -kInf, 0, -kInf},
    {PureOp::Sinh, -0.0, 0, -0.0},
    {PureOp::Cosh, -kInf, 0, kInf},
    {PureOp::Cosh, 0, 0, 1},
    {PureOp::Atanh, 1, 0, kInf},
    {PureOp::Atanh, -1, 0, -kInf},
    {PureOp::Atanh, 2, 0, kNaN},
    {PureOp::Atanh, -0.0, 0, -0.0},
    {PureOp::Acosh, 0.5, 0, kNaN},
    {PureOp::Acosh, 1, 0, 0},
    {PureOp::Acosh, kInf, 0, kInf},
    {PureOp::Acosh, kNaN, 0, kNaN},
    {PureOp::Sign, -3, 0, -1},
    {PureOp::Sign, 5, 0, 1},
    {PureOp::Sign, 0.0, 0, 0.0},
    {PureOp::Sign, -0.0, 0, -0.0},
    {PureOp::Sign, kNaN, 0, kNaN},
    {PureOp::Sign, -kInf, 0, -1},
    {PureOp::Sign, 1e-320, 0, 1},
    {PureOp::Trunc, -2.7, 0, -2},
    {PureOp::Trunc, -0.5, 0, -0.0},
    {PureOp::Trunc, 2.7, 0, 2},
    {PureOp::Atan2, 1, -1, 2.356194490192345},
    {PureOp::Atan2, 0.0, -0.0, kPi},
    {PureOp::Atan2, -0.0, -0.0, -kPi},
    {PureOp::Atan2, -0.0, 1, -0.0},
    {PureOp::Atan2, 1, 0, kHalfPi},
    {PureOp::Atan2, kNaN, 1, kNaN},
};

// The name table starts at the first opcode, so opcode 2 reads entry 0, and its entries must stand
// in opcode order. The index is not checked: op must lie between kFirstPureOp and kLastPureOp.
std::string nameOf(PureOp op) { return std::string(kPureOps[static_cast<int>(op) - kFirstPureOp].name); }

TEST(PureOps, GiveTheTableResultForOrdinaryAndSpecialValues) {
  for (const OpCase& c : kCases) {
    // Plain == would reject the rows that expect NaN and would let 0.0 pass for -0.0.
    EXPECT_TRUE(sameValue(c.expected, applyPureOp(static_cast<int32_t>(c.op), c.a, c.b, kRate)))
        << nameOf(c.op) << "(" << test::describe(c.a) << ", " << test::describe(c.b) << ")";
  }
}

TEST(PureOps, EveryOpcodeHasCases) {
  for (int32_t op = kFirstPureOp; op <= kLastPureOp; ++op) {
    int count = 0;
    // The comparison adds 0 or 1, so count ends as the number of rows for this opcode. An opcode
    // added to the range without at least two rows in kCases fails here.
    for (const OpCase& c : kCases) count += static_cast<int32_t>(c.op) == op;
    EXPECT_GE(count, 2) << nameOf(static_cast<PureOp>(op));
  }
}

TEST(PureOps, UnaryOperationsIgnoreTheSecondOperand) {
  for (int32_t op = kFirstPureOp; op <= kLastPureOp; ++op) {
    if (pureOpArity(op) != 1) continue;
    // NaN spreads through arithmetic that touches it, and -123.0 on the next line catches a use
    // that NaN could hide, such as a comparison. 0.75 lies below the domain of acosh, but that
    // result has fixed bits too, so sameBits still holds.
    EXPECT_TRUE(sameBits(applyPureOp(op, 0.75, 0.0, kRate), applyPureOp(op, 0.75, kNaN, kRate))) << op;
    EXPECT_TRUE(sameBits(applyPureOp(op, 0.75, 0.0, kRate), applyPureOp(op, 0.75, -123.0, kRate))) << op;
  }
}

TEST(PureOps, AcoshBelowOneIsThePositiveQuietNaN) {
  // The list runs up to the largest double below 1, because acosh of 1 itself is 0 and no longer
  // NaN.
  for (double a : {0.5, 0.9999999999999999, 0.0, -0.0, -1.0, -3.0, -kInf}) {
    // The pattern has a clear sign, all exponent bits set and only the top fraction bit set.
    // std::isnan would accept either sign and other payloads, which can differ between processors.
    EXPECT_EQ(bitsOf(applyPureOp(static_cast<int32_t>(PureOp::Acosh), a, 0, kRate)), 0x7ff8000000000000ull)
        << test::describe(a);
  }
}

TEST(PureOps, AbsClearsTheSignOfNaN) {
  const double negativeNaN = -std::numeric_limits<double>::quiet_NaN();
  // Guards the setup: if the negation left the sign clear, the checks below would pass even when
  // Abs did nothing.
  ASSERT_TRUE(std::signbit(negativeNaN));
  const double result = applyPureOp(static_cast<int32_t>(PureOp::Abs), negativeNaN, 0, kRate);
  EXPECT_TRUE(std::isnan(result));
  // An Abs written as a < 0 ? -a : a would fail here, because comparisons with NaN are false and
  // the sign would stay.
  EXPECT_FALSE(std::signbit(result));
}

TEST(PureOps, PrewarpUsesTheSampleRate) {
  const int32_t op = static_cast<int32_t>(PureOp::Prewarp);
  // 12000 is a quarter of the rate, so the angle is pi / 4 and its tangent rounds to just below 1.
  EXPECT_TRUE(sameBits(0.9999999999999999, applyPureOp(op, 12000, 0, 48000)));
  // Evaluated as ((a * 2pi) * (1 / rate)) * 0.5, with the reciprocal its own rounding.
  for (double a : {20.0, 440.0, 1000.0, 5000.0, 17000.0}) {
    // For a = 1000 the angle is about 0.0712. The rate differs from the 48000 above, so an
    // operation that ignored its rate argument would fail. The frequencies stay below half the
    // rate, which keeps the angle under pi / 2.
    EXPECT_TRUE(sameBits(tavrin_tan(((a * 6.283185307179586) * (1.0 / 44100.0)) * 0.5), applyPureOp(op, a, 0, 44100)))
        << a;
  }
}

TEST(PureOps, OpcodesOutsideTheTableGiveZero) {
  // 0 and 1 are the push opcodes of slot programs, not pure operations, and 42 is one past the
  // last opcode. The int32_t minimum catches a range check made after subtracting the first
  // opcode, since that subtraction would overflow.
  for (int32_t op : {0, 1, 42, -1, 1000, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    EXPECT_TRUE(sameBits(0.0, applyPureOp(op, 3.0, 4.0, kRate))) << op;
    EXPECT_EQ(pureOpArity(op), 0) << op;
  }
}

TEST(PureOps, ArityFollowsTheOpcodeRanges) {
  for (int32_t op = kFirstPureOp; op <= kLastPureOp; ++op) {
    int32_t expected = 1;
    // Arity 3 marks an operation that folds a variable number of operands, not one that takes
    // exactly three.
    if (op <= 8) expected = 3;
    else if (op <= 15 || op == 30 || op == 41) expected = 2;
    EXPECT_EQ(pureOpArity(op), expected) << op;
  }
  // Literal opcodes repeat the edges of the ranges, so these stay checked even if the bounds of
  // the loop change.
  EXPECT_EQ(pureOpArity(8), 3);
  EXPECT_EQ(pureOpArity(30), 2);
  EXPECT_EQ(pureOpArity(31), 1);
  EXPECT_EQ(pureOpArity(41), 2);
}

// Inputs where musl's sin differs from glibc's in the last bit: the table must give musl's.
TEST(PureOps, SinIsThePrefixedRoutineNotTheSystemOne) {
  struct {
    uint64_t x, musl;
  } cases[] = {
      {0xc050c1f378dffb42, 0x3febde72f3bb664d},
      {0x404cdaa27dd9f6a0, 0x3fed548a21a28d15},
      {0xc02aa6fcff6c6500, 0xbfe60a5407df7078},
      {0x4052ac1b931ddea4, 0xbfe4d5dc22c55ea1},
  };
  for (const auto& c : cases) {
    // The inputs are kept as bit patterns, so no decimal conversion can move them off the exact
    // double.
    EXPECT_EQ(bitsOf(applyPureOp(static_cast<int32_t>(PureOp::Sin), std::bit_cast<double>(c.x), 0, kRate)), c.musl);
  }
}

std::vector<double> sweepInputs() {
  // 1e-310 is subnormal, exp(710) overflows to infinity and exp(-745) lands on the smallest
  // subnormal. With the 400 rounds of three below, the sweep holds 16 + 1200 = 1216 inputs.
  std::vector<double> inputs = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 1e-310, -1e-310, 710.0, -745.0,
                                kInf, -kInf, kNaN, std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min()};
  // The fixed seed repeats the same engine sequence on each run. The three draws of a round share
  // this engine, so changing their order changes the inputs.
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<double> small(-4.0, 4.0);
  std::uniform_real_distribution<double> wide(-1000.0, 1000.0);
  for (int i = 0; i < 400; ++i) {
    inputs.push_back(small(random));
    inputs.push_back(wide(random));
    // Raw bits reach the whole exponent range, with huge and tiny magnitudes that the two
    // distributions above hardly produce.
    inputs.push_back(std::bit_cast<double>(random()));
  }
  return inputs;
}

// Each transcendental opcode is the same call of the prefixed routine, bit for bit, on every input.
TEST(PureOps, TranscendentalsAreThePrefixedRoutines) {
  struct Unary {
    PureOp op;
    double (*f)(double);
  };
  // Abs, Prewarp, Acosh and Sign are not in this list. They are held by their kCases rows and,
  // except for Sign, by tests of their own.
  const Unary unary[] = {
      {PureOp::Floor, tavrin_floor}, {PureOp::Ceil, tavrin_ceil},   {PureOp::Round, tavrin_round},
      {PureOp::Sqrt, tavrin_sqrt},   {PureOp::Exp, tavrin_exp},     {PureOp::Log, tavrin_log},
      {PureOp::Log10, tavrin_log10}, {PureOp::Log2, tavrin_log2},   {PureOp::Sin, tavrin_sin},
      {PureOp::Cos, tavrin_cos},     {PureOp::Tan, tavrin_tan},     {PureOp::Tanh, tavrin_tanh},
      {PureOp::Asinh, tavrin_asinh}, {PureOp::Asin, tavrin_asin},   {PureOp::Acos, tavrin_acos},
      {PureOp::Atan, tavrin_atan},   {PureOp::Sinh, tavrin_sinh},   {PureOp::Cosh, tavrin_cosh},
      {PureOp::Atanh, tavrin_atanh}, {PureOp::Trunc, tavrin_trunc},
  };
  const std::vector<double> inputs = sweepInputs();
  for (const Unary& u : unary) {
    for (double x : inputs) {
      // ASSERT ends the test at the first mismatch, since one wrong routine could otherwise report
      // up to 1216 failures.
      ASSERT_TRUE(sameBits(u.f(x), applyPureOp(static_cast<int32_t>(u.op), x, 0, kRate)))
          << nameOf(u.op) << "(" << test::describe(x) << ")";
    }
  }
  for (double a : inputs) {
    for (double b : {0.5, -2.0, 3.0, kInf, 1e-300, 7.25}) {
      ASSERT_TRUE(sameBits(tavrin_fmod(a, b), applyPureOp(static_cast<int32_t>(PureOp::Mod), a, b, kRate)));
      ASSERT_TRUE(sameBits(tavrin_atan2(a, b), applyPureOp(static_cast<int32_t>(PureOp::Atan2), a, b, kRate)));
      // Negative bases are left out because the opcode departs from tavrin_pow there: for -1 and
      // 0.5 it gives 0 where pow gives NaN. The form !(a < 0.0) keeps NaN in the sweep, while a >=
      // 0.0 would drop it.
      if (!(a < 0.0)) {
        ASSERT_TRUE(sameBits(tavrin_pow(a, b), applyPureOp(static_cast<int32_t>(PureOp::Pow), a, b, kRate)));
      }
    }
  }
}

}  // namespace
}  // namespace tavrin
