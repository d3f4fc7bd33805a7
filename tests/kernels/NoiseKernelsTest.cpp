/*
 * Checks two kernels sample by sample through a harness: inputs are bound or fed to numbered
 * slots, a block is run, and the returned samples and the filter state are inspected. Exact
 * comparisons are used where the arithmetic has one right result, tolerances where a reference is
 * computed another way. The pink tests mostly work from one impulse response, while the flush
 * tests set the three states by hand first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "KernelHarness.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::Harness;

TEST(Noise, MapsTheUnitIntervalOntoTheBipolarLine) {
  struct Case {
    double x, expected;
  } cases[] = {{0.0, -1.0}, {0.5, 0.0}, {1.0, 1.0}, {0.25, -0.5}, {0.999999, 0.999998}, {2.0, 3.0}, {-1.0, -3.0}};
  std::vector<double> x;
  for (const auto& c : cases) x.push_back(c.x);
  Harness<Noise> h;
  h.bind(0, x);
  const auto y = h.block(x.size());
  // Doubling is exact in binary, so only the subtraction rounds and equality can be demanded.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], (cases[i].x + cases[i].x) - 1.0) << cases[i].x;
  EXPECT_EQ(y[0], -1.0);
  EXPECT_EQ(y[1], 0.0);
  EXPECT_EQ(y[2], 1.0);
  EXPECT_NEAR(y[4], 0.999998, 1e-15);
}

TEST(Noise, SlotProgramValueGivesAConstantBlock) {
  Harness<Noise> h;
  h.feed(0, 0.8);
  // Keeps the kernel's order of steps: 0.8 + 0.8 - 1.0 gives 0.6000000000000001, not the literal
  // 0.6.
  for (double v : h.block(128)) EXPECT_EQ(v, 0.8 + 0.8 - 1.0);
}

// n must be at least 1, because x[0] is written unconditionally.
std::vector<double> pinkImpulse(std::size_t n) {
  Harness<Pink> h;
  std::vector<double> x(n, 0.0);
  x[0] = 1.0;
  h.bind(0, x);
  return h.block(n);
}

TEST(Pink, UnitImpulseGivesTheSumOfTheGainsFirst) {
  const auto y = pinkImpulse(1);
  // The three decaying gains add up to 1.4482537; the other 0.1848 reaches this sample only.
  EXPECT_EQ(bits(y[0]), bits(1.6330537));
}

TEST(Pink, ImpulseResponseIsThreeDecayingExponentials) {
  const auto y = pinkImpulse(2000);
  for (std::size_t k = 1; k < y.size(); k += 37) {
    const double kd = static_cast<double>(k);
    const double expected = std::pow(0.99765, kd) * 0.099046 + std::pow(0.963, kd) * 0.2965164 +
                            std::pow(0.57, kd) * 1.0526913;
    EXPECT_NEAR(y[k], expected, 1e-14) << k;
  }
}

// Averaged over a long white input, the response falls about 3 dB per octave between its poles.
TEST(Pink, PowerFallsAboutThreeDecibelsPerOctave) {
  // The slowest pole, 0.99765, has decayed by a factor of about e^-154 after 65536 samples, so
  // cutting the response there costs nothing.
  const auto h = pinkImpulse(1 << 16);
  auto powerAt = [&](double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      re += h[i] * std::cos(2.0 * std::numbers::pi * hz * double(i) / 48000.0);
      im -= h[i] * std::sin(2.0 * std::numbers::pi * hz * double(i) / 48000.0);
    }
    return re * re + im * im;
  };
  for (double hz : {100.0, 400.0, 1600.0}) {
    const double dropDb = 10.0 * std::log10(powerAt(hz) / powerAt(2.0 * hz));
    EXPECT_NEAR(dropDb, 3.0, 1.0) << hz;
  }
}

TEST(Pink, SilenceDecaysToExactZeroWithoutSubnormals) {
  Harness<Pink> h;
  h.state = {1.0, 1.0, 1.0};
  h.bind(0, {0.0});
  int steps = 0;
  while (h.state.b0 != 0.0 || h.state.b1 != 0.0 || h.state.b2 != 0.0) {
    h.block(1);
    for (double b : {h.state.b0, h.state.b1, h.state.b2}) ASSERT_NE(std::fpclassify(b), FP_SUBNORMAL) << steps;
    ASSERT_LT(++steps, 1000000);
  }
  // The loop above also ends on -0.0; comparing bits demands positive zero.
  EXPECT_EQ(bits(h.state.b0) | bits(h.state.b1) | bits(h.state.b2), 0u);
}

TEST(Pink, NonFiniteInputFlushesEveryStateButNotTheOutput) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Harness<Pink> h;
    h.state = {0.5, -0.5, 0.25};
    h.bind(0, {bad, 1.0});
    const auto y = h.block(2);
    EXPECT_FALSE(std::isfinite(y[0]));
    EXPECT_EQ(bits(y[1]), bits(1.6330537));  // the states restarted from zero
    EXPECT_EQ(h.state.b2, 1.0526913);
  }
}

}  // namespace
}  // namespace tavrin::kernels
