// The per-sample functions of the pure-operation node kinds ("tavrin.asin" ... "tavrin.atan2"). They are the
// very functions the pure-operation table calls, so a node and an opcode give the same bits.
#pragma once

#include <array>
#include <string_view>

#include "ops/PureOps.h"
#include "tavrin/math.h"

namespace tavrin {

// y is the first operand (the first input), x the second.
template <typename T>
struct Atan2 {
  T operator()(T y, T x) const noexcept { return static_cast<T>(pureOp<PureOp::Atan2>(y, x, 0.0)); }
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
