// Dynamics kernels: the gain computer of a soft-knee compressor (its output is the linear gain
// factor, not the compressed signal) and a gain followed by a hard clip to [-1, 1].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

// Rectifies the sidechain, smooths it into a detector level, takes that level to decibels, reads a
// gain off a curve with parts outside and inside the knee, and writes it as a linear factor. The
// detector is all that lasts from one block to the next.
struct SoftKneeCompressor {
  static constexpr std::string_view kKind = "tavrin.skcompress";
  static constexpr std::array<std::string_view, 10> kInputNames{
      "attack",    "release",    "sidechain",     "lower",     "upper",
      "kneeWidth", "halfRatio",  "adjustedRatio", "threshold", "zero"};
  static constexpr std::uint32_t kSignalInputs = 0b0000000100;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  // Bit i stands for kInputNames[i], so bit 2, the sidechain, is the one left out. computeCoeffs
  // and tick use the same positions as plain numbers; reordering the names means changing both.
  static constexpr std::uint32_t kCoeffGroup = 0b1111111011;
  using ModeSnapshot = NoMode;

  // The level given to silence and to a detector at or below "zero".
  static constexpr double kFloorDb = -120.0;

  struct State {
    double detector = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::detector};

  struct Coeffs {
    bool constant = false;  // the nine coefficient inputs are all block constants
    double attack = 0.0;
    double release = 0.0;
    double sidechain = 0.0;  // never read by the step
    double lower = 0.0;
    double upper = 0.0;
    double kneeWidth = 0.0;
    double halfRatio = 0.0;
    double adjustedRatio = 0.0;
    double threshold = 0.0;
    double zero = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    const auto v = [&](std::size_t i) { return programValue(values, programMask, i); };
    // The braces fill Coeffs by position. All fields but the first are doubles, so two swapped
    // entries would still compile.
    return {groupIsConstant<SoftKneeCompressor>(programMask), v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8),
            v(9)};
  }

  template <typename T, bool Constant>
  static void tick(State& state, const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* sidechain = inputs[2];
    double detector = state.detector;
    for (std::size_t i = 0; i < n; ++i) {
      const auto in = [&](double constant, std::size_t index) {
        return Constant ? constant : static_cast<double>(inputs[index][i]);
      };
      const double attack = in(c.attack, 0), release = in(c.release, 1);
      const double lower = in(c.lower, 3), upper = in(c.upper, 4), kneeWidth = in(c.kneeWidth, 5);
      const double halfRatio = in(c.halfRatio, 6), adjustedRatio = in(c.adjustedRatio, 7);
      const double threshold = in(c.threshold, 8), zero = in(c.zero, 9);

      const double x = magnitude(static_cast<double>(sidechain[i]));
      // The pole is picked against the detector's old value and is the share of the distance to x
      // that remains: from 0 towards 1 with attack 0.9, (0 - 1) * 0.9 + 1 gives 0.1.
      const double pole = detector < x ? attack : release;
      detector = flush((detector - x) * pole + x);

      const double w = zero < detector ? 1.0 : 0.0;
      const double db = 20.0 * tavrin_log10(detector);
      // The floor must come before the multiplication by w: a detector of 0 has a logarithm of
      // minus infinity, and that times a w of 0 would be NaN.
      const double clampedDb = db > kFloorDb ? db : kFloorDb;
      const double level = (1.0 - w) * kFloorDb + clampedDb * w;

      const double h = (lower <= level && level <= upper) ? 1.0 : 0.0;
      // k enters the sum even when h is 0, so dividing by a zero knee width would put infinity
      // times 0, a NaN, into the gain.
      const double k = kneeWidth != 0.0 ? (level - lower) / kneeWidth : 0.0;
      // With threshold -20, lower -25, upper -15, kneeWidth 10, adjustedRatio 0.75 and halfRatio
      // 0.375, a level of -10 gives -7.5 dB. At -15 both branches give -3.75, so the curve has no
      // step there.
      const double gain = (1.0 - h) * ((threshold - level) * adjustedRatio) + h * (halfRatio * ((lower - level) * k));
      // Below the knee the straight line gives a positive gain (7.5 dB at level -30 in the same
      // setting); the cap turns that into "zero".
      const double capped = gain < zero ? gain : zero;
      // The factor 0.05 is 1/20, decibels to amplitude: -7.5 dB becomes about 0.42.
      out[i] = static_cast<T>(tavrin_pow(10.0, capped * 0.05));
    }
    state.detector = detector;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    c.constant ? tick<T, true>(state, c, inputs, out, n) : tick<T, false>(state, c, inputs, out, n);
  }
};

struct GainClip {
  static constexpr std::string_view kKind = "tavrin.gainclip";
  static constexpr std::array<std::string_view, 2> kInputNames{"gain", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b10;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};

  struct Coeffs {
    bool constant = false;  // "gain" is a block constant
    double gain = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    return {(programMask & 1u) != 0, programValue(values, programMask, 0)};
  }

  // A NaN product fails the first comparison and becomes -1.
  template <typename T, bool Constant>
  static void tick(const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* x = inputs[1];
    for (std::size_t i = 0; i < n; ++i) {
      const double gain = Constant ? c.gain : static_cast<double>(inputs[0][i]);
      double y = gain * static_cast<double>(x[i]);
      y = y > -1.0 ? y : -1.0;
      // The line above has already replaced a NaN, so this comparison sees a real number. Gain 4
      // on 0.5 gives 2 and leaves as 1.
      out[i] = static_cast<T>(y < 1.0 ? y : 1.0);
    }
  }

  template <typename T>
  static void run(State&, const Coeffs& c, const NoMode&, const T* const* inputs, T* out, std::size_t n) noexcept {
    c.constant ? tick<T, true>(c, inputs, out, n) : tick<T, false>(c, inputs, out, n);
  }
};

}  // namespace tavrin::kernels
