// Phasor, accumulator and counter kernels. Their state is not flushed: NaN and infinities pass
// through until a reset rises, as the program expects of a running sum or phase.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

// How a reset input reaches a step: the block value (Constant) or sample i of a buffer.
template <typename T, bool Constant>
struct SlotInput {
  // Null when Constant is true; at() then compiles to the block value and does not touch the
  // pointer.
  const T* buffer = nullptr;
  double value = 0.0;
  [[nodiscard]] double at(std::size_t i) const noexcept {
    if constexpr (Constant) {
      return value;
    } else {
      return static_cast<double>(buffer[i]);
    }
  }
};

// The largest increment that one conditional wrap keeps inside [0, 1): 1 - 2^-52.
inline constexpr double kSingleWrapLimit = 0.9999999999999998;

// A ramp from 0 towards 1 at "rate" cycles per second that restarts at 0 when "reset" rises.
struct SyncPhasor {
  static constexpr std::string_view kKind = "tavrin.sphasor";
  static constexpr std::array<std::string_view, 2> kInputNames{"rate", "reset"};
  // No bit is set because both inputs may also arrive as block values; computeCoeffs reads from
  // programMask which of them do.
  static constexpr std::uint32_t kSignalInputs = 0;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    double phase = 0.0;
    // Carried across blocks so that a rise between the last sample of one block and the first of
    // the next is still seen.
    double lastReset = 0.0;
  };
  static constexpr std::array<double State::*, 2> kStateComponents{&State::phase, &State::lastReset};

  struct Coeffs {
    // Each flag says where its input lives for this block: true means the double below, false
    // means the buffer in inputs.
    bool rateConstant = false;
    bool resetConstant = false;
    double rate = 0.0;
    double reset = 0.0;
    double sampleRate = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double sampleRate) noexcept {
    return {(programMask & 1u) != 0, (programMask & 2u) != 0, programValue(values, programMask, 0),
            programValue(values, programMask, 1), sampleRate};
  }

  template <typename T, class Reset>
  static void dispatch(State& state, const Coeffs& c, const T* rate, Reset reset, T* out, std::size_t n) noexcept {
    const double step = 1.0 / c.sampleRate;
    double phase = state.phase;
    double last = state.lastReset;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = reset.at(i);
      // Any increase counts as a rise, not just a step from 0 to 1: going from 0.2 to 0.3 restarts
      // the ramp. A difference of NaN compares false and leaves the phase alone. A constant reset
      // can only rise on the first sample of a block.
      if (r - last > 0.0) phase = 0.0;
      // The phase is written before it advances, so the sample on which reset rises outputs
      // exactly 0. At 48000 Hz a rate of 12000 gives 0, 0.25, 0.5, 0.75, 0.
      out[i] = static_cast<T>(phase);
      const double increment = (c.rateConstant ? c.rate : static_cast<double>(rate[i])) * step;
      const double p = phase + increment;
      // With a phase in [0, 1) and an increment smaller than 1 in size, one addition or
      // subtraction is enough: 0.9 + 0.25 = 1.15 wraps to 0.15, and 0.1 - 0.25 = -0.15 wraps to
      // 0.85.
      if (c.rateConstant && magnitude(increment) <= kSingleWrapLimit) {
        phase = p >= 1.0 ? p - 1.0 : (p < 0.0 ? p + 1.0 : p);
      } else {
        // Taken for rates read from a buffer and for large constant increments. Subtracting the
        // floor removes any number of whole cycles in either direction: 2.75 and -1.25 both become
        // 0.75.
        phase = p - tavrin_floor(p);
      }
      last = r;
    }
    state.phase = phase;
    state.lastReset = last;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    // The source of reset is chosen once per block, which gives dispatch two compiled loops.
    // inputs[1] is used only when reset is not constant; inputs[0] is passed on either way but
    // read only when rate is not constant.
    if (c.resetConstant) {
      dispatch(state, c, inputs[0], SlotInput<T, true>{nullptr, c.reset}, out, n);
    } else {
      dispatch(state, c, inputs[0], SlotInput<T, false>{inputs[1], 0.0}, out, n);
    }
  }
};

// A running sum of "x" that starts again from the current sample when "reset" rises.
struct Accum {
  static constexpr std::string_view kKind = "tavrin.accum";
  static constexpr std::array<std::string_view, 2> kInputNames{"x", "reset"};
  static constexpr std::uint32_t kSignalInputs = 0b01;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    // Stays in double even when the output is float, so the rounding of the output is not fed back
    // into the sum.
    double sum = 0.0;
    double lastReset = 0.0;
  };
  static constexpr std::array<double State::*, 2> kStateComponents{&State::sum, &State::lastReset};

  struct Coeffs {
    bool resetConstant = false;
    double reset = 0.0;
  };

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    return {(programMask & 2u) != 0, programValue(values, programMask, 1)};
  }

  template <typename T, class Reset>
  static void tick(State& state, const T* x, Reset reset, T* out, std::size_t n) noexcept {
    double sum = state.sum;
    double last = state.lastReset;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = reset.at(i);
      // On a rise the old sum is replaced rather than scaled, so a NaN or infinite sum is dropped
      // too. With x = 1, 2, 3, 4 and reset = 0, 0, 1, 1 the output is 1, 3, 3, 7.
      const double base = r - last > 0.0 ? 0.0 : sum;
      sum = base + static_cast<double>(x[i]);
      out[i] = static_cast<T>(sum);
      last = r;
    }
    state.sum = sum;
    state.lastReset = last;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    if (c.resetConstant) {
      tick(state, inputs[0], SlotInput<T, true>{nullptr, c.reset}, out, n);
    } else {
      tick(state, inputs[0], SlotInput<T, false>{inputs[1], 0.0}, out, n);
    }
  }
};

// Counts the samples for which "g" has been on; 0 while it is off.
struct Counter {
  static constexpr std::string_view kKind = "tavrin.counter";
  static constexpr std::array<std::string_view, 1> kInputNames{"g"};
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    // The number of on samples so far in the current run, which is the value the next on sample
    // will output.
    double count = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::count};
  struct Coeffs {};

  static Coeffs computeCoeffs(const NoMode&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void run(State& state, const Coeffs&, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    const T* g = inputs[0];
    double count = state.count;
    for (std::size_t i = 0; i < n; ++i) {
      // On means g is at least 1 less the epsilon, so larger values are on as well. NaN fails the
      // comparison and counts as off.
      const bool on = 1.0 - static_cast<double>(g[i]) <= kGateEpsilon;
      // The count is written before it grows, so the first on sample outputs 0: g = 1, 1, 1, 0, 1
      // gives 0, 1, 2, 0, 0.
      out[i] = static_cast<T>(on ? count : 0.0);
      count = on ? count + 1.0 : 0.0;
    }
    state.count = count;
  }
};

static_assert(Kernel<SyncPhasor> && Kernel<Accum> && Kernel<Counter>);

}  // namespace tavrin::kernels
