/*
 * Checks the scalar helpers from KernelMath.h at the edges of the double format. flush turns NaN,
 * infinities and subnormals into +0 and returns normal numbers and both zeros unchanged. The
 * clamps instead let NaN through, so a NaN parameter shows up in the output.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "KernelHarness.h"
#include "kernels/KernelMath.h"

namespace tavrin::kernels {
namespace {

using testing::bits;

TEST(Flush, NonNormalValuesBecomePositiveZeroAndEverythingElsePasses) {
  using L = std::numeric_limits<double>;
  struct Case {
    const char* name;
    double in;
    double out;
  } cases[] = {
      {"quiet NaN", L::quiet_NaN(), 0.0},
      {"negative NaN", -L::quiet_NaN(), 0.0},
      {"signalling NaN", L::signaling_NaN(), 0.0},
      {"+inf", L::infinity(), 0.0},
      {"-inf", -L::infinity(), 0.0},
      {"smallest subnormal", L::denorm_min(), 0.0},
      {"negative subnormal", -L::denorm_min(), 0.0},
      {"largest subnormal", std::bit_cast<double>(0x000fffffffffffffull), 0.0},
      {"+0", 0.0, 0.0},
      {"-0 keeps its sign", -0.0, -0.0},
      {"smallest normal", L::min(), L::min()},
      {"negative smallest normal", -L::min(), -L::min()},
      {"largest finite", L::max(), L::max()},
      {"negative largest finite", -L::max(), -L::max()},
      {"one", 1.0, 1.0},
      {"a third", -1.0 / 3.0, -1.0 / 3.0},
  };
  // Bits are compared because == can't tell the expected +0 from -0.
  for (const auto& c : cases) EXPECT_EQ(bits(flush(c.in)), bits(c.out)) << c.name;
}

TEST(Clamps, LetNaNThroughAndKeepTheSignOfZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(atLeast(20.0, nan)));
  EXPECT_TRUE(std::isnan(atMost(20.0, nan)));
  EXPECT_EQ(atLeast(20.0, 5.0), 20.0);
  EXPECT_EQ(atLeast(20.0, 25.0), 25.0);
  EXPECT_EQ(atMost(20.0, 25.0), 20.0);
  // -0 is not less than 0, so the value itself comes back and not the limit; magnitude, in
  // contrast, clears the sign.
  EXPECT_EQ(bits(atLeast(0.0, -0.0)), bits(-0.0));
  EXPECT_EQ(bits(magnitude(-0.0)), 0u);
  EXPECT_EQ(magnitude(-2.5), 2.5);
}

}  // namespace
}  // namespace tavrin::kernels
