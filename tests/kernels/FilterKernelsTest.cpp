/*
 * Tests four filter steps, Svf, SvfShelf, MultiMode1p and OnePole, against closed-form answers or
 * against a second run that must behave the same. A test feeds the coefficients as one value per
 * block, binds the signal as a buffer and calls block, which updates the coefficients before it
 * runs the step. Sine tests measure the settled gain with amplitudeAt, while tests of clamping,
 * equal paths and kept state compare bits. State and coefficients stay readable on the harness, so
 * a test can preset a state or inspect it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "KernelHarness.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::Harness;
using testing::subnormal;
using Complex = std::complex<double>;

constexpr double kRate = 48000.0;
using ::tavrin::test::kInf;
using ::tavrin::test::kNaN;

// n must be at least 1, because the first sample is written without a check.
std::vector<double> impulse(std::size_t n) {
  std::vector<double> x(n, 0.0);
  x[0] = 1.0;
  return x;
}

std::vector<double> sine(double hz, std::size_t n, double rate = kRate) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(2.0 * std::numbers::pi * hz * double(i) / rate);
  return x;
}

// Amplitude of the component at hz over the last `span` samples (a whole number of periods).
double amplitudeAt(const std::vector<double>& y, double hz, std::size_t span, double rate = kRate) {
  // Correlates the tail with a cosine and a sine of the same frequency. Over whole periods a *
  // sin(phase) sums to a * span / 2 in im and to 0 in re, so the final scaling returns a. hypot
  // joins both parts, so a phase shift from the filter doesn't matter.
  double re = 0.0, im = 0.0;
  // Starting late leaves out the filter's transient. span must not exceed y.size(), since the
  // subtraction is unsigned.
  for (std::size_t i = y.size() - span; i < y.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * double(i) / rate;
    re += y[i] * std::cos(phase);
    im += y[i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / double(span);
}

// Input 2, the signal, is left for the caller to bind; unbound, the harness reads it as zeros.
Harness<Svf> svf(double fc, double q, Svf::Mode mode = Svf::Mode::lowpass) {
  Harness<Svf> h;
  h.feed(0, fc).feed(1, q);
  h.mode.mode = mode;
  return h;
}

std::vector<double> svfImpulse(double fc, double q, Svf::Mode mode = Svf::Mode::lowpass) {
  auto h = svf(fc, q, mode);
  h.bind(2, impulse(256));
  return h.block(256);
}

// Comparing bits tells +0 from -0 and lets identical NaNs match, which == would not. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void expectSameBits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << "sample " << i;
}

// The cut-off is clamped to [20, sampleRate / 2.0001] before warping, q to [0.25, 20].
struct ClampCase {
  const char* name;
  double fc, q;
  double sameAsFc, sameAsQ;
};

TEST(Svf, CoefficientInputsAreClampedBeforeWarping) {
  // Ties the ceiling literal used in the table to kRate; a different rate would need a new
  // literal.
  ASSERT_EQ(kRate / 2.0001, 23998.800059996996);
  const ClampCase cases[] = {
      {"fc 5 acts as 20", 5.0, 0.7, 20.0, 0.7},
      {"negative fc acts as 20", -300.0, 0.7, 20.0, 0.7},
      {"fc above the ceiling acts as the ceiling", 30000.0, 0.7, 23998.800059996996, 0.7},
      {"huge fc acts as the ceiling", 1e12, 0.7, 23998.800059996996, 0.7},
      {"q 0 acts as 0.25", 1000.0, 0.0, 1000.0, 0.25},
      {"negative q acts as 0.25", 1000.0, -4.0, 1000.0, 0.25},
      {"q 100 acts as 20", 1000.0, 100.0, 1000.0, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameBits(svfImpulse(c.fc, c.q), svfImpulse(c.sameAsFc, c.sameAsQ));
  }
  // Inside the range nothing is clamped.
  EXPECT_NE(bits(svfImpulse(21.0, 0.7)[5]), bits(svfImpulse(20.0, 0.7)[5]));
  EXPECT_NE(bits(svfImpulse(1000.0, 0.26)[5]), bits(svfImpulse(1000.0, 0.25)[5]));
}

// 12000 Hz at a rate of 48000 gives g = tan(pi / 4) = 1, and 1000 Hz gives about 0.0655. With q =
// 1 the damping k, the inverse of q, is exactly 1.
TEST(Svf, WarpedGainIsTheTangentOfTheCutoffAngle) {
  struct Case {
    double fc, rate;
  } cases[] = {{1000.0, 48000.0}, {12000.0, 48000.0}, {440.0, 44100.0}, {20.0, 96000.0}};
  for (const auto& c : cases) {
    Harness<Svf> h = svf(c.fc, 1.0);
    h.sampleRate = c.rate;
    h.bind(2, {0.0});
    // One sample is enough, as the call only has to make the cache compute its coefficients.
    h.block(1);
    // The warp uses 3.14159265359, so it sits within a few parts in 1e12 of tan(pi fc / sr).
    EXPECT_NEAR(h.cache.coeffs().g, std::tan(std::numbers::pi * c.fc / c.rate), 1e-11) << c.fc;
    EXPECT_EQ(h.cache.coeffs().k, 1.0);
  }
}

// Steady-state magnitude of each response against the bilinear transform of its analog prototype,
// evaluated at s = j tan(pi f / sr) / g.
TEST(Svf, MagnitudeResponsesMatchTheirAnalogPrototypes) {
  const double fc = 1000.0, q = 2.0;
  struct Case {
    Svf::Mode mode;
    Complex (*numerator)(Complex s, double k);
  } modes[] = {
      {Svf::Mode::lowpass, [](Complex, double) { return Complex(1.0); }},
      {Svf::Mode::bandpass, [](Complex s, double) { return s; }},
      {Svf::Mode::highpass, [](Complex s, double) { return s * s; }},
      {Svf::Mode::notch, [](Complex s, double) { return s * s + 1.0; }},
      {Svf::Mode::allpass, [](Complex s, double k) { return s * s - k * s + 1.0; }},
  };
  const double frequencies[] = {250.0, 1000.0, 3000.0, 6000.0};  // whole periods within 192 samples
  for (const auto& m : modes) {
    for (double f : frequencies) {
      auto h = svf(fc, q, m.mode);
      const std::size_t n = 48000;
      h.bind(2, sine(f, n));
      const auto y = h.block(n);
      const double g = h.cache.coeffs().g, k = h.cache.coeffs().k;
      // Taking g and k from the kernel makes this a check of the response shape and not of the
      // warping. At f = fc, s is j, the denominator is jk and the lowpass magnitude is 1 / k,
      // which is q = 2.
      const Complex s(0.0, std::tan(std::numbers::pi * f / kRate) / g);
      const double expected = std::abs(m.numerator(s, k) / (s * s + k * s + 1.0));
      // The notch expects almost 0 at the cut-off, where a purely relative tolerance would shrink
      // to nothing; max keeps it at 1e-6 or more.
      EXPECT_NEAR(amplitudeAt(y, f, 192 * 40), expected, 1e-6 * std::max(1.0, expected))
          << "mode " << int(m.mode) << " at " << f << " Hz";
    }
  }
}

TEST(Svf, ResonatesWithGainQAtTheCutoff) {
  for (double q : {0.5, 0.7071, 4.0}) {
    auto h = svf(1000.0, q);
    h.bind(2, sine(1000.0, 48000));
    EXPECT_NEAR(amplitudeAt(h.block(48000), 1000.0, 4800), q, 1e-4 * q) << q;
  }
}

// NaN passes through the cut-off clamp into the coefficients, so each output is NaN, yet flushing
// keeps it out of the stored state. A bit pattern of 0 also rules out -0.
TEST(Svf, NaNCutoffGivesNaNOutputWhileStatesStayFlushed) {
  auto h = svf(kNaN, 0.7);
  h.bind(2, {1.0, 0.5, -0.25, 0.125});
  const auto y = h.block(4);
  for (double v : y) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(bits(h.state.ic1eq), 0u);
  EXPECT_EQ(bits(h.state.ic2eq), 0u);
}

// A state value that would become NaN, infinite or subnormal is stored as +0.
TEST(Svf, FlushesStateThatLeavesTheNormalRange) {
  struct Case {
    const char* name;
    double ic1eq, ic2eq, x;
  } cases[] = {
      {"infinite input", 0.0, 0.0, kInf},
      {"NaN input", 0.0, 0.0, kNaN},
      {"infinite state", kInf, -kInf, 0.5},
      {"overflowing input", 0.0, 0.0, 1.7e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = svf(18000.0, 20.0);
    h.state = {c.ic1eq, c.ic2eq};
    h.bind(2, {c.x});
    h.block(1);
    EXPECT_TRUE(std::isfinite(h.state.ic1eq));
    EXPECT_TRUE(std::isfinite(h.state.ic2eq));
    EXPECT_FALSE(std::fpclassify(h.state.ic1eq) == FP_SUBNORMAL);
    EXPECT_FALSE(std::fpclassify(h.state.ic2eq) == FP_SUBNORMAL);
  }
}

TEST(Svf, DecayingStateReachesExactZeroWithoutSubnormals) {
  auto h = svf(100.0, 0.5);
  // 1e-300 is still normal; the smallest normal double is about 2.2e-308, so the decay has to
  // cross that limit.
  h.state = {1e-300, 1e-300};
  h.bind(2, {0.0});
  // The bound ends the loop if the state sticks above zero, and the checks after it then fail.
  for (int i = 0; i < 200000 && (h.state.ic1eq != 0.0 || h.state.ic2eq != 0.0); ++i) {
    h.block(1);
    ASSERT_NE(std::fpclassify(h.state.ic1eq), FP_SUBNORMAL) << i;
    ASSERT_NE(std::fpclassify(h.state.ic2eq), FP_SUBNORMAL) << i;
  }
  EXPECT_EQ(bits(h.state.ic1eq), 0u);
  EXPECT_EQ(bits(h.state.ic2eq), 0u);
}

TEST(Svf, ModeChangeKeepsTheIntegratorStates) {
  auto h = svf(500.0, 1.0);
  h.bind(2, std::vector<double>(64, 1.0));
  h.block(64);
  const auto kept = h.state;
  // With a zero state, keeping and resetting it would give the same output and the comparison
  // would prove nothing.
  ASSERT_NE(kept.ic2eq, 0.0);
  h.mode.mode = Svf::Mode::highpass;
  const auto highpass = h.block(64);

  // The reference is a new highpass given the saved state, so equal bits mean the switch itself
  // left the integrators alone.
  auto fresh = svf(500.0, 1.0, Svf::Mode::highpass);
  fresh.state = kept;
  fresh.bind(2, std::vector<double>(64, 1.0));
  expectSameBits(highpass, fresh.block(64));
}

// Names match case-sensitively, and a failed parse returns false without touching mode, so notch
// survives the rejected names.
TEST(Svf, ParsesKnownModeNamesAndKeepsTheModeOtherwise) {
  Svf::Mode mode = Svf::Mode::lowpass;
  EXPECT_TRUE(Svf::parseMode("notch", mode));
  EXPECT_EQ(mode, Svf::Mode::notch);
  EXPECT_FALSE(Svf::parseMode("Highpass", mode));
  EXPECT_FALSE(Svf::parseMode("", mode));
  EXPECT_EQ(mode, Svf::Mode::notch);
  EXPECT_TRUE(Svf::parseMode("allpass", mode));
  EXPECT_EQ(static_cast<int>(mode), 4);
}

Harness<SvfShelf> shelf(double fc, double q, double gainDb, SvfShelf::Mode mode) {
  Harness<SvfShelf> h;
  h.feed(0, fc).feed(1, q).feed(2, gainDb);
  h.mode.mode = mode;
  return h;
}

constexpr SvfShelf::Mode kShelfModes[] = {SvfShelf::Mode::lowshelf, SvfShelf::Mode::highshelf, SvfShelf::Mode::bell};

TEST(SvfShelf, ZeroGainPassesTheInputUnchanged) {
  std::vector<double> x(512);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * double(i)) + 0.25 * std::cos(2.1 * double(i));
  for (auto mode : kShelfModes) {
    auto h = shelf(2000.0, 0.9, 0.0, mode);
    h.bind(3, x);
    const auto y = h.block(x.size());
    EXPECT_EQ(h.cache.coeffs().A, 1.0);
    expectSameBits(y, x);
  }
}

// Gains the three shapes must reach: A^2 is the gain in decibels as a linear factor.
TEST(SvfShelf, ShelvesAndBellReachTheirDesignGains) {
  // 9 dB gives a2 = 10^0.45, about 2.818; A is 10^(9 / 40), about 1.679, and squares to the same
  // factor.
  const double gainDb = 9.0, a2 = std::pow(10.0, gainDb / 20.0);
  struct Case {
    const char* name;
    SvfShelf::Mode mode;
    double hz;  // 0: DC (a held input), 24000: Nyquist (an alternating input)
    double expected;
  } cases[] = {
      {"low shelf at DC", SvfShelf::Mode::lowshelf, 0.0, a2},
      {"low shelf at Nyquist", SvfShelf::Mode::lowshelf, 24000.0, 1.0},
      {"high shelf at DC", SvfShelf::Mode::highshelf, 0.0, 1.0},
      {"high shelf at Nyquist", SvfShelf::Mode::highshelf, 24000.0, a2},
      {"bell at DC", SvfShelf::Mode::bell, 0.0, 1.0},
      {"bell at the centre", SvfShelf::Mode::bell, 1500.0, a2},
      {"bell at Nyquist", SvfShelf::Mode::bell, 24000.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = shelf(1500.0, 0.7, gainDb, c.mode);
    const std::size_t n = 96000;
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2.0 * std::numbers::pi * c.hz * double(i) / kRate;
      // At 24000 Hz a sine would be sampled at its zero crossings, sin(pi i), and carry no signal,
      // so Nyquist uses +1 and -1 in turn.
      x[i] = c.hz == 0.0 ? 1.0 : c.hz == 24000.0 ? (i % 2 ? -1.0 : 1.0) : std::sin(phase);
    }
    h.bind(3, x);
    const auto y = h.block(n);
    // A settled DC or Nyquist output has constant magnitude, so the last sample suffices. The 1500
    // Hz tone has a period of 32 samples, and 9600 holds 300 of them.
    const double measured = c.hz == 0.0 || c.hz == 24000.0 ? std::abs(y.back()) : amplitudeAt(y, c.hz, 9600);
    EXPECT_NEAR(measured, c.expected, 1e-4 * c.expected);
  }
}

TEST(SvfShelf, PeakIsTheSameModeAsBell) {
  SvfShelf::Mode mode = SvfShelf::Mode::lowshelf;
  EXPECT_TRUE(SvfShelf::parseMode("peak", mode));
  EXPECT_EQ(mode, SvfShelf::Mode::bell);
  EXPECT_FALSE(SvfShelf::parseMode("notch", mode));
  EXPECT_EQ(mode, SvfShelf::Mode::bell);
}

TEST(SvfShelf, FlushesItsIntegratorStates) {
  auto h = shelf(1000.0, 0.7, 6.0, SvfShelf::Mode::bell);
  h.bind(3, {kNaN});
  const auto y = h.block(1);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(bits(h.state.ic1eq), 0u);
  EXPECT_EQ(bits(h.state.ic2eq), 0u);
}

Harness<MultiMode1p> onePoleMm(MultiMode1p::Mode mode) {
  Harness<MultiMode1p> h;
  h.mode.mode = mode;
  return h;
}

// With g = tan(pi f / sr) the trapezoidal one-pole is the bilinear image of 1 / (1 + s/wc).
TEST(MultiMode1p, ResponsesMatchTheBilinearOnePole) {
  // The caller does the warping here, since the kernel takes g and not a frequency. At the cut-off
  // s / wc = j and the gain is 1 / |1 + j| = sqrt(0.5). At 6000 Hz the ratio is about 6.32, so the
  // gain falls to about 0.156.
  const double fc = 1000.0, g = std::tan(std::numbers::pi * fc / kRate);
  struct Case {
    MultiMode1p::Mode mode;
    double hz;
    double expected;
  } cases[] = {
      {MultiMode1p::Mode::lowpass, 1000.0, std::sqrt(0.5)},
      {MultiMode1p::Mode::highpass, 1000.0, std::sqrt(0.5)},
      {MultiMode1p::Mode::allpass, 1000.0, 1.0},
      {MultiMode1p::Mode::allpass, 6000.0, 1.0},
      {MultiMode1p::Mode::lowpass, 6000.0, 1.0 / std::abs(Complex(1.0, std::tan(std::numbers::pi * 6000 / kRate) / g))},
  };
  for (const auto& c : cases) {
    auto h = onePoleMm(c.mode);
    h.feed(0, g).bind(1, sine(c.hz, 48000));
    EXPECT_NEAR(amplitudeAt(h.block(48000), c.hz, 4800), c.expected, 1e-6) << int(c.mode) << " " << c.hz;
  }
  auto dc = onePoleMm(MultiMode1p::Mode::lowpass);
  dc.feed(0, g).bind(1, std::vector<double>(20000, 1.0));
  EXPECT_NEAR(dc.block(20000).back(), 1.0, 1e-12);
  auto blocked = onePoleMm(MultiMode1p::Mode::highpass);
  blocked.feed(0, g).bind(1, std::vector<double>(20000, 1.0));
  EXPECT_NEAR(blocked.block(20000).back(), 0.0, 1e-12);
}

TEST(MultiMode1p, GainBelowZeroHoldsTheStateAndAboveTheCeilingActsAsTheCeiling) {
  for (auto mode : {MultiMode1p::Mode::lowpass, MultiMode1p::Mode::highpass}) {
    auto h = onePoleMm(mode);
    h.state.z = 0.3;
    // -2 is clamped to 0, so G = 0 and z doesn't move. The lowpass then returns 0.3 for each
    // sample and the highpass x - 0.3, which is 0.7, -1.3 and 0.2.
    h.feed(0, -2.0).bind(1, {1.0, -1.0, 0.5});
    const auto y = h.block(3);
    EXPECT_EQ(h.cache.coeffs().G, 0.0);
    EXPECT_EQ(h.state.z, 0.3);
    for (int i = 0; i < 3; ++i) {
      const double x = h.child[1][i];
      EXPECT_EQ(y[i], mode == MultiMode1p::Mode::lowpass ? 0.3 : x - 0.3);
    }
  }
  const std::vector<double> x = {1.0, -0.5, 0.25, 0.0, 0.75};
  auto high = onePoleMm(MultiMode1p::Mode::lowpass);
  high.feed(0, 5.0).bind(1, x);
  auto ceiling = onePoleMm(MultiMode1p::Mode::lowpass);
  ceiling.feed(0, 0.9999).bind(1, x);
  expectSameBits(high.block(5), ceiling.block(5));
}

TEST(MultiMode1p, PerSampleGainEqualsTheBlockConstant) {
  const std::vector<double> x = {1.0, -0.5, 0.25, 0.0, 0.75, 3.0, -2.0};
  for (auto mode : {MultiMode1p::Mode::lowpass, MultiMode1p::Mode::highpass, MultiMode1p::Mode::allpass}) {
    for (double g : {-1.0, 0.0, 0.1, 0.5, 0.9999, 2.0}) {
      auto constant = onePoleMm(mode);
      constant.feed(0, g).bind(1, x);
      auto perSample = onePoleMm(mode);
      // Binding input 0 clears its bit in the program mask, which makes the step read the gain per
      // sample; the check on constant confirms that this path was chosen.
      perSample.bind(0, std::vector<double>(x.size(), g)).bind(1, x);
      expectSameBits(constant.block(x.size()), perSample.block(x.size()));
      EXPECT_FALSE(perSample.cache.coeffs().constant);
    }
  }
}

TEST(MultiMode1p, NaNGainGivesNaNOutputAndAFlushedState) {
  auto h = onePoleMm(MultiMode1p::Mode::lowpass);
  // Starting from 0.5 shows that the zero afterwards comes from flushing and not from the initial
  // state.
  h.state.z = 0.5;
  h.feed(0, kNaN).bind(1, {1.0});
  EXPECT_TRUE(std::isnan(h.block(1)[0]));
  EXPECT_EQ(bits(h.state.z), 0u);
}

TEST(MultiMode1p, ParsesOnlyItsThreeModes) {
  MultiMode1p::Mode mode = MultiMode1p::Mode::lowpass;
  EXPECT_TRUE(MultiMode1p::parseMode("allpass", mode));
  EXPECT_EQ(static_cast<int>(mode), 4);
  EXPECT_FALSE(MultiMode1p::parseMode("bandpass", mode));
  EXPECT_EQ(static_cast<int>(mode), 4);
  EXPECT_TRUE(MultiMode1p::parseMode("highpass", mode));
  EXPECT_EQ(static_cast<int>(mode), 2);
}

TEST(OnePole, ImpulseResponseIsPowersOfThePole) {
  for (double p : {0.0, 0.5, -0.9, 0.999}) {
    Harness<OnePole> h;
    h.feed(0, p).bind(1, impulse(64));
    const auto y = h.block(64);
    // Builds p^i by repeated multiplication, which rounds like the recurrence y = x + p y, so
    // exact equality can be asked for. p = 0.5 gives 1, 0.5, 0.25.
    double expected = 1.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(y[i], expected) << "p " << p << " sample " << i;
      expected *= p;
      if (std::fpclassify(expected) == FP_SUBNORMAL) expected = 0.0;
    }
  }
}

TEST(OnePole, PoleOfOneIntegratesAndAnOverflowBecomesZero) {
  Harness<OnePole> h;
  h.feed(0, 1.0).bind(1, {1.0, 2.0, 3.0, 4.0});
  const auto y = h.block(4);
  EXPECT_EQ(y, (std::vector<double>{1.0, 3.0, 6.0, 10.0}));

  Harness<OnePole> big;
  big.state.y = 1.7e308;
  // 1.7e308 + 1e308 exceeds the largest double, about 1.8e308, and becomes infinite. Flushing
  // turns it into +0 before it is output, so the next sample starts from 0 and gives 1.
  big.feed(0, 1.0).bind(1, {1e308, 1.0});
  const auto z = big.block(2);
  EXPECT_EQ(bits(z[0]), 0u);
  EXPECT_EQ(z[1], 1.0);
}

TEST(OnePole, PerSamplePoleEqualsTheBlockConstantAndIsNotClamped) {
  const std::vector<double> x = {1.0, 0.0, -0.5, 2.0, 0.0, 0.0};
  for (double p : {0.25, 1.5, -1.5}) {
    Harness<OnePole> constant;
    constant.feed(0, p).bind(1, x);
    Harness<OnePole> perSample;
    perSample.bind(0, std::vector<double>(x.size(), p)).bind(1, x);
    const auto a = constant.block(x.size());
    expectSameBits(a, perSample.block(x.size()));
    EXPECT_EQ(a[1], p);  // 1 * p + 0: no clamp on the pole
  }
}

}  // namespace
}  // namespace tavrin::kernels
