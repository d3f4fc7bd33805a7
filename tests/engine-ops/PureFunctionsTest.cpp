/*
 * Checks the functions behind the one-input "tavrin." node kinds and atan2 against the opcodes a
 * static program runs, and pins the edge values of acoshInDomain and sign. Most comparisons are on
 * bits, since == would take -0.0 for 0.0 and could not match a NaN with itself.
 */
#include "ops/PureFunctions.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "Bits.h"

namespace tavrin {
namespace {

using test::bitsOf;
using test::sameBits;

using ::tavrin::test::kInf;
using ::tavrin::test::kNaN;

// Gives 1016 values: 16 chosen ones and 500 pairs of a number within ten of zero and a random bit
// pattern, which can be huge, subnormal or a NaN with a payload. The fixed seed keeps failures
// repeatable.
std::vector<double> inputs() {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.9999999999999999, 1.0000000000000002, 2.0,
                                -3.0, 1e-310, 30.0, 800.0, kInf, -kInf, kNaN};
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> range(-10.0, 10.0);
  for (int i = 0; i < 500; ++i) {
    values.push_back(range(random));
    values.push_back(std::bit_cast<double>(random()));
  }
  return values;
}

TEST(PureNodeFunctions, KindsAreListedInRegistrationOrder) {
  const std::string_view expected[] = {"tavrin.asin",  "tavrin.acos",  "tavrin.atan", "tavrin.sinh", "tavrin.cosh",
                                       "tavrin.atanh", "tavrin.acosh", "tavrin.sign", "tavrin.trunc"};
  // Must stop the test on a mismatch, because the loop indexes both lists by the size of one.
  ASSERT_EQ(std::size(expected), kUnaryPureNodeKinds.size());
  for (std::size_t i = 0; i < kUnaryPureNodeKinds.size(); ++i) EXPECT_EQ(kUnaryPureNodeKinds[i].name, expected[i]);
  EXPECT_EQ(kAtan2NodeKind, "tavrin.atan2");
}

// A node and the opcode of the same name must give the same bits, so that a graph and a program agree.
TEST(PureNodeFunctions, AgreeBitForBitWithTheirOpcodes) {
  const std::vector<double> values = inputs();
  for (const UnaryPureNodeKind& kind : kUnaryPureNodeKinds) {
    const auto op = static_cast<int32_t>(kind.op);
    for (double x : values) {
      ASSERT_TRUE(sameBits(applyPureOp(op, x, 0.0, 48000.0), kind.function(x)))
          << kind.name << "(" << test::describe(x) << ")";
    }
  }
  const Atan2<double> atan2;
  for (double y : values) {
    // Signed zeros and infinities pick the quadrant: atan2(0.0, -1.0) is pi, atan2(-0.0, -1.0) is
    // -pi.
    for (double x : {1.0, -1.0, 0.0, -0.0, kInf, -kInf, kNaN, 0.3, -7.0}) {
      ASSERT_TRUE(sameBits(applyPureOp(static_cast<int32_t>(PureOp::Atan2), y, x, 48000.0), atan2(y, x)));
    }
  }
}

// The last value in the list is the largest double below 1, so the refusal has to start right at
// the edge of the domain, while 1.0 itself gives 0.0.
TEST(PureNodeFunctions, AcoshInDomainRefusesBelowOneWithFixedBits) {
  for (double x : {0.5, 0.0, -0.0, -1e300, -kInf, 0.9999999999999999}) {
    EXPECT_EQ(bitsOf(acoshInDomain(x)), kPositiveQuietNaNBits) << test::describe(x);
  }
  EXPECT_TRUE(sameBits(0.0, acoshInDomain(1.0)));
  EXPECT_TRUE(std::isnan(acoshInDomain(kNaN)));
  EXPECT_GT(acoshInDomain(2.0), 1.316);
  EXPECT_LT(acoshInDomain(2.0), 1.317);
}

TEST(PureNodeFunctions, SignPassesZerosAndNaNThrough) {
  EXPECT_TRUE(sameBits(-0.0, sign(-0.0)));
  EXPECT_TRUE(sameBits(0.0, sign(0.0)));
  // A negative quiet NaN with payload 0x123: sign must return the argument itself, not a NaN of
  // its own making.
  const double payloadNaN = std::bit_cast<double>(0xfff8000000000123ull);
  EXPECT_TRUE(sameBits(payloadNaN, sign(payloadNaN)));
  EXPECT_EQ(sign(-3.0), -1.0);
  // 1e-320 is subnormal, so treating tiny values as zero would fail here.
  EXPECT_EQ(sign(1e-320), 1.0);
  EXPECT_EQ(sign(kInf), 1.0);
}

}  // namespace
}  // namespace tavrin
