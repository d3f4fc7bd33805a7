// Runs one kernel the way its hosts do: inputs are either program-fed (one value per block) or
// child-fed (a buffer per block); coefficients go through the coefficient cache, program-fed inputs
// that the step reads per sample get a filled block buffer, the others reach the step through Coeffs.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/Kernels.h"

namespace tavrin::kernels::testing {

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline double subnormal() { return std::bit_cast<double>(std::uint64_t{1}); }

template <Kernel K>
struct Harness {
  static constexpr std::size_t N = kInputCount<K>;

  typename K::State state{};
  KernelCoeffs<K> cache;
  typename K::ModeSnapshot mode{};
  double sampleRate = 48000.0;
  std::array<std::optional<double>, N> program{};  // set: the input is fed by a slot program
  std::array<std::vector<double>, N> child{};      // used when program is unset

  Harness& feed(std::size_t input, double value) {
    program[input] = value;
    return *this;
  }
  Harness& bind(std::size_t input, std::vector<double> samples) {
    program[input].reset();
    child[input] = std::move(samples);
    return *this;
  }

  std::uint32_t programMask() const {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (program[i]) mask |= 1u << i;
    }
    return mask;
  }

  // One block of n samples.
  std::vector<double> block(std::size_t n) {
    std::array<double, N> values{};
    const std::uint32_t mask = programMask();
    for (std::size_t i = 0; i < N; ++i) values[i] = program[i].value_or(0.0);
    const auto& coeffs = cache.update(mode, values.data(), mask, mask, sampleRate);

    const std::uint32_t buffered = bufferedInputs<K>(mask);
    std::array<std::vector<double>, N> buffers;
    std::array<const double*, N> inputs{};
    for (std::size_t i = 0; i < N; ++i) {
      if (!program[i]) {
        child[i].resize(std::max(child[i].size(), n));
        inputs[i] = child[i].data();
      } else if ((buffered >> i) & 1u) {
        buffers[i].assign(n, *program[i]);
        inputs[i] = buffers[i].data();
      }
    }
    std::vector<double> out(n, -12345.0);
    K::run(state, coeffs, mode, inputs.data(), out.data(), n);
    return out;
  }
};

}  // namespace tavrin::kernels::testing
