// The per-sample functions of the pure-operation node kinds ("tavrin.asin" ... "tavrin.atan2"). They are the
// very functions the pure-operation table calls, so a node and an opcode give the same bits.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "ops/PureOps.h"
#include "tavrin/math.h"

namespace tavrin {

// Sign clear, all exponent bits set, only the top fraction bit set. Fixed rather than left to whatever NaN
// the math routine happens to produce for an argument below 1.
inline constexpr std::uint64_t kPositiveQuietNaNBits = 0x7ff8000000000000ull;
inline constexpr double kPositiveQuietNaN = std::bit_cast<double>(kPositiveQuietNaNBits);

// acosh that answers every argument below 1 with kPositiveQuietNaN; NaN itself reaches acosh.
inline double acoshInDomain(double x) noexcept { return x < 1.0 ? kPositiveQuietNaN : tavrin_acosh(x); }

// 1.0 or -1.0; zero of either sign and NaN pass through unchanged.
inline double sign(double x) noexcept {
  if (x > 0.0) return 1.0;
  if (x < 0.0) return -1.0;
  return x;
}

// y is the first operand (the first input), x the second.
template <typename T>
struct Atan2 {
  T operator()(T y, T x) const noexcept { return static_cast<T>(tavrin_atan2(y, x)); }
};

// The one-input kinds, in registration order; "tavrin.atan2" (Atan2<double>) follows them.
struct UnaryPureNodeKind {
  std::string_view name;
  PureOp op;
  double (*function)(double);
};

inline constexpr std::array<UnaryPureNodeKind, 9> kUnaryPureNodeKinds = {{
    {"tavrin.asin", PureOp::Asin, &tavrin_asin},
    {"tavrin.acos", PureOp::Acos, &tavrin_acos},
    {"tavrin.atan", PureOp::Atan, &tavrin_atan},
    {"tavrin.sinh", PureOp::Sinh, &tavrin_sinh},
    {"tavrin.cosh", PureOp::Cosh, &tavrin_cosh},
    {"tavrin.atanh", PureOp::Atanh, &tavrin_atanh},
    {"tavrin.acosh", PureOp::Acosh, &acoshInDomain},
    {"tavrin.sign", PureOp::Sign, &sign},
    {"tavrin.trunc", PureOp::Trunc, &tavrin_trunc},
}};

inline constexpr std::string_view kAtan2NodeKind = "tavrin.atan2";

}  // namespace tavrin
