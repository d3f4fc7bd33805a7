// Filter kernels: trapezoidal state-variable filter and shelves, the trapezoidal multimode one-pole,
// and the plain one-pole recursion. Every state update is flushed; outputs are not (except OnePole,
// whose output is its state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

// The per-block loops are kept out of line: inlined into a large caller, the recursions' states and
// coefficients tend to be spilled to memory, which puts store-to-load latency on every sample.

namespace filter_detail {

// g of the trapezoidal integrator for a cut-off clamped to [20, sampleRate / 2.0001].
inline double warpedGain(double fc, double sampleRate) noexcept {
  // The upper limit is applied last, so it wins if the two ever cross. Dividing by slightly more
  // than 2 keeps the tangent's argument just short of a quarter turn, where it would blow up: at
  // 48000 Hz a cut-off of 30000 becomes about 23998.8.
  const double clamped = atMost(sampleRate / 2.0001, atLeast(20.0, fc));
  // The tangent makes up for the frequency warping of the trapezoidal rule, so the response's
  // cut-off falls on the frequency asked for.
  return tavrin_tan((clamped * kFilterPi) / sampleRate);
}

// The clamp keeps the divisor away from 0 and the result between 0.05 (q of 20 or more) and 4 (q
// of 0.25 or less).
inline double damping(double q) noexcept { return 1.0 / atMost(20.0, atLeast(0.25, q)); }

// One step of the two-integrator core shared by Svf and SvfShelf; v1 is the band output, v2 the low.
struct SvfTaps {
  double v1;
  double v2;
};

// The sums are written state term first: the same values bit for bit (a sum of two does not depend on their
// order), but gcc then keeps the step scalar instead of pairing it into vectors whose shuffles lengthen the
// recursion's latency by a third.
inline SvfTaps svfStep(double v0, double& ic1eq, double& ic2eq, double a1, double a2, double a3) noexcept {
  // The a factors already hold the solution of the feedback loop for the current sample, so both
  // outputs follow from the old states and v0 without a one-sample delay in the loop.
  const double v3 = v0 - ic2eq;
  const double v1 = a1 * ic1eq + a2 * v3;
  const double v2 = (ic2eq + a2 * ic1eq) + a3 * v3;
  // The states may change only now, since v2 above still needs the old ic1eq. Twice the output
  // less the old state is the trapezoidal integrator's update. With a1 = a2 = a3 = 1/3, zero
  // states and an input of 1, v1 and v2 are 1/3 and both states become 2/3.
  ic1eq = flush(2.0 * v1 - ic1eq);
  ic2eq = flush(2.0 * v2 - ic2eq);
  return {v1, v2};
}

}  // namespace filter_detail

// Trapezoidal (zero-delay-feedback) state-variable filter with five responses.
struct Svf {
  static constexpr std::string_view kKind = "tavrin.svf";
  static constexpr std::array<std::string_view, 3> kInputNames{"fc", "q", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b100;
  // Bits 0 and 1 are fc and q. They reach the filter through computeCoeffs alone, so one set of
  // coefficients holds for a whole run and their sample pointers are left alone.
  static constexpr std::uint32_t kSlotOnlyInputs = 0b011;
  static constexpr std::uint32_t kCoeffGroup = 0;

  enum class Mode : std::int32_t { lowpass = 0, bandpass = 1, highpass = 2, notch = 3, allpass = 4 };
  static constexpr std::array<ModeName<Mode>, 5> kModeNames{{{"lowpass", Mode::lowpass},
                                                              {"bandpass", Mode::bandpass},
                                                              {"highpass", Mode::highpass},
                                                              {"notch", Mode::notch},
                                                              {"allpass", Mode::allpass}}};
  using ModeSnapshot = ModeSnapshotOf<Mode>;
  using Props = ModeProps<Mode>;

  struct State {
    double ic1eq = 0.0;
    double ic2eq = 0.0;
  };
  static constexpr std::array<double State::*, 2> kStateComponents{&State::ic1eq, &State::ic2eq};

  // g is the integrator gain and k the damping; a1 to a3 are built from them. The sample loop uses
  // only k and the a factors.
  struct Coeffs {
    double g = 0.0;
    double k = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
  };

  static bool parseMode(std::string_view name, Mode& mode) noexcept { return parseModeName(kModeNames, name, mode); }

  static Coeffs computeCoeffs(const ModeSnapshot&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double sampleRate) noexcept {
    Coeffs c;
    c.g = filter_detail::warpedGain(programValue(values, programMask, 0), sampleRate);
    c.k = filter_detail::damping(programValue(values, programMask, 1));
    // Both g and k are positive after their clamps, so the denominator stays above 1. A cut-off at
    // a quarter of the sample rate gives g = 1; with q = 1, k is 1 too and a1, a2 and a3 all come
    // to 1/3.
    c.a1 = 1.0 / ((c.g + c.k) * c.g + 1.0);
    c.a2 = c.g * c.a1;
    c.a3 = c.g * c.a2;
    return c;
  }

  // Only inputs[2] ("x") is read; fc and q live in Coeffs.
  template <typename T>
  static void process(State& state, const Coeffs& c, const ModeSnapshot& mode, const Props&, const T* const* inputs,
                      T* out, std::size_t n) noexcept {
    run(state, c, mode, inputs, out, n);
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& mode, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    const T* x = inputs[2];
    // The mode is settled once per block, and each case gets its own copy of the loop with its
    // output formula built in, so no sample pays for the choice.
    switch (mode.mode) {
      case Mode::lowpass:
        return loop(state, c, x, out, n, [](double, double, double v2, double) { return v2; });
      case Mode::bandpass:
        // The band output is not scaled by k, so its gain at the cut-off is 1 / k, which is the
        // clamped q.
        return loop(state, c, x, out, n, [](double, double v1, double, double) { return v1; });
      case Mode::highpass:
        // The input is the sum of the high output, k times the band and the low output, so the
        // high output is what remains of v0.
        return loop(state, c, x, out, n, [](double v0, double v1, double v2, double k) { return (v0 - k * v1) - v2; });
      case Mode::notch:
        // This is the low output plus the high output: v2 cancels out of the sum.
        return loop(state, c, x, out, n, [](double v0, double v1, double, double k) { return v0 - k * v1; });
      case Mode::allpass:
        // Taking the damped band away twice leaves the level of each frequency as it was and turns
        // only its phase.
        return loop(state, c, x, out, n, [](double v0, double v1, double, double k) { return v0 - (k + k) * v1; });
    }
    // A mode outside the table outputs silence but still runs the filter.
    loop(state, c, x, out, n, [](double, double, double, double) { return 0.0; });
  }

 private:
  template <typename T, typename Output>
  [[gnu::noinline]] static void loop(State& state, const Coeffs& c, const T* x, T* out, std::size_t n,
                                     Output output) noexcept {
    // The states are worked on as locals and stored once at the end. With T = double a write to
    // out could, for all the compiler knows, change the State, which would force a reload for each
    // sample.
    double ic1eq = state.ic1eq;
    double ic2eq = state.ic2eq;
    const double a1 = c.a1, a2 = c.a2, a3 = c.a3, k = c.k;
    for (std::size_t i = 0; i < n; ++i) {
      const double v0 = static_cast<double>(x[i]);
      const auto taps = filter_detail::svfStep(v0, ic1eq, ic2eq, a1, a2, a3);
      out[i] = static_cast<T>(output(v0, taps.v1, taps.v2, k));
    }
    state.ic1eq = ic1eq;
    state.ic2eq = ic2eq;
  }
};

// The state-variable filter arranged as low shelf, high shelf or bell; gain in decibels.
struct SvfShelf {
  static constexpr std::string_view kKind = "tavrin.svfshelf";
  static constexpr std::array<std::string_view, 4> kInputNames{"fc", "q", "gain", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b1000;
  static constexpr std::uint32_t kSlotOnlyInputs = 0b0111;
  static constexpr std::uint32_t kCoeffGroup = 0;

  enum class Mode : std::int32_t { lowshelf = 0, highshelf = 1, bell = 2 };
  // "peak" is a second name for the bell, hence four names for three modes.
  static constexpr std::array<ModeName<Mode>, 4> kModeNames{{{"lowshelf", Mode::lowshelf},
                                                              {"highshelf", Mode::highshelf},
                                                              {"bell", Mode::bell},
                                                              {"peak", Mode::bell}}};
  using ModeSnapshot = ModeSnapshotOf<Mode>;
  using Props = ModeProps<Mode>;

  struct State {
    double ic1eq = 0.0;
    double ic2eq = 0.0;
  };
  static constexpr std::array<double State::*, 2> kStateComponents{&State::ic1eq, &State::ic2eq};

  struct Coeffs {
    double A = 0.0;
    double g = 0.0;
    double k = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
  };

  static bool parseMode(std::string_view name, Mode& mode) noexcept { return parseModeName(kModeNames, name, mode); }

  static Coeffs computeCoeffs(const ModeSnapshot& mode, const double* values, std::uint32_t programMask, std::uint32_t,
                              double sampleRate) noexcept {
    Coeffs c;
    // Dividing by 40 and not 20 makes A the square root of the linear gain; run squares it to get
    // the full gain. For 12 dB, A is about 1.995 and A * A about 3.98.
    c.A = tavrin_pow(10.0, programValue(values, programMask, 2) / 40.0);
    c.g = filter_detail::warpedGain(programValue(values, programMask, 0), sampleRate);
    c.k = filter_detail::damping(programValue(values, programMask, 1));
    // These changes must come before a1 to a3, which are built from the final g and k. The factors
    // in run assume the same mode, so both have to be given the same snapshot.
    switch (mode.mode) {
      case Mode::lowshelf: c.g = c.g / c.A; break;
      case Mode::highshelf: c.g = c.g * c.A; break;
      case Mode::bell: c.k = c.k / c.A; break;
    }
    c.a1 = 1.0 / ((c.g + c.k) * c.g + 1.0);
    c.a2 = c.g * c.a1;
    c.a3 = c.g * c.a2;
    return c;
  }

  // Only inputs[3] ("x") is read; fc, q and gain live in Coeffs.
  template <typename T>
  static void process(State& state, const Coeffs& c, const ModeSnapshot& mode, const Props&, const T* const* inputs,
                      T* out, std::size_t n) noexcept {
    run(state, c, mode, inputs, out, n);
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& mode, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    const T* x = inputs[3];
    // The mode's mixing factors, formed once per block in the same operation order as per sample.
    const double A = c.A, k = c.k, A2 = A * A;
    switch (mode.mode) {
      case Mode::lowshelf: {
        // At very low frequencies v1 vanishes and v2 equals v0, so the output is A2 * v0, the full
        // gain; far above the cut-off both taps vanish and v0 passes as it is.
        const double m2 = A2 - 1.0, m1 = (A - 1.0) * k;
        return loop(state, c, x, out, n, [=](double v0, double v1, double v2) { return (m2 * v2) + (v0 + v1 * m1); });
      }
      case Mode::highshelf: {
        // The mirror of the low shelf: at very low frequencies (1 - A2) + A2 leaves a gain of 1,
        // and far above the cut-off only A2 * v0 remains.
        const double m2 = 1.0 - A2, m1 = ((1.0 - A) * k) * A;
        return loop(state, c, x, out, n,
                    [=](double v0, double v1, double v2) { return (m2 * v2) + (A2 * v0 + v1 * m1); });
      }
      case Mode::bell: {
        // At the centre v1 is v0 / k, so the k here cancels and the output is A2 * v0. In all
        // three modes a gain of 0 dB makes A equal to 1 and m1 and m2 zero, which returns the
        // input.
        const double m1 = (A2 - 1.0) * k;
        return loop(state, c, x, out, n, [=](double v0, double v1, double) { return v0 + v1 * m1; });
      }
    }
    // A mode outside the enum gives silence while the integrators keep running, on the g and k
    // that computeCoeffs left unadjusted.
    loop(state, c, x, out, n, [](double, double, double) { return 0.0; });
  }

 private:
  template <typename T, typename Output>
  [[gnu::noinline]] static void loop(State& state, const Coeffs& c, const T* x, T* out, std::size_t n,
                                     Output output) noexcept {
    double ic1eq = state.ic1eq;
    double ic2eq = state.ic2eq;
    for (std::size_t i = 0; i < n; ++i) {
      const double v0 = static_cast<double>(x[i]);
      const auto taps = filter_detail::svfStep(v0, ic1eq, ic2eq, c.a1, c.a2, c.a3);
      out[i] = static_cast<T>(output(v0, taps.v1, taps.v2));
    }
    // Stored only after the loop, so the next block goes on exactly where this one stopped.
    state.ic1eq = ic1eq;
    state.ic2eq = ic2eq;
  }
};

// Trapezoidal one-pole with lowpass, highpass and allpass outputs; "g" is the integrator gain itself.
struct MultiMode1p {
  static constexpr std::string_view kKind = "tavrin.mm1p";
  static constexpr std::array<std::string_view, 2> kInputNames{"g", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b10;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  // The values have gaps because they match the numbers Svf::Mode gives to the same names.
  enum class Mode : std::int32_t { lowpass = 0, highpass = 2, allpass = 4 };
  static constexpr std::array<ModeName<Mode>, 3> kModeNames{
      {{"lowpass", Mode::lowpass}, {"highpass", Mode::highpass}, {"allpass", Mode::allpass}}};
  using ModeSnapshot = ModeSnapshotOf<Mode>;
  using Props = ModeProps<Mode>;

  struct State {
    double z = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::z};

  struct Coeffs {
    bool constant = false;  // "g" is a block constant
    double G = 0.0;
  };

  static bool parseMode(std::string_view name, Mode& mode) noexcept { return parseModeName(kModeNames, name, mode); }

  // Solves the one-pole's feedback for the current sample: g / (1 + g). The clamp keeps the
  // divisor at 1 or more and the result from 0 to just under 0.5; 0.25 gives 0.2, while 1 is cut
  // to 0.9999 and gives about 0.49997.
  static double gainOf(double g) noexcept {
    const double clamped = atMost(0.9999, atLeast(0.0, g));
    return clamped / (clamped + 1.0);
  }

  static Coeffs computeCoeffs(const ModeSnapshot&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    const bool constant = (programMask & 1u) != 0;
    // values[0] is read only when the mask marks "g" as a block constant. Otherwise the 0 just
    // fills the field, as the loop then works out G from the input for each sample.
    return {constant, constant ? gainOf(values[0]) : 0.0};
  }

  template <typename T>
  static void process(State& state, const Coeffs& c, const ModeSnapshot& mode, const Props&, const T* const* inputs,
                      T* out, std::size_t n) noexcept {
    run(state, c, mode, inputs, out, n);
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& mode, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    if (c.constant) {
      byMode<T, true>(state, c, mode, inputs, out, n);
    } else {
      byMode<T, false>(state, c, mode, inputs, out, n);
    }
  }

 private:
  template <typename T, bool Constant>
  static void byMode(State& state, const Coeffs& c, const ModeSnapshot& mode, const T* const* inputs, T* out,
                     std::size_t n) noexcept {
    switch (mode.mode) {
      case Mode::lowpass:
        return loop<T, Constant>(state, c, inputs, out, n, [](double, double lp) { return lp; });
      case Mode::highpass:
        return loop<T, Constant>(state, c, inputs, out, n, [](double v0, double lp) { return v0 - lp; });
      case Mode::allpass:
        // The low output less the high output: lp - (v0 - lp).
        return loop<T, Constant>(state, c, inputs, out, n, [](double v0, double lp) { return (lp + lp) - v0; });
    }
    loop<T, Constant>(state, c, inputs, out, n, [](double, double) { return 0.0; });
  }

  template <typename T, bool Constant, typename Output>
  [[gnu::noinline]] static void loop(State& state, const Coeffs& c, const T* const* inputs, T* out, std::size_t n,
                                     Output output) noexcept {
    const T* g = inputs[0];
    const T* x = inputs[1];
    double z = state.z;
    for (std::size_t i = 0; i < n; ++i) {
      // A varying "g" costs a clamp and a division per sample; the constant form did that once in
      // computeCoeffs, through the same function.
      const double G = Constant ? c.G : gainOf(static_cast<double>(g[i]));
      const double v0 = static_cast<double>(x[i]);
      const double v = (v0 - z) * G;
      const double lp = z + v;
      // v + lp is the old z plus 2 * v, the trapezoidal update. With G = 0.2 and a steady input of
      // 1 from z = 0, the first sample gives v = 0.2, lp = 0.2 and z = 0.4, the second v = 0.12,
      // lp = 0.52 and z = 0.64.
      z = flush(v + lp);
      out[i] = static_cast<T>(output(v0, lp));
    }
    state.z = z;
  }
};

// y = p * y + x, with y flushed; the output is the new y.
struct OnePole {
  static constexpr std::string_view kKind = "tavrin.pole";
  static constexpr std::array<std::string_view, 2> kInputNames{"p", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b10;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    double y = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::y};

  struct Coeffs {
    bool constant = false;  // "p" is a block constant
    double p = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    const bool constant = (programMask & 1u) != 0;
    // As in MultiMode1p, the 0 is a filler that the loop for a varying "p" does not read.
    return {constant, constant ? values[0] : 0.0};
  }

  // Takes no mode, as there is none to choose; run drops its NoMode argument and comes here.
  template <typename T>
  static void process(State& state, const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    if (c.constant) {
      loop<T, true>(state, c, inputs, out, n);
    } else {
      loop<T, false>(state, c, inputs, out, n);
    }
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    process(state, c, inputs, out, n);
  }

 private:
  template <typename T, bool Constant>
  [[gnu::noinline]] static void loop(State& state, const Coeffs& c, const T* const* inputs, T* out,
                                     std::size_t n) noexcept {
    const T* p = inputs[0];
    const T* x = inputs[1];
    double y = state.y;
    for (std::size_t i = 0; i < n; ++i) {
      const double pole = Constant ? c.p : static_cast<double>(p[i]);
      // The input is not scaled by 1 - p, so a steady input settles at x / (1 - p): with p = 0.5
      // and x = 1 the outputs are 1, 1.5, 1.75 and on towards 2. "p" is used unclamped, and the
      // recursion dies away only while its magnitude is below 1.
      y = flush(pole * y + static_cast<double>(x[i]));
      out[i] = static_cast<T>(y);
    }
    state.y = y;
  }
};

}  // namespace tavrin::kernels
