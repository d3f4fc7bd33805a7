// Region programs and nodes must agree bit for bit, so the kernels keep the operation order that
// the formulas are written in. These references transcribe the formulas one operation at a time;
// a reassociated or fused step in a kernel shows up as a differing bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "KernelHarness.h"
#include "tavrin/math.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::Harness;

// A seeded generator keeps runs repeatable. The unsigned product wraps, the upper 24 bits become a
// fraction in [0, 1), and the result lies in [-1.5, 1.5).
std::vector<double> noise(std::size_t n, std::uint32_t seed) {
  std::vector<double> x(n);
  for (double& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = (double(seed >> 8) / double(1u << 24) - 0.5) * 3.0;
  }
  return x;
}

// A NaN fails the comparison and passes through, and a value equal to the bound is returned as it
// came; clampHigh behaves the same way.
double clampLow(double lo, double v) { return v < lo ? lo : v; }
double clampHigh(double hi, double v) { return v > hi ? hi : v; }
// Negative zero is kept, which matters when results are compared by bits.
double flushRef(double v) { return std::isnan(v) || std::isinf(v) || std::fpclassify(v) == FP_SUBNORMAL ? 0.0 : v; }

// Reference filter in three stages: the constructor sets g and k, the caller may adjust them, and
// finish() derives a1 to a3. Calling step() before finish() would read uninitialised coefficients.
struct SvfRef {
  double g, k, a1, a2, a3, A = 1.0;
  double ic1 = 0.0, ic2 = 0.0;

  SvfRef(double fc, double q, double sr) {
    // The upper bound stays just under half the sample rate, 23998.8 at 48000, which keeps the
    // tangent's argument below its pole at pi/2.
    const double fcc = clampHigh(sr / 2.0001, clampLow(20.0, fc));
    g = tavrin_tan((fcc * 3.14159265359) / sr);
    // Clamping q to 0.25..20 keeps k within 0.05..4 and rules out a division by zero.
    k = 1.0 / clampHigh(20.0, clampLow(0.25, q));
  }
  void finish() {
    a1 = 1.0 / ((g + k) * g + 1.0);
    a2 = g * a1;
    a3 = g * a2;
  }
  // Both outputs are formed from the old states before either state is overwritten. The brackets
  // in v2 fix which addition happens first.
  void step(double v0, double& v1, double& v2) {
    const double v3 = v0 - ic2;
    v1 = a2 * v3 + a1 * ic1;
    v2 = a3 * v3 + (a2 * ic1 + ic2);
    ic1 = flushRef(2.0 * v1 - ic1);
    ic2 = flushRef(2.0 * v2 - ic2);
  }
};

TEST(OperationOrder, SvfStepsAsWritten) {
  const auto x = noise(512, 7);
  for (int mode = 0; mode <= 4; ++mode) {
    SvfRef ref(1234.5, 3.3, 44100.0);
    ref.finish();
    Harness<Svf> h;
    h.sampleRate = 44100.0;
    h.mode.mode = static_cast<Svf::Mode>(mode);
    h.feed(0, 1234.5).feed(1, 3.3).bind(2, x);
    const auto y = h.block(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      double v1, v2;
      const double v0 = x[i];
      ref.step(v0, v1, v2);
      const double k = ref.k;
      // From mode 0 up: low-pass, band-pass, high-pass, notch and all-pass, all mixed from the
      // same v0, v1 and v2.
      const double expected = mode == 0   ? v2
                              : mode == 1 ? v1
                              : mode == 2 ? (v0 - k * v1) - v2
                              : mode == 3 ? v0 - k * v1
                                          : v0 - (k + k) * v1;
      ASSERT_EQ(bits(y[i]), bits(expected)) << "mode " << mode << " sample " << i;
    }
  }
}

TEST(OperationOrder, SvfShelfStepsAsWritten) {
  const auto x = noise(512, 11);
  for (int mode = 0; mode <= 2; ++mode) {
    SvfRef ref(3210.0, 0.8, 48000.0);
    // The gain is split so that A * A is the full linear gain: -7.5 dB gives A of about 0.649 and
    // A * A of about 0.422.
    const double A = tavrin_pow(10.0, -7.5 / 40.0);
    // These adjustments must come before finish(), which bakes g and k into the coefficients.
    if (mode == 0) ref.g = ref.g / A;
    if (mode == 1) ref.g = ref.g * A;
    if (mode == 2) ref.k = ref.k / A;
    ref.finish();
    Harness<SvfShelf> h;
    h.mode.mode = static_cast<SvfShelf::Mode>(mode);
    h.feed(0, 3210.0).feed(1, 0.8).feed(2, -7.5).bind(3, x);
    const auto y = h.block(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      double v1, v2;
      const double v0 = x[i];
      ref.step(v0, v1, v2);
      const double k = ref.k;
      // At a constant input v1 settles at 0 and v2 at v0, so mode 0 gives A * A * v0 there and
      // mode 1 gives v0 unchanged. Mode 2 acts through v1 alone.
      const double expected = mode == 0   ? ((A * A - 1.0) * v2) + (v0 + v1 * ((A - 1.0) * k))
                              : mode == 1 ? ((1.0 - A * A) * v2) + (A * A * v0 + v1 * (((1.0 - A) * k) * A))
                                          : v0 + v1 * ((A * A - 1.0) * k);
      ASSERT_EQ(bits(y[i]), bits(expected)) << "mode " << mode << " sample " << i;
    }
  }
}

TEST(OperationOrder, MultiMode1pStepsAsWritten) {
  const auto x = noise(256, 3);
  const auto g = noise(256, 5);
  for (int mode : {0, 2, 4}) {
    Harness<MultiMode1p> h;
    h.mode.mode = static_cast<MultiMode1p::Mode>(mode);
    h.bind(0, g).bind(1, x);
    const auto y = h.block(x.size());
    double z = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The noise gains run from -1.5 to 1.5, so both clamps are exercised and G stays between 0
      // and just under 0.5.
      const double gc = clampHigh(0.9999, clampLow(0.0, g[i]));
      const double G = gc / (gc + 1.0);
      const double v = (x[i] - z) * G;
      const double lp = z + v;
      // The state moves on before the output is formed, so the output must use lp and not z.
      z = flushRef(v + lp);
      const double expected = mode == 0 ? lp : mode == 2 ? x[i] - lp : (lp + lp) - x[i];
      ASSERT_EQ(bits(y[i]), bits(expected)) << "mode " << mode << " sample " << i;
    }
  }
}

TEST(OperationOrder, CompressorStepsAsWritten) {
  const auto sc = noise(512, 19);
  const double attack = 0.7, release = 0.995, lower = -14.0, upper = -2.0, width = 12.0, half = 0.3,
               slope = 0.6, threshold = -8.0, zero = 0.01;
  Harness<SoftKneeCompressor> h;
  h.feed(0, attack).feed(1, release).feed(3, lower).feed(4, upper).feed(5, width).feed(6, half);
  h.feed(7, slope).feed(8, threshold).feed(9, zero).bind(2, sc);
  const auto y = h.block(sc.size());
  double detector = 0.0;
  for (std::size_t i = 0; i < sc.size(); ++i) {
    const double x = std::fabs(sc[i]);
    const double c = detector < x ? attack : release;
    // The coefficient is the share of the old distance that remains: from 0 towards 1 with attack
    // 0.7 the detector moves to 0.3.
    detector = flushRef((detector - x) * c + x);
    const double w = zero < detector ? 1.0 : 0.0;
    const double v = 20.0 * tavrin_log10(detector);
    // A detector of 0 makes v minus infinity. The floor at -120 is applied before multiplying by
    // w, since infinity times 0 would be NaN.
    const double L = (1.0 - w) * -120.0 + (v > -120.0 ? v : -120.0) * w;
    const double hk = lower <= L && L <= upper ? 1.0 : 0.0;
    const double k = width != 0.0 ? (L - lower) / width : 0.0;
    // Inside the knee the reduction grows quadratically. At L = -2, k is 1 and the knee gives 0.3
    // * -12 = -3.6, the same as the straight line's (-8 + 2) * 0.6.
    const double G = (1.0 - hk) * ((threshold - L) * slope) + hk * (half * ((lower - L) * k));
    // The input named zero is both the detector's gate and the ceiling on G, so quiet input gets
    // 0.01 dB and not exactly unity.
    const double expected = tavrin_pow(10.0, (G < zero ? G : zero) * 0.05);
    ASSERT_EQ(bits(y[i]), bits(expected)) << "sample " << i;
  }
}

TEST(OperationOrder, AdsrStepsAsWritten) {
  // Gate pattern: on for a while, off, on again, with an off value that scales the target.
  std::vector<double> gate(3000, 1.0);
  for (std::size_t i = 900; i < 1500; ++i) gate[i] = 0.25;
  const double A = 0.004, D = 0.02, S = 0.6, R = 0.03, Z = 0.05, sr = 48000.0;
  Harness<Adsr> h;
  h.feed(0, A).feed(1, D).feed(2, S).feed(3, R).feed(4, Z).bind(5, gate);
  const auto y = h.block(gate.size());
  double count = 0.0, value = 0.0;
  for (std::size_t i = 0; i < gate.size(); ++i) {
    const double g = gate[i], o = 1.0 - g;
    // Only a gate within 2^-52 of 1, or above it, counts as on; 0.25 is therefore off, yet still
    // weights the targets below.
    const bool on = o <= 0x1p-52;
    // The attack lasts 0.004 * 48000 = 192 samples, counts 0 to 191. While off the count reads as
    // 0, so t is 1 there too.
    const double t = (on ? count : 0.0) < A * sr ? 1.0 : 0.0;
    double tc = R * o + ((1.0 - t) * D + t * A) * g;
    tc = tc > 0.0001 ? tc : 0.0001;
    // After tc seconds the remaining distance to the target is exp(-6.91), about a thousandth.
    const double pole = tavrin_exp(-1.0 / ((tc / 6.91) * sr));
    // At g = 0.25 the target is 0.05 * 0.75 + 0.25 * 1 = 0.2875, because t is 1 while off.
    const double target = Z * o + g * ((1.0 - t) * S + t);
    value = flushRef(value * pole + (1.0 - pole) * target);
    // Counting after use lets the first sample of a new gate see 0 and restart the attack.
    count = on ? count + 1.0 : 0.0;
    ASSERT_EQ(bits(y[i]), bits(value)) << "sample " << i;
  }
}

}  // namespace
}  // namespace tavrin::kernels
