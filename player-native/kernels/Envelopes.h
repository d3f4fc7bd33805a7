// Envelope and smoothing kernels: a peak follower, a one-pole smoother and a gated ADSR. Each tick is a
// template on the sample type and on whether the coefficient inputs come from Coeffs (block
// constants) or from their input pointers; both forms give the same bits for the same values.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

// Follows |x|, rising with pole "attack" and falling with pole "release".
struct Envelope {
  static constexpr std::string_view kKind = "tavrin.env";
  static constexpr std::array<std::string_view, 3> kInputNames{"attack", "release", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b100;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0b011;
  using ModeSnapshot = NoMode;

  struct State {
    double value = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::value};

  struct Coeffs {
    bool constant = false;  // "attack" and "release" are both block constants
    double attack = 0.0;
    double release = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    return {groupIsConstant<Envelope>(programMask), programValue(values, programMask, 0),
            programValue(values, programMask, 1)};
  }

  template <typename T, bool Constant>
  static void tick(State& state, const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* x = inputs[2];
    double value = state.value;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = Constant ? c.attack : static_cast<double>(inputs[0][i]);
      const double r = Constant ? c.release : static_cast<double>(inputs[1][i]);
      const double m = magnitude(static_cast<double>(x[i]));
      const double pole = value < m ? a : r;
      value = flush((value - m) * pole + m);
      out[i] = static_cast<T>(value);
    }
    state.value = value;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    c.constant ? tick<T, true>(state, c, inputs, out, n) : tick<T, false>(state, c, inputs, out, n);
  }
};

// value = value * p + (1 - p) * x.
struct Smooth {
  static constexpr std::string_view kKind = "tavrin.smooth";
  static constexpr std::array<std::string_view, 2> kInputNames{"p", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b10;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    double value = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::value};

  struct Coeffs {
    bool constant = false;  // "p" is a block constant
    double p = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    return {(programMask & 1u) != 0, programValue(values, programMask, 0)};
  }

  template <typename T, bool Constant>
  static void tick(State& state, const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* x = inputs[1];
    double value = state.value;
    for (std::size_t i = 0; i < n; ++i) {
      const double p = Constant ? c.p : static_cast<double>(inputs[0][i]);
      value = flush(value * p + (1.0 - p) * static_cast<double>(x[i]));
      out[i] = static_cast<T>(value);
    }
    state.value = value;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    c.constant ? tick<T, true>(state, c, inputs, out, n) : tick<T, false>(state, c, inputs, out, n);
  }
};

// Gated attack-decay-sustain-release envelope. Every stage approaches its target exponentially; the
// attack time also sets how many on-samples the attack stage lasts.
struct Adsr {
  static constexpr std::string_view kKind = "tavrin.adsr";
  static constexpr std::array<std::string_view, 6> kInputNames{"attack",  "decay", "sustain",
                                                               "release", "zero",  "gate"};
  static constexpr std::uint32_t kSignalInputs = 0b100000;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0b011111;
  using ModeSnapshot = NoMode;

  // Time constants are floored here so that a zero stage time still moves smoothly.
  static constexpr double kMinTimeConstant = 0.0001;
  // After one time constant the remaining distance is e^-6.91 of the start (about -60 dB).
  static constexpr double kTimeConstantDivisor = 6.91;

  struct State {
    double gateSamples = 0.0;  // consecutive on-samples up to and including the previous one
    double value = 0.0;
    double timeConstant = 0.0;  // the clamped time constant pole was computed for
    double pole = 0.0;
    bool poleValid = false;
  };
  // The pole cache is not carried: a node taking over the slots computes its pole afresh.
  static constexpr std::array<double State::*, 2> kStateComponents{&State::gateSamples, &State::value};

  struct Coeffs {
    bool constant = false;  // the first five inputs are all block constants
    double sampleRate = 0.0;
    double attack = 0.0;
    double decay = 0.0;
    double sustain = 0.0;
    double release = 0.0;
    double zero = 0.0;
    double gate = 0.0;  // never read by the step
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double sampleRate) noexcept {
    return {groupIsConstant<Adsr>(programMask),     sampleRate,
            programValue(values, programMask, 0),   programValue(values, programMask, 1),
            programValue(values, programMask, 2),   programValue(values, programMask, 3),
            programValue(values, programMask, 4),   programValue(values, programMask, 5)};
  }

  // The pole for time constant tc: e^(-1 / ((tc / 6.91) * sr)), or 1 when that divisor is 0.
  static double poleFor(double tc, double sampleRate) noexcept {
    const double b = (tc / kTimeConstantDivisor) * sampleRate;
    return b == 0.0 ? 1.0 : tavrin_exp(-1.0 / b);
  }

  template <typename T, bool Constant>
  static void tick(State& state, const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* gate = inputs[5];
    const double sr = c.sampleRate;
    State s = state;
    for (std::size_t i = 0; i < n; ++i) {
      const double A = Constant ? c.attack : static_cast<double>(inputs[0][i]);
      const double D = Constant ? c.decay : static_cast<double>(inputs[1][i]);
      const double S = Constant ? c.sustain : static_cast<double>(inputs[2][i]);
      const double R = Constant ? c.release : static_cast<double>(inputs[3][i]);
      const double Z = Constant ? c.zero : static_cast<double>(inputs[4][i]);
      const double g = static_cast<double>(gate[i]);

      const double o = 1.0 - g;
      const bool on = o <= kGateEpsilon;
      const double count = on ? s.gateSamples : 0.0;
      const double t = count < A * sr ? 1.0 : 0.0;
      double tc = R * o + ((1.0 - t) * D + t * A) * g;
      tc = tc > kMinTimeConstant ? tc : kMinTimeConstant;
      if (!s.poleValid || !sameBits(tc, s.timeConstant)) {
        s.pole = poleFor(tc, sr);
        s.timeConstant = tc;
        s.poleValid = true;
      }
      const double target = Z * o + g * ((1.0 - t) * S + t);
      s.value = flush(s.value * s.pole + (1.0 - s.pole) * target);
      out[i] = static_cast<T>(s.value);
      s.gateSamples = on ? flush(s.gateSamples + 1.0) : 0.0;
    }
    state = s;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    c.constant ? tick<T, true>(state, c, inputs, out, n) : tick<T, false>(state, c, inputs, out, n);
  }
};

}  // namespace tavrin::kernels
