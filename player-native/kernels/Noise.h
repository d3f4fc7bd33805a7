// Noise-shaping kernels. Neither draws random numbers: the randomness comes from whatever feeds "x".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"

namespace tavrin::kernels {

// Maps a unipolar input onto the bipolar line 2x - 1.
struct Noise {
  static constexpr std::string_view kKind = "tavrin.noise";
  static constexpr std::array<std::string_view, 1> kInputNames{"x"};
  // Bit 0 is set because tick reads x only as a sample buffer; no block value is taken for it.
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};
  struct Coeffs {};

  static Coeffs computeCoeffs(const NoMode&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void tick(const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* x = inputs[0];
    for (std::size_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(x[i]);
      // An input of 0 becomes -1, 0.5 becomes 0 and 1 becomes 1. Nothing is clamped, so an input
      // of 2 gives 3.
      out[i] = static_cast<T>((v + v) - 1.0);
    }
  }

  template <typename T>
  static void run(State&, const Coeffs&, const NoMode&, const T* const* inputs, T* out, std::size_t n) noexcept {
    tick(inputs, out, n);
  }
};

// Three parallel one-pole sections that tilt a white input to about -3 dB per octave.
struct Pink {
  static constexpr std::string_view kKind = "tavrin.pink";
  static constexpr std::array<std::string_view, 1> kInputNames{"x"};
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  // One memory per section, kept in double between blocks even when the samples are float.
  struct State {
    double b0 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
  };
  static constexpr std::array<double State::*, 3> kStateComponents{&State::b0, &State::b1, &State::b2};
  struct Coeffs {};

  // Each section computes y = pole * y + gain * w, so its gain at 0 Hz is gain / (1 - pole): about
  // 42.1, 8.0 and 2.4. The poles are fixed per sample and computeCoeffs ignores the sample rate,
  // so the corner frequencies in Hz scale with that rate.
  static constexpr double kPole0 = 0.99765, kGain0 = 0.099046;
  static constexpr double kPole1 = 0.963, kGain1 = 0.2965164;
  static constexpr double kPole2 = 0.57, kGain2 = 1.0526913;
  static constexpr double kDirect = 0.1848;

  static Coeffs computeCoeffs(const NoMode&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void tick(State& state, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* x = inputs[0];
    double b0 = state.b0, b1 = state.b1, b2 = state.b2;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(x[i]);
      // flush is applied to the memory before it is summed, so the output and the next sample's
      // feedback use the same value.
      b0 = flush(kPole0 * b0 + kGain0 * w);
      b1 = flush(kPole1 * b1 + kGain1 * w);
      b2 = flush(kPole2 * b2 + kGain2 * w);
      // From zero state an input of 1 gives 0.1848 + 0.099046 + 0.2965164 + 1.0526913, about
      // 1.633; a following 0 gives about 0.984 from the decaying memories alone.
      out[i] = static_cast<T>(kDirect * w + ((b0 + b1) + b2));
    }
    state.b0 = b0;
    state.b1 = b1;
    state.b2 = b2;
  }

  template <typename T>
  static void run(State& state, const Coeffs&, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    tick(state, inputs, out, n);
  }
};

}  // namespace tavrin::kernels
