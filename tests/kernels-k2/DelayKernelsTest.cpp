// One-sample and variable delays: impulses, feedback, lengths, the line's hand-over and "size".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DelayTestSupport.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::DelayRun;
using testing::Harness;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

// n must be at least 1, because the first element is written without a check.
std::vector<double> impulse(std::size_t n) {
  std::vector<double> x(n, 0.0);
  x[0] = 1.0;
  return x;
}

// The last input of a block comes out first in the next one: after 1, 2, 3 the delay still holds
// 3, so the second block gives 3 and then the steady 9.
TEST(SingleSampleDelay, ShiftsByOneSampleAcrossBlocks) {
  Harness<SingleSampleDelay> h;
  h.bind(0, {1, 2, 3});
  EXPECT_EQ(h.block(3), (std::vector<double>{0, 1, 2}));
  h.feed(0, 9.0);
  EXPECT_EQ(h.block(3), (std::vector<double>{3, 9, 9}));
}

// With length 4 on a line of 4, the impulse written at sample 0 comes out at sample 4, and each
// later echo is the one before it times the feedback.
TEST(VariableDelay, ImpulseComesOutLengthSamplesLaterAndRepeatsWithFeedback) {
  struct Case {
    double feedback;
    std::vector<double> expected;
  };
  // At 0.5 the echoes at samples 8 and 12 are 0.5 and 0.25. Feedback beyond one acts as plus or
  // minus one: 2.0 repeats the impulse at full height, and -3.0 only flips its sign each time
  // round.
  for (const Case& c : {Case{0.0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
                        Case{0.5, {0, 0, 0, 0, 1, 0, 0, 0, 0.5, 0, 0, 0, 0.25}},
                        Case{2.0, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
                        Case{-3.0, {0, 0, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 1}}}) {
    // A fresh run for each case keeps the echoes of one feedback out of the next.
    DelayRun d;
    ASSERT_EQ(d.size(4), "");
    d.h.feed(0, 4.0).feed(1, c.feedback).bind(2, impulse(13));
    EXPECT_EQ(d.run(13), c.expected) << c.feedback;
  }
}

// Length and feedback may come as one value for the block or as a signal with a value per sample.
// The comparison has no tolerance, so both ways must produce equal doubles over all 32 samples.
TEST(VariableDelay, SignalLengthMatchesProgramLength) {
  DelayRun program, child;
  program.size(8);
  child.size(8);
  std::vector<double> x(32);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3 * double(i));
  program.h.feed(0, 5.0).feed(1, 0.25).bind(2, x);
  child.h.bind(0, std::vector<double>(32, 5.0)).bind(1, std::vector<double>(32, 0.25)).bind(2, x);
  EXPECT_EQ(program.run(32), child.run(32));
}

TEST(VariableDelay, PassThroughLengthsStoreTheInputUnfiltered) {
  // A tiny positive length such as 1e-17 counts as zero, like a negative one: the input goes
  // straight to the output, and the feedback of 1 adds nothing.
  for (double length : {0.0, -2.0, 1e-17}) {
    DelayRun d;
    d.size(4);
    d.h.bind(0, std::vector<double>(6, length)).feed(1, 1.0).bind(2, {1, 2, kInf, 4, 5, 6});
    const auto y = d.run(6);
    EXPECT_EQ(y[0], 1.0) << length;
    EXPECT_EQ(y[2], kInf) << length;
    // Read the line back at full length: the stored infinity poisons the interpolation, where a
    // flushed value would have read back finite.
    d.h.bind(0, std::vector<double>(4, 4.0)).feed(1, 0.0).bind(2, std::vector<double>(4, 0.0));
    // Six inputs on a line of 4 leave infinity, 4, 5 and 6 in it. The infinity is the oldest, so a
    // read at length 4 meets it on the first sample.
    const auto back = d.run(4);
    EXPECT_FALSE(std::isfinite(back[0])) << length;
  }
}

// A length of 100 is limited to the line of 4, so the impulse comes out at sample 4.
TEST(VariableDelay, LengthAboveTheLineReadsAsTheLine) {
  DelayRun d;
  d.size(4);
  d.h.feed(0, 100.0).feed(1, 0.0).bind(2, impulse(6));
  EXPECT_EQ(d.run(6), (std::vector<double>{0, 0, 0, 0, 1, 0}));
}

TEST(VariableDelay, HalfSampleLengthMixesPreviousAndOldest) {
  DelayRun d;
  d.size(4);
  d.h.feed(0, 4.0).feed(1, 0.0).bind(2, {10, 20, 30, 40});
  d.run(4);
  // Only the length and the input change; the zero feedback fed earlier stays. The new input is
  // zero, so the 25 can come only from the line: 0.5 * 40 + 0.5 * 10.
  d.h.feed(0, 0.5).bind(2, {0, 0});
  // Sample 0: previous (40) half, oldest (10, four ticks old) half.
  EXPECT_EQ(d.run(1), (std::vector<double>{25}));
}

TEST(VariableDelay, NaNLengthOutputsNaNAndStoresZero) {
  DelayRun d;
  d.size(2);
  // Sample 1 reads back what sample 0 stored, which is zero and not the input 7. Sample 2 reads
  // the 8, so one bad length costs one sample and the line recovers.
  d.h.bind(0, {kNaN, 1.0, 1.0}).feed(1, 0.0).bind(2, {7, 8, 9});
  const auto y = d.run(3);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(bits(y[1]), bits(0.0)) << "the NaN sample left a zero in the line";
  EXPECT_EQ(y[2], 8.0);
}

TEST(VariableDelay, InfiniteInputOnTheDelayingPathIsStoredAsZero) {
  DelayRun d;
  d.size(2);
  // The infinity would come out at sample 2 if it were stored as it is. Compare the pass-through
  // lengths above, which do store it.
  d.h.feed(0, 2.0).feed(1, 0.0).bind(2, {kInf, 0, 0, 0});
  EXPECT_EQ(d.run(4), (std::vector<double>{0, 0, 0, 0}));
}

TEST(VariableDelay, SizeMessages) {
  struct Case {
    elem::js::Value value;
    const char* error;
  };
  // Both ends of the range are refused themselves: -1 fails while -0.5 passes. NaN is a number by
  // type, so it gets the range message and not the type message.
  const Case cases[] = {
      {268343072.0, "size is out of range"},
      {-1.0, "size is out of range"},
      {kNaN, "size is out of range"},
      {"4", "size must be a number"},
      {-0.5, ""},
      {0.0, ""},
      {12.9, ""},
  };
  for (const Case& c : cases) {
    DelayRun d;
    EXPECT_EQ(d.size(c.value), c.error);
  }
  DelayRun d;
  // A property the kernel does not know gives no value at all, which differs from the empty string
  // of an accepted one.
  EXPECT_EQ(setKernelProperty<VariableDelay>(d.props, "identities", elem::js::Value(1.0), 48000.0), std::nullopt);
}

TEST(VariableDelay, EmptyLinePassesTheInputAndNoLineIsSilent) {
  DelayRun empty;
  // A size of 0.5 is accepted and leaves a line of no samples, so length and feedback have nothing
  // to act on and the input comes through.
  empty.size(0.5);
  empty.h.feed(0, 3.0).feed(1, 0.5).bind(2, {1, 2, 3});
  EXPECT_EQ(empty.run(3), (std::vector<double>{1, 2, 3}));

  // These props skip the preparation that DelayRun does in its constructor, so their snapshot
  // carries no line and the output is zero.
  VariableDelay::Props unprepared;
  Harness<VariableDelay> h;
  h.mode = unprepared.snapshot();
  h.feed(0, 3.0).feed(1, 0.5).bind(2, {1, 2, 3});
  EXPECT_EQ(h.block(3), (std::vector<double>{0, 0, 0}));
}

TEST(VariableDelay, NewNodeHasABlockLongLine) {
  // No size is set here: the block size of 4 given to the preparation decides the line's length.
  DelayRun d(4);
  d.h.feed(0, 4.0).feed(1, 0.0).bind(2, impulse(5));
  EXPECT_EQ(d.run(5), (std::vector<double>{0, 0, 0, 0, 1}));
}

TEST(VariableDelay, TwoSizesBeforeABlockLeaveTheSecondAndAClearedLine) {
  DelayRun d;
  d.size(3);
  d.h.feed(0, 2.0).feed(1, 0.0).bind(2, {5, 6, 7});
  d.run(3);
  // Both sizes are set before the next snapshot, so the run below must pick up the later one. The
  // length of 2 and the zero feedback stay as fed.
  d.size(3);
  d.size(2);
  d.h.bind(2, {0, 0, 0});
  EXPECT_EQ(d.run(3), (std::vector<double>{0, 0, 0})) << "the line was cleared";
  d.h.bind(2, {1, 0, 0, 0});
  EXPECT_EQ(d.run(4), (std::vector<double>{0, 0, 1, 0})) << "length 2 on a line of 2";
}

TEST(VariableDelay, FullRingLosesTheSizeAndKeepsTheLine) {
  DelayRun d;
  d.run(1);
  // The ring has room for 31 waiting lines. The size of 9 is the 32nd, so the count stays at 31
  // and that line never reaches the run.
  for (int i = 0; i < 31; ++i) d.size(4);
  EXPECT_EQ(d.props.lines.queued(), 31u);
  d.size(9);
  EXPECT_EQ(d.props.lines.queued(), 31u);
  d.h.feed(0, 4.0).feed(1, 0.0).bind(2, impulse(10));
  EXPECT_EQ(d.run(10), (std::vector<double>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0})) << "the newest line is 4 long";
}

}  // namespace
}  // namespace tavrin::kernels
