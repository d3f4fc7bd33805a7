// Wavetable derivation: refusals, the pyramid's layout and what each level holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/derive/WavetablePyramid.h"
#include "Bits.h"

namespace tavrin::derive {
namespace {

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;
constexpr double kTwoPi = 6.283185307179586;

// Builds equal frames of one period each. The phase comes from i % length, so every frame starts
// again at phase 0.
Channel periods(std::size_t frames, std::size_t length, double dc, double cosine, double sine) {
  Channel c(frames * length);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double phase = kTwoPi * double(i % length) / double(length);
    c[i] = static_cast<float>(dc + cosine * std::cos(phase) + sine * std::sin(phase));
  }
  return c;
}

// A frame's eleven levels hold 2048, 1024 and so on down to 2 samples, 4094 in all, laid end to
// end. Level j starts at 4096 - (4096 >> j): 0 for level 0, 2048 for level 1, 3072 for level 2 and
// 4092 for level 10.
const float* level(const Channel& pyramid, std::size_t frame, std::size_t j) {
  return pyramid.data() + frame * 4094 + (4096 - (4096 >> j));
}

TEST(DeriveResource, Refusals) {
  struct Case {
    const char* name;
    std::string derivation;
    std::vector<double> parameters;
    std::vector<Channel> channels;
    std::string text;
  };
  const Channel c16(16, 0.5f);
  const std::string frameCount =
      "wavetable's frame count must be a whole number from 1 to 4096 and at most the buffer's length";
  // Names match with case. The 4097 frames come with 8192 samples, so only the upper limit can
  // refuse them, and 17 frames of 16 samples fail only on the buffer's length.
  const Case cases[] = {
      {"capital", "Wavetable", {1}, {c16}, "no derivation is named Wavetable"},
      {"empty name", "", {1}, {c16}, "no derivation is named "},
      {"two parameters", "wavetable", {1, 2}, {c16}, "wavetable takes one parameter, its frame count"},
      {"no parameter", "wavetable", {}, {c16}, "wavetable takes one parameter, its frame count"},
      {"two channels", "wavetable", {1}, {c16, c16}, "wavetable takes one channel"},
      {"no channel", "wavetable", {1}, {}, "wavetable takes one channel"},
      {"zero frames", "wavetable", {0}, {c16}, frameCount},
      {"4097 frames", "wavetable", {4097}, {Channel(8192)}, frameCount},
      {"fraction", "wavetable", {2.5}, {c16}, frameCount},
      {"NaN", "wavetable", {kNaN}, {c16}, frameCount},
      {"infinity", "wavetable", {kInf}, {c16}, frameCount},
      {"more frames than samples", "wavetable", {17}, {c16}, frameCount},
  };
  for (const Case& c : cases) {
    const DeriveResult r = deriveResource(c.derivation, c.parameters, c.channels);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_TRUE(r.channels.empty()) << c.name;
  }
}

// Calls the check alone, so no pyramid is built for these sizes. The limit of 142606336 equals
// 4096 * 2048 * 17, the taps of the largest frame count at 2048 samples, and reaching it exactly
// is still allowed.
TEST(DeriveResource, OneFrameOfAHugeChannelIsRefusedBeforeAnyWork) {
  const std::string tooLong =
      "wavetable's frames are too long to resample: they would take more than 142606336 filter taps";
  const std::vector<Channel> huge{Channel(33554432)};
  EXPECT_EQ(WavetablePyramid::check({1}, huge), tooLong);
  // Frames longer than 2048 samples cost about 32 taps per source sample, whatever their count.
  EXPECT_EQ(WavetablePyramid::check({4096}, huge), tooLong);
  // At about 32 taps a sample, 5,000,000 samples need some 160,000,000 taps and are refused, while
  // 4,000,000 need some 128,000,000 and pass.
  EXPECT_EQ(WavetablePyramid::check({1}, {Channel(5000000)}), tooLong);
  EXPECT_EQ(WavetablePyramid::check({1}, {Channel(4000000)}), "");
  EXPECT_EQ(WavetablePyramid::check({4096}, {Channel(4096 * 2048)}), "") << "the largest frame count at 2048 samples";
  EXPECT_EQ(WavetablePyramid::check({1}, {Channel(8192)}), "");
}

// The work is told in steps of less than the cost meter's look (65,536 units) even in a frame holding every tap
// the check lets through; the first true answer ends the derivation there, and nothing is kept.
TEST(DeriveResource, TheChargeIsToldEveryStepAndEndsTheDerivation) {
  struct Case {
    const char* name;
    double frames;
    std::size_t length;
  };
  const Case cases[] = {{"frames of 2048 samples", 64, 64 * 2048}, {"one frame of the most taps", 1, 4000000}};
  for (const Case& c : cases) {
    // The length in a case is that of the whole buffer, so it is divided by the frame count to get
    // one period: 64 * 2048 samples in 64 frames are 2048 each.
    const std::vector<Channel> channels{periods(std::size_t(c.frames), c.length / std::size_t(c.frames), 0, 1, 0)};
    // The work of both cases must exceed this many units, or the derivation would finish before
    // the charge answers true.
    constexpr std::uint64_t kStopAfter = 3000000;
    std::uint64_t charged = 0, largest = 0, calls = 0, callsPastTheStop = 0;
    const DeriveResult stopped = deriveResource("wavetable", {c.frames}, channels, [&](std::uint64_t units) {
      // Tested before the units are added, so it counts calls made after a true answer and not the
      // call that gave it.
      if (charged >= kStopAfter) ++callsPastTheStop;
      charged += units;
      largest = std::max(largest, units);
      ++calls;
      return charged >= kStopAfter;
    });
    EXPECT_FALSE(stopped.ok) << c.name;
    EXPECT_EQ(stopped.text, "the derivation stopped at the time limit") << c.name;
    EXPECT_TRUE(stopped.channels.empty()) << c.name;
    EXPECT_EQ(callsPastTheStop, 0u) << c.name;
    EXPECT_LT(largest, std::uint64_t{1} << 16) << c.name;
    // 3000000 >> 16 is 45. Steps below 65,536 units need at least 46 calls to reach the stop.
    EXPECT_GT(calls, kStopAfter >> 16) << c.name;
  }
  // A charge that never ends it changes nothing, and is told about a unit a tap.
  const std::vector<Channel> channels{periods(8, 2048, 0.1, 1, 0.5)};
  std::uint64_t charged = 0;
  const DeriveResult told = deriveResource("wavetable", {8}, channels, [&](std::uint64_t units) {
    charged += units;
    return false;
  });
  const DeriveResult plain = deriveResource("wavetable", {8}, channels);
  ASSERT_TRUE(told.ok);
  EXPECT_EQ(told.channels, plain.channels);
  // At 17 taps a sample the eight frames cost 278,528 taps. The charge may also count other work,
  // so it is bounded below by that number and above by three times it.
  EXPECT_GE(charged, 8u * 2048u * 17u);
  EXPECT_LT(charged, 8u * 2048u * 17u * 3u);
}

TEST(DeriveResource, ResultHoldsFrameCountTimes4094Samples) {
  struct Case {
    double frames;
    std::size_t length;
  };
  // The result's size depends on the frame count alone. The buffer need not divide evenly, as with
  // 1000 samples in 3 frames, and a frame may be a single sample, as with 5 in 5.
  for (const Case& c : {Case{1, 100}, Case{1, 8192}, Case{3, 1000}, Case{5, 5}}) {
    const DeriveResult r = deriveResource("wavetable", {c.frames}, {Channel(c.length, 0.25f)});
    ASSERT_TRUE(r.ok) << c.length;
    EXPECT_EQ(r.text, "Ok");
    ASSERT_EQ(r.channels.size(), 1u);
    EXPECT_EQ(r.channels[0].size(), static_cast<std::size_t>(c.frames) * 4094u) << c.length;
  }
}

// Each level is the same period at half the samples of the one before, so sample n of a level lies
// at phase n / size. At level 10 the two samples fall on the sine's zeros.
TEST(WavetablePyramid, SineKeepsOneCycleAtEveryLevel) {
  const std::size_t frames = 3;
  const Channel pyramid = WavetablePyramid::build(periods(frames, 2048, 0, 0, 1), frames);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < 11; ++j) {
      const std::size_t size = 2048 >> j;
      const float* l = level(pyramid, f, j);
      for (std::size_t n = 0; n < size; ++n) {
        ASSERT_NEAR(l[n], std::sin(kTwoPi * double(n) / double(size)), 2e-5) << f << " level " << j << " at " << n;
      }
    }
  }
}

TEST(WavetablePyramid, TopLevelIsTheMeanPlusAndMinusTheFundamentalsCosine) {
  const Channel pyramid = WavetablePyramid::build(periods(1, 2048, 0.25, 1.0, 0.5), 1);
  // The two samples lie at phases 0 and one half, where the cosine is 1 and -1 and the sine is 0:
  // 0.25 + 1 = 1.25 and 0.25 - 1 = -0.75.
  const float* top = level(pyramid, 0, 10);
  EXPECT_NEAR(top[0], 1.25, 1e-5);
  EXPECT_NEAR(top[1], -0.75, 1e-5);
}

TEST(WavetablePyramid, LevelsDropHarmonicsAboveTheirBand) {
  // Harmonic 300 survives down to level 1 (bins up to 512) and is gone from level 2 (bins up to 256).
  Channel c(2048);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(std::sin(kTwoPi * 300.0 * double(i) / 2048.0));
  const Channel pyramid = WavetablePyramid::build(c, 1);
  double energy1 = 0, energy2 = 0;
  for (std::size_t n = 0; n < 1024; ++n) energy1 += double(level(pyramid, 0, 1)[n]) * level(pyramid, 0, 1)[n];
  for (std::size_t n = 0; n < 512; ++n) energy2 += double(level(pyramid, 0, 2)[n]) * level(pyramid, 0, 2)[n];
  // A unit sine has a mean square of 0.5, so level 1 keeps the harmonic whole. Merely taking every
  // fourth sample for level 2 would fold harmonic 300 to 512 - 300 = 212 with the same energy,
  // which the next bound rules out.
  EXPECT_NEAR(energy1 / 1024, 0.5, 1e-3);
  EXPECT_LT(energy2 / 512, 1e-8);
}

TEST(WavetablePyramid, ShortAndLongFramesResampleOnePeriod) {
  // One length is below the 2048 samples of level 0 and one above it, so the period is stretched
  // in one case and shrunk in the other. Level 4 has 2048 >> 4 = 128 samples.
  for (std::size_t length : {100u, 8192u}) {
    const Channel pyramid = WavetablePyramid::build(periods(1, length, 0, 1.0, 0), 1);
    const float* l = level(pyramid, 0, 4);
    for (std::size_t n = 0; n < 128; ++n) {
      ASSERT_NEAR(l[n], std::cos(kTwoPi * double(n) / 128.0), 5e-3) << length << " at " << n;
    }
  }
}

}  // namespace
}  // namespace tavrin::derive
