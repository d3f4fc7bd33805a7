// Latch, max-hold and Mod1 sequences, and the "hold" property.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../kernels/KernelHarness.h"
#include "kernels/Holds.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::Harness;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

// An edge needs a trigger that was zero, or as good as zero, on the sample before and is above
// zero now. In the first case 0.5 takes 20, the step from 0.5 to 1 takes nothing, and the rise at
// the end takes 50. Neither -1 nor NaN counts as zero, so the sample after them is not an edge. A
// first sample that is already high is one, since the latch starts from zero.
TEST(Latch, TakesOnEdgesFromZeroUpwards) {
  struct Case {
    const char* name;
    std::vector<double> t, x, expected;
  };
  const Case cases[] = {
      {"edges", {0, 0.5, 1, 0, 1}, {10, 20, 30, 40, 50}, {0, 20, 20, 20, 50}},
      {"first sample high", {1, 1}, {7, 8}, {7, 7}},
      {"from negative", {-1, 1}, {7, 8}, {0, 0}},
      {"from practically zero", {1e-17, 1}, {7, 8}, {0, 8}},
      {"NaN blocks the next sample", {kNaN, 1, 0, 1}, {7, 8, 9, 10}, {0, 0, 0, 10}},
  };
  for (const Case& c : cases) {
    Harness<Latch> h;
    h.bind(0, c.t).bind(1, c.x);
    EXPECT_EQ(h.block(c.t.size()), c.expected) << c.name;
  }
}

TEST(MaxHold, HoldConversion) {
  struct Case {
    double ms;
    std::uint32_t samples;
  };
  // At 48000 Hz, 10 ms is 480 samples and 0.0625 ms is 3. A hold of 0.01 ms is 0.48 of a sample
  // and becomes 0, and one too long for 32 bits becomes kForever instead of wrapping.
  for (const Case& c : {Case{10, 480}, Case{0.0625, 3}, Case{0, 0}, Case{-5, 0}, Case{kNaN, 0},
                        Case{0.01, 0}, Case{1e12, MaxHold::kForever}}) {
    EXPECT_EQ(MaxHold::holdSamples(c.ms, 48000.0), c.samples) << c.ms;
  }
}

// Keeps the props and the harness together, so the held value and its count carry over from one
// run to the next.
struct MaxHoldRun {
  MaxHold::Props props;
  Harness<MaxHold> h;
  std::string error;

  // The result tells whether the property is known, not whether the value was accepted; a refused
  // value shows only in the error text.
  bool set(const elem::js::Value& value) { return MaxHold::setProperty(props, "hold", value, 48000.0, error); }
  std::vector<double> run(std::vector<double> x, std::vector<double> reset) {
    h.bind(0, x).bind(1, std::move(reset));
    h.mode = props.snapshot();
    return h.block(x.size());
  }
};

TEST(MaxHold, HoldsForTheHoldLengthThenRestartsFromTheInput) {
  MaxHoldRun m;
  ASSERT_TRUE(m.set(0.0625));
  EXPECT_EQ(m.error, "");
  // The hold is 3 samples, counting the one that set the maximum: 5 lasts for samples 0 to 2, and
  // sample 3 restarts from its own input of 1.
  EXPECT_EQ(m.run({5, 1, 1, 1, 1}, {0, 0, 0, 0, 0}), (std::vector<double>{5, 5, 5, 1, 1}));
}

TEST(MaxHold, ZeroNegativeOrNaNHoldFollowsTheInput) {
  for (double ms : {0.0, -3.0, kNaN}) {
    MaxHoldRun m;
    m.set(ms);
    const std::vector<double> x{5, 1, 3, 2, 7, 0};
    EXPECT_EQ(m.run(x, std::vector<double>(6, 0.0)), x) << ms;
  }
}

TEST(MaxHold, ResetRiseTakesTheCurrentInputBelowTheMaximum) {
  MaxHoldRun m;
  // The reset rises at sample 2 and takes 2 although 9 is held. At sample 3 it merely stays high,
  // and 3 comes through as a new maximum.
  EXPECT_EQ(m.run({9, 1, 2, 3}, {0, 0, 1, 1}), (std::vector<double>{9, 9, 2, 3}));
}

TEST(MaxHold, WithoutHoldItHoldsAndTheStoredCountIsReadBack) {
  MaxHoldRun m;
  EXPECT_EQ(m.run({9, 1, 2}, {0, 0, 0}), (std::vector<double>{9, 9, 9}));
  // The sample that sets the maximum leaves a count of 0, and the two held samples after it make
  // it 2.
  EXPECT_EQ(m.h.state.count, 2.0);
  m.h.state.count = 4294967293.0;  // two samples short of the default hold
  // The first sample still holds 9 and brings the count to one short of the hold; the second then
  // restarts from the input of 1.
  EXPECT_EQ(m.run({1, 1, 1}, {0, 0, 0}), (std::vector<double>{9, 1, 1}));
  m.h.state.count = -7.0;  // read as 0
  m.h.state.held = 100.0;
  EXPECT_EQ(m.run({1}, {0}), (std::vector<double>{100}));
  EXPECT_EQ(m.h.state.count, 1.0);
}

TEST(MaxHold, TextHoldIsRefusedAndKeepsTheEarlierLength) {
  MaxHoldRun m;
  m.set(0.0625);
  // The refused text still returns true, because hold is a known property. The 3 samples set
  // before stay in force, and the next good value clears the error.
  ASSERT_TRUE(m.set("long"));
  EXPECT_EQ(m.error, "hold must be a number");
  EXPECT_EQ(m.props.hold.load(), 3u);
  m.set(10.0);
  EXPECT_EQ(m.error, "");
  EXPECT_FALSE(MaxHold::setProperty(m.props, "mode", elem::js::Value("x"), 48000.0, m.error));
}

TEST(MaxHold, RegionEntryTakesExactlyOneValue) {
  MaxHold::Props props;
  const double values[] = {10.0, 2.0};
  // Two values are refused whole: the first is not taken on its own, so the hold stays at its
  // default.
  EXPECT_FALSE(MaxHold::setRegionProp(props, values, 2, 48000.0));
  EXPECT_EQ(props.hold.load(), MaxHold::kForever);
  EXPECT_TRUE(MaxHold::setRegionProp(props, values, 1, 48000.0));
  EXPECT_EQ(props.hold.load(), 480u);
}

TEST(MaxHold, HoldChangeIsACoefficientKey) {
  MaxHoldRun m;
  m.run({1}, {0});
  m.set(1.0);
  m.run({1}, {0});
  // One computation for the first block and one for the changed hold. The third run changes
  // neither, so the count stays at 2.
  EXPECT_EQ(m.h.cache.recomputations(), 2u);
  m.run({1}, {0});
  EXPECT_EQ(m.h.cache.recomputations(), 2u);
}

TEST(Mod1, KeepsTheSignOfTheInput) {
  Harness<Mod1> h;
  h.bind(0, {1.75, -0.25, -2.5, 3, -1, kNaN, kInf});
  const auto y = h.block(7);
  const std::vector<double> expected{0.75, -0.25, -0.5, 0.0, -0.0};
  // The comparison is on bits because 0.0 and -0.0 compare equal as doubles, and -1 must give
  // -0.0.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bits(y[i]), bits(expected[i])) << i;
  EXPECT_TRUE(std::isnan(y[5]));
  EXPECT_TRUE(std::isnan(y[6]));
}

}  // namespace
}  // namespace tavrin::kernels
