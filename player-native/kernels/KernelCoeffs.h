// The coefficient cache of one kernel instance: coefficients are computed again only when their key
// (mode, every block-constant input value bit for bit, program mask, constant-program mask) changes.
// A chain of filters with steady parameters therefore pays for tan and pow once, not every block.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/Kernel.h"

namespace tavrin::kernels {

template <Kernel K>
class KernelCoeffs {
 public:
  using Coeffs = typename K::Coeffs;
  using ModeSnapshot = typename K::ModeSnapshot;
  static constexpr std::size_t kInputs = kInputCount<K>;

  // Called on the audio thread once per block. values holds one entry per input, in input order.
  const Coeffs& update(const ModeSnapshot& mode, const double* values, std::uint32_t programMask,
                       std::uint32_t constantMask, double sampleRate) noexcept {
    if (!matches(mode, values, programMask, constantMask, sampleRate)) {
      coeffs_ = K::computeCoeffs(mode, values, programMask, constantMask, sampleRate);
      mode_ = mode;
      for (std::size_t i = 0; i < kInputs; ++i) valueBits_[i] = std::bit_cast<std::uint64_t>(values[i]);
      programMask_ = programMask;
      constantMask_ = constantMask;
      sampleRateBits_ = std::bit_cast<std::uint64_t>(sampleRate);
      valid_ = true;
      ++recomputations_;
    }
    return coeffs_;
  }

  [[nodiscard]] const Coeffs& coeffs() const noexcept { return coeffs_; }
  [[nodiscard]] bool valid() const noexcept { return valid_; }
  // How many times the coefficients were computed; lets tests and benchmarks see the cache work.
  [[nodiscard]] std::uint64_t recomputations() const noexcept { return recomputations_; }
  void invalidate() noexcept { valid_ = false; }

 private:
  bool matches(const ModeSnapshot& mode, const double* values, std::uint32_t programMask,
               std::uint32_t constantMask, double sampleRate) const noexcept {
    if (!valid_ || !(mode_ == mode) || programMask_ != programMask || constantMask_ != constantMask ||
        sampleRateBits_ != std::bit_cast<std::uint64_t>(sampleRate)) {
      return false;
    }
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (valueBits_[i] != std::bit_cast<std::uint64_t>(values[i])) return false;
    }
    return true;
  }

  Coeffs coeffs_{};
  ModeSnapshot mode_{};
  std::array<std::uint64_t, kInputs> valueBits_{};
  std::uint32_t programMask_ = 0;
  std::uint32_t constantMask_ = 0;
  std::uint64_t sampleRateBits_ = 0;
  bool valid_ = false;
  std::uint64_t recomputations_ = 0;
};

}  // namespace tavrin::kernels
