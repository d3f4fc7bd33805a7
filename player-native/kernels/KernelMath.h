// Small exact helpers shared by the kernel steps. Everything here is plain IEEE arithmetic or bit
// manipulation, so a kernel gives the same bits wherever it runs (node, region program, test).
#pragma once

#include <bit>
#include <cstdint>

namespace tavrin::kernels {

inline constexpr double kSmallestNormal = 0x1p-1022;
inline constexpr double kLargestFinite = 0x1.fffffffffffffp+1023;

// State values that are NaN, infinite or subnormal become +0; everything else (±0 included) passes.
// Keeps denormal stalls and poisoned state out of recursive filters.
[[nodiscard]] inline double flush(double v) noexcept {
  // Tested in the floating-point domain and left by a branch that is almost never taken, so the
  // value stays in its register and the common case adds nothing to a recursion's latency. The builtin
  // clears the sign bit in a vector register; the same mask through an integer register (as a bit_cast
  // compiles) makes each test wait for two moves between the register files.
  const double a = __builtin_fabs(v);
  if (!(a >= kSmallestNormal && a <= kLargestFinite)) [[unlikely]] {
    return v == 0.0 ? v : 0.0;
  }
  return v;
}

// max(lo, v) and min(hi, v) that let a NaN v through, as the coefficient clamps require.
[[nodiscard]] inline double atLeast(double lo, double v) noexcept { return v < lo ? lo : v; }
[[nodiscard]] inline double atMost(double hi, double v) noexcept { return v > hi ? hi : v; }

// |v| by clearing the sign bit: exact, and keeps the step free of library calls.
[[nodiscard]] inline double magnitude(double v) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffull);
}

[[nodiscard]] inline bool sameBits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The decimal 3.14159265359 used by the filters' frequency warping (not full-precision pi).
inline constexpr double kFilterPi = 3.14159265359;

// A gate counts as on when 1 - gate is at most this (2^-52).
inline constexpr double kGateEpsilon = 0x1p-52;

}  // namespace tavrin::kernels
