/*
 * Checks a soft-knee compressor, whose output is the gain and not the processed signal, and a gain
 * stage that clips to the range -1 to 1. A Knee holds one parameter set, which compressor feeds to
 * each input but the sidechain, input 2, and the test then binds that. gainFor builds a new
 * harness for every level, so no detector state passes from one case to the next. Expected values
 * are compared exactly where the arithmetic is fixed, and within 1e-12 against closed forms in
 * decibels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "KernelHarness.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::Harness;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

// Derived values must agree with each other: kneeWidth is upper - lower, and halfRatio is half of
// adjustedRatio. Attack and release are poles, so 0 lets the detector follow at once.
struct Knee {
  double attack = 0.0, release = 0.0;
  double lower = -25.0, upper = -15.0, kneeWidth = 10.0, halfRatio = 0.375, adjustedRatio = 0.75;
  double threshold = -20.0, zero = 0.0;
};

Harness<SoftKneeCompressor> compressor(const Knee& k) {
  Harness<SoftKneeCompressor> h;
  h.feed(0, k.attack).feed(1, k.release).feed(3, k.lower).feed(4, k.upper).feed(5, k.kneeWidth);
  h.feed(6, k.halfRatio).feed(7, k.adjustedRatio).feed(8, k.threshold).feed(9, k.zero);
  return h;
}

// The changed sign must not matter, and with both poles at 0 the first and third gains must be
// equal. A Knee with other poles would fail that check.
double gainFor(const Knee& k, double magnitude) {
  auto h = compressor(k);
  h.bind(2, {magnitude, -magnitude, magnitude});
  const auto y = h.block(3);
  EXPECT_EQ(y[0], y[2]);
  return y[2];
}

// At -20 dB the knee gives -0.375 * 5 * 5 / 10 = -0.9375 dB, a gain of about 0.8977. At 0 dB the
// slope gives 0.75 * -20 = -15 dB, about 0.1778.
TEST(SoftKneeCompressor, GainExampleBitForBit) {
  struct Case {
    const char* name;
    double magnitude, gain;
  } cases[] = {
      {"-20 dB, inside the knee", 0.1, 0.8976871324473142},
      {"0 dB, above the knee", 1.0, 0.1778279410038923},
      {"-40 dB, below the knee: +15 dB capped at 0", 0.01, 1.0},
      {"silence", 0.0, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(gainFor({}, c.magnitude)), bits(c.gain)) << c.name;
}

TEST(SoftKneeCompressor, KneeAndSlopesAgainstTheirClosedForms) {
  const Knee k;
  for (double db = -60.0; db <= 6.0; db += 0.5) {
    const double m = std::pow(10.0, db / 20.0);
    const double level = 20.0 * std::log10(m);
    // Both branches give -3.75 dB at -15 dB, and both give 0 dB at -25 dB once capped, so a level
    // rounded across either edge keeps its expected value.
    double expectedDb = level >= k.lower && level <= k.upper
                            ? -k.halfRatio * (level - k.lower) * (level - k.lower) / k.kneeWidth
                            : k.adjustedRatio * (k.threshold - level);
    expectedDb = std::min(expectedDb, k.zero);
    EXPECT_NEAR(gainFor(k, m), std::pow(10.0, expectedDb / 20.0), 1e-12) << db;
  }
}

// The knee formula divides by its width, so a width of 0 needs its own answer: no gain change.
TEST(SoftKneeCompressor, ZeroKneeWidthGivesUnityInsideTheKnee) {
  Knee k;
  k.kneeWidth = 0.0;
  for (double db : {-25.0, -22.0, -17.5, -15.0}) EXPECT_EQ(gainFor(k, std::pow(10.0, db / 20.0)), 1.0) << db;
}

// No level is both above -10 and below -30, so the knee is never entered. At -12 dB the slope
// gives 0.75 * -8 = -6 dB.
TEST(SoftKneeCompressor, LowerAboveUpperLeavesOnlyTheSlope) {
  Knee k;
  k.lower = -10.0;
  k.upper = -30.0;
  for (double db : {-20.0, -12.0, -6.0}) {
    const double m = std::pow(10.0, db / 20.0);
    const double expectedDb = std::min(0.0, k.adjustedRatio * (k.threshold - 20.0 * std::log10(m)));
    EXPECT_NEAR(gainFor(k, m), std::pow(10.0, expectedDb / 20.0), 1e-12) << db;
  }
}

TEST(SoftKneeCompressor, ZeroIsBothTheDetectorFloorAndTheGainCeiling) {
  Knee floor;
  floor.zero = 0.5;  // a detector of 0.4 is no level at all: -120 dB, far below the knee
  // The slope asks for 0.75 * 100 = 75 dB, which the ceiling cuts to 0.5 dB, a gain above 1.
  EXPECT_EQ(gainFor(floor, 0.4), tavrin_pow(10.0, 0.5 * 0.05));

  Knee ceiling;
  ceiling.zero = -6.0;
  for (double m : {0.0, 0.001, 0.1, 1.0}) EXPECT_LE(gainFor(ceiling, m), tavrin_pow(10.0, -6.0 * 0.05)) << m;
  EXPECT_EQ(gainFor(ceiling, 0.001), tavrin_pow(10.0, -6.0 * 0.05));

  for (double m : {0.0, 1e-7, 0.05, 0.3, 1.0, 40.0}) EXPECT_LE(gainFor({}, m), 1.0) << m;
}

TEST(SoftKneeCompressor, NonFiniteSidechainResetsTheDetector) {
  for (double bad : {kNaN, kInf}) {
    Knee k;
    k.attack = 0.9;
    k.release = 0.9;
    auto h = compressor(k);
    h.state.detector = 0.5;
    h.bind(2, {bad, 1.0});
    const auto y = h.block(2);
    EXPECT_EQ(y[0], 1.0);  // -120 dB
    // The bad sample discards the detector's 0.5, so the next one rises from 0 to about 0.1; with
    // 0.5 kept it would reach 0.55. The formula keeps the kernel's order of operations so that the
    // rounding matches.
    EXPECT_EQ(h.state.detector, (0.0 - 1.0) * 0.9 + 1.0) << "rises from 0 again";
  }
}

TEST(SoftKneeCompressor, DetectorRisesWithAttackAndFallsWithRelease) {
  Knee k;
  k.attack = 0.5;
  k.release = 0.75;
  auto h = compressor(k);
  h.bind(2, {1.0, -1.0, 0.0});
  h.block(2);
  // Two samples of magnitude 1 at attack 0.5 give 0.5 and then 0.75. The three zeros that follow
  // each multiply by the release of 0.75, hence its fourth power.
  EXPECT_EQ(h.state.detector, 0.75);
  h.bind(2, {0.0, 0.0, 0.0});
  h.block(3);
  EXPECT_EQ(h.state.detector, 0.75 * 0.75 * 0.75 * 0.75);
}

TEST(GainClip, MultipliesThenClipsToTheUnitRange) {
  struct Case {
    double gain, x, expected;
  } cases[] = {
      {2.0, 0.25, 0.5}, {2.0, 0.75, 1.0},  {2.0, -0.75, -1.0}, {1.0, kInf, 1.0},  {1.0, -kInf, -1.0},
      {0.0, kInf, -1.0}, {1.0, kNaN, -1.0}, {-3.0, 0.1, -0.30000000000000004}, {0.5, -0.0, -0.0},
  };
  // Comparing bits tells -0.0 from 0.0, which EXPECT_EQ on doubles would not. NaN, also when it
  // comes from 0 times infinity, ends at -1.
  for (const auto& c : cases) {
    Harness<GainClip> h;
    h.feed(0, c.gain).bind(1, {c.x});
    EXPECT_EQ(bits(h.block(1)[0]), bits(c.expected)) << c.gain << " * " << c.x;
  }
}

TEST(GainClip, OutputDependsOnlyOnTheCurrentSample) {
  Harness<GainClip> h;
  // The NaN before the last sample would spoil it if the kernel kept state.
  h.feed(0, 1.5).bind(1, {0.2, 0.9, 0.2, kNaN, 0.2});
  const auto y = h.block(5);
  EXPECT_EQ(y[0], y[2]);
  EXPECT_EQ(y[0], y[4]);
}

}  // namespace
}  // namespace tavrin::kernels
