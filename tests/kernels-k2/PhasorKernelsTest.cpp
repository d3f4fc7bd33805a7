// Phasor, accumulator and counter sequences, and how their resets rise.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../kernels/KernelHarness.h"
#include "kernels/Phasors.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::Harness;

using ::tavrin::test::kNaN;

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The step is the rate over 48000, so 12000 moves by 0.25. Each output is the phase before its
// step, which is why both directions begin at 0; going down, the first step wraps from 0 to 0.75.
TEST(SyncPhasor, ConstantRateStepsAndWrapsBothWays) {
  struct Case {
    double rate;
    std::vector<double> expected;
  };
  for (const Case& c : {Case{12000.0, {0, 0.25, 0.5, 0.75, 0, 0.25}}, Case{-12000.0, {0, 0.75, 0.5, 0.25, 0, 0.75}}}) {
    Harness<SyncPhasor> h;
    h.feed(0, c.rate).feed(1, 0.0);
    EXPECT_EQ(h.block(6), c.expected) << c.rate;
  }
}

TEST(SyncPhasor, ResetSignalRestartsOnRisesOnly) {
  Harness<SyncPhasor> h;
  h.feed(0, 12000.0).bind(1, {0, 1, 1, 0, 1, 0});
  // The resets rise at samples 1 and 4 and give 0 there. At sample 2 the reset is still high but
  // no higher, so the phase moves on to 0.25.
  EXPECT_EQ(h.block(6), (std::vector<double>{0, 0, 0.25, 0.5, 0, 0.25}));
}

TEST(SyncPhasor, ProgramResetRestartsAtTheFirstSampleOfTheBlockItRises) {
  Harness<SyncPhasor> h;
  h.feed(0, 12000.0).feed(1, 0.0);
  EXPECT_EQ(h.block(3), (std::vector<double>{0, 0.25, 0.5}));
  h.feed(1, 1.0);
  // Without the rise this block would have begun at 0.75, where the one before left off.
  EXPECT_EQ(h.block(3), (std::vector<double>{0, 0.25, 0.5}));
  EXPECT_EQ(h.block(3), (std::vector<double>{0.75, 0, 0.25})) << "a reset that stays high does not restart";
}

TEST(SyncPhasor, RampResetHoldsZeroAndSignalRateMatchesProgramRate) {
  Harness<SyncPhasor> ramp;
  // Any increase counts as a rise here, not only one from zero, so a ramp restarts the phase on
  // each sample and it never leaves 0.
  ramp.feed(0, 1000.0).bind(1, {1, 2, 3, 4});
  EXPECT_EQ(ramp.block(4), (std::vector<double>(4, 0.0)));

  Harness<SyncPhasor> program, child;
  program.feed(0, 7000.0).feed(1, 0.0);
  child.bind(0, std::vector<double>(64, 7000.0)).feed(1, 0.0);
  const auto a = program.block(64), b = child.block(64);
  // A step of 7000 / 48000 has no exact binary form, so the two ways of giving the rate may differ
  // by rounding.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
}

TEST(SyncPhasor, NaNRateStaysNaNUntilAResetRisesWithAFiniteRate) {
  Harness<SyncPhasor> h;
  // The NaN enters with the step after sample 0, so it first shows at sample 1, and a good rate
  // alone does not clear it. The reset that rises at sample 2 does.
  h.bind(0, {kNaN, 12000, 12000, 12000}).bind(1, {0, 0, 1, 1});
  const auto y = h.block(4);
  EXPECT_EQ(y[0], 0.0);
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_EQ(y[2], 0.0);
  EXPECT_EQ(y[3], 0.25);
}

// The sum includes the current input, so a restart gives that input and not 0. The second block
// goes on from the 2 that the first one left.
TEST(Accum, SumsAndRestartsAtTheCurrentInput) {
  Harness<Accum> h;
  h.bind(0, {1, 1, 1, 1, 1}).bind(1, {0, 0, 0, 1, 1});
  EXPECT_EQ(h.block(5), (std::vector<double>{1, 2, 3, 1, 2}));
  h.feed(1, 0.0);
  EXPECT_EQ(h.block(2), (std::vector<double>{3, 4}));
  h.feed(1, 5.0);
  EXPECT_EQ(h.block(3), (std::vector<double>{1, 2, 3})) << "a program reset rises at the first sample only";
}

TEST(Counter, CountsOnSamplesAndZeroesOffSamples) {
  Harness<Counter> h;
  h.bind(0, {0, 1, 1, 1, 0, 1, 0.9999, 2, 2, kNaN});
  // A sample is on from 1 upwards; 0.9999 and NaN are off. The first on sample after an off one
  // gives 0, so a run of three counts 0, 1, 2.
  EXPECT_EQ(h.block(10), (std::vector<double>{0, 0, 1, 2, 0, 0, 0, 0, 1, 0}));
}

// The same six inputs, run as one block and as two of three, must give equal sums. All of them are
// exact in binary, so no tolerance is needed.
TEST(PhasorFamily, StateComponentsCarryAcrossBlocks) {
  Harness<Accum> whole, split;
  const std::vector<double> x{0.5, 1.5, -2, 4, 0.25, 8};
  whole.bind(0, x).feed(1, 0.0);
  const auto all = whole.block(6);
  split.bind(0, {0.5, 1.5, -2}).feed(1, 0.0);
  auto first = split.block(3);
  split.bind(0, {4, 0.25, 8});
  EXPECT_EQ(concat(first, split.block(3)), all);
}

}  // namespace
}  // namespace tavrin::kernels
