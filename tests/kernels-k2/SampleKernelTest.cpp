// The sample player: its properties and its voices in trigger, gate and loop modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../kernels/KernelHarness.h"
#include "ResourceTestSupport.h"
#include "kernels/Sample.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::Harness;
using testing::ramp;
using testing::resourceOf;
using elem::js::Value;

using ::tavrin::test::kNaN;

// Pairs a set of properties with a kernel harness and the text of the last property error. The
// harness keeps its voice state between calls of play, so a test can stop, look at the voices and
// go on from there.
struct Player {
  Sample::Props props;
  Harness<Sample> h;
  std::string error;

  explicit Player(std::shared_ptr<elem::SharedResource> resource) {
    prepareProps<Sample>(props, 48000.0, 128);
    // With a null resource nothing is held, which is how the property tests and the "no resource"
    // case run.
    if (resource) props.files.hold(0, "s", std::move(resource), 0.0);
  }
  // As the node offers its properties: "mode" included.
  bool set(const std::string& key, const Value& value) {
    // An engaged result means the kernel knows the key, and its text is the error, empty when
    // there is nothing to report. An unknown key gives no result and leaves the earlier error in
    // place.
    const auto result = setKernelProperty<Sample>(props, key, value, 48000.0);
    if (result) error = *result;
    return result.has_value();
  }
  std::vector<double> play(std::vector<double> trigger, double rate = 1.0) {
    const std::size_t n = trigger.size();
    h.bind(0, std::move(trigger)).bind(1, std::vector<double>(n, rate));
    // The snapshot is taken anew for each block, so properties set between two calls take effect
    // in the next one.
    h.mode = props.snapshot();
    return h.block(n);
  }
};

// Holds the trigger high at samples 1 and 2 and low from sample 3, so n must be at least 3.
std::vector<double> gateThenOff(std::size_t n) {
  std::vector<double> t(n, 0.0);
  t[1] = t[2] = 1.0;
  return t;
}

// At 48 kHz ten milliseconds are 480 samples, and the expected step is 1 - exp(-1/480), about
// 0.0020812, compared as an exact float.
TEST(Sample, FadeIsATenMillisecondConstant) {
  EXPECT_EQ(Sample::fadeStep(48000.0), 0.002081164624541998f);
  EXPECT_EQ(Sample::fadeStep(44100.0), 0.002265004673972726f);
}

TEST(Sample, OffsetProperties) {
  struct Case {
    const char* key;
    Value value;
    std::string error;
    std::uint64_t count;
  };
  // Accepted values are cut towards zero, so -0.5 becomes 0 and 12.7 becomes 12, while 3e9 is held
  // at 2^31 - 1. NaN counts as 0 without an error, but -1 and below are refused.
  const Case cases[] = {
      {"startOffset", Value(-0.5), "", 0},
      {"startOffset", Value(12.7), "", 12},
      {"startOffset", Value(3e9), "", 2147483647},
      {"startOffset", Value(kNaN), "", 0},
      {"startOffset", Value(-1.0), "startOffset must be a number of at least zero", 5},
      {"stopOffset", Value("7"), "stopOffset must be a number of at least zero", 5},
      {"stopOffset", Value(-3e9), "stopOffset must be a number of at least zero", 5},
  };
  for (const Case& c : cases) {
    Player p(nullptr);
    // Both offsets start at 5, a count no accepted case yields, so a refused value shows by
    // leaving 5 behind.
    p.props.startOffset = 5;
    p.props.stopOffset = 5;
    ASSERT_TRUE(p.set(c.key, c.value));
    EXPECT_EQ(p.error, c.error) << c.key;
    EXPECT_EQ((std::string(c.key) == "startOffset" ? p.props.startOffset : p.props.stopOffset).load(), c.count)
        << c.key;
  }
}

TEST(Sample, ModeNames) {
  Player p(nullptr);
  p.set("mode", Value("loop"));
  EXPECT_EQ(p.props.snapshot().values.mode, Sample::Mode::loop);
  p.set("mode", Value("Loop"));
  EXPECT_EQ(p.error, "");
  p.set("mode", Value("gate"));
  p.set("mode", Value("Loop"));
  EXPECT_EQ(p.props.snapshot().values.mode, Sample::Mode::gate) << "an unknown name keeps the mode";
  p.set("mode", Value(1.0));
  EXPECT_EQ(p.error, "mode must be a string");
  // The path is not a property of the kernel itself, so the key is reported as unknown.
  EXPECT_FALSE(p.set("path", Value("x")));
}

TEST(Sample, TriggerModePlaysToTheEndThroughAFall) {
  Player p(resourceOf(std::vector<float>(1000, 1.0f)));
  const auto y = p.play(gateThenOff(1100));
  EXPECT_EQ(y[1], 0.0) << "a voice starts from gain 0";
  // The voice starts at sample 1, so sample i reads position i - 1 and sample 1000 reads the last
  // one, 999. The gain is still climbing there, hence the strict rise. Sample 1001, at position
  // 1000, is left unchecked.
  for (std::size_t i = 2; i < 1001; ++i) ASSERT_GT(y[i], y[i - 1]) << i;
  for (std::size_t i = 1002; i < 1100; ++i) ASSERT_EQ(y[i], 0.0) << i;
  EXPECT_EQ(p.h.state.voices[1].target, 1.0f) << "the fall did nothing";
}

TEST(Sample, GateModeFadesOutAfterTheFall) {
  Player p(resourceOf(std::vector<float>(1000, 1.0f)));
  p.set("mode", Value("gate"));
  const auto y = p.play(gateThenOff(900));
  // A sample is output with the gain reached before it, so the fall at sample 3 still puts out the
  // step made at sample 2, and the output first drops at sample 4.
  EXPECT_GT(y[3], y[2]);
  for (std::size_t i = 4; i < 900; ++i) ASSERT_LT(y[i], y[i - 1]) << i;
  EXPECT_EQ(p.h.state.voices[1].target, 0.0f);
}

// The count of rises picks the voice by its parity: the first rise takes voice 1, the second voice
// 0 and the third voice 1 again.
TEST(Sample, RisesAlternateVoices) {
  Player p(resourceOf(std::vector<float>(1000, 1.0f)));
  p.play({0, 1, 0, 1});
  EXPECT_EQ(p.h.state.triggers, 2u);
  EXPECT_EQ(p.h.state.voices[1].target, 0.0f) << "the first voice fades out";
  EXPECT_GT(p.h.state.voices[1].gain, 0.0f);
  EXPECT_EQ(p.h.state.voices[0].target, 1.0f);
  // The last block ended on 1, so the leading 0 is needed to make a new rise. The position of 1
  // afterwards shows a restart at 0 followed by one step.
  p.play({0, 1});
  EXPECT_EQ(p.h.state.voices[1].target, 1.0f) << "a third rise reuses the first voice";
  EXPECT_EQ(p.h.state.voices[1].position, 1.0);
}

// Offsets of 100 at both ends of 1000 samples leave positions 100 to 899, a cycle of 800. In the
// ramp each sample equals its index, so the output tells the position.
TEST(Sample, LoopCyclesBetweenTheOffsets) {
  Player p(resourceOf(ramp(1000)));
  p.set("mode", Value("loop"));
  p.set("startOffset", Value(100.0));
  p.set("stopOffset", Value(100.0));
  std::vector<double> trigger(30000, 1.0);
  trigger[0] = 0.0;
  const auto y = p.play(trigger);
  // Sample 1 starts at 100; by now the gain has settled within 2^-15 of 1.
  for (std::size_t i = 28000; i < 30000; ++i) {
    // At sample 28000 this is 100 + 27999 % 800 = 899, and at 28001 it wraps to 100. A gain error
    // of 2^-15 moves 899 by under 0.03, so rounding still finds the index.
    const auto expected = 100 + static_cast<long>((i - 1) % 800);
    ASSERT_EQ(std::lround(y[i]), expected) << i;
  }
}

TEST(Sample, ReverseStopsBelowZeroAlsoInLoopMode) {
  Player p(resourceOf(std::vector<float>(100, 1.0f)));
  p.set("mode", Value("loop"));
  p.set("startOffset", Value(10.0));
  std::vector<double> trigger(40, 1.0);
  trigger[0] = 0.0;
  const auto y = p.play(trigger, -1.0);
  // Sample 1 reads position 10 at gain 0, sample 11 reads position 0, and sample 12 would read -1,
  // where the voice ends instead of wrapping to the end of the loop.
  for (std::size_t i = 2; i <= 11; ++i) EXPECT_GT(y[i], 0.0) << i;
  for (std::size_t i = 12; i < 40; ++i) EXPECT_EQ(y[i], 0.0) << i;
}

TEST(Sample, SilentCases) {
  struct Case {
    const char* name;
    std::shared_ptr<elem::SharedResource> resource;
    double stopOffset;
  };
  const Case cases[] = {
      {"no resource", nullptr, 0},
      {"stop offset past the end", resourceOf(std::vector<float>(10, 1.0f)), 11},
      {"no channel", std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{}), 0},
  };
  for (const Case& c : cases) {
    Player p(c.resource);
    p.set("stopOffset", Value(c.stopOffset));
    EXPECT_EQ(p.play({0, 1, 1, 1, 1}), std::vector<double>(5, 0.0)) << c.name;
  }
}

TEST(Sample, NewResourceSilencesAtOnceAndResetFadesOut) {
  Player p(resourceOf(std::vector<float>(1000, 1.0f)));
  p.play({0, 1, 1, 1});
  EXPECT_GT(p.h.state.voices[1].gain, 0.0f);
  Sample::reset(p.props);
  // The trigger was already high, so this 1 is no rise and starts no voice; only the fade begun by
  // the reset shows.
  p.play({1});
  EXPECT_EQ(p.h.state.voices[1].target, 0.0f);
  p.props.files.hold(0, "t", resourceOf(std::vector<float>(1000, 1.0f)), 0.0);
  EXPECT_EQ(p.play({1}), std::vector<double>{0.0});
  EXPECT_EQ(p.h.state.voices[1].gain, 0.0f);
  EXPECT_EQ(p.h.state.voices[1].position, 0.0);
  EXPECT_EQ(p.h.state.triggers, 1u) << "the count of rises stays";
}

TEST(Sample, LastSampleInterpolatesTowardsTheFirst) {
  Player p(resourceOf({8.0f, 0.0f}));
  std::vector<double> trigger(30000, 1.0);
  trigger[0] = 0.0;
  // A rate of 0 keeps the voice at its start position while the gain rises.
  p.play(trigger, 0.0);  // let the gain settle on sample 0
  // Position 1.5 lies half way between sample 1, which is 0, and sample 0, which is 8, giving 4.
  // Without the wrap to the first sample the result would be 0.
  p.h.state.voices[1].position = 1.5;
  const auto y = p.play({1}, 0.0);
  EXPECT_NEAR(y[0], 4.0, 1e-3);
}

}  // namespace
}  // namespace tavrin::kernels
