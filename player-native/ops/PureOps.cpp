#include "ops/PureOps.h"

#include "ops/PureFunctions.h"
#include "tavrin/math.h"

namespace tavrin {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kTwoPi = 6.283185307179586;

bool nearOne(double x) noexcept { return tavrin_fabs(1.0 - x) <= kEpsilon; }

}  // namespace

double applyPureOp(std::int32_t op, double a, double b, double sampleRate) noexcept {
  switch (static_cast<PureOp>(op)) {
    case PureOp::Add: return a + b;
    case PureOp::Sub: return a - b;
    case PureOp::Mul: return a * b;
    // A zero divisor gives 0 so that no program can make an infinity or NaN out of a silent input.
    case PureOp::Div: return b == 0.0 ? 0.0 : a / b;
    case PureOp::Mod: return tavrin_fmod(a, b);
    // Plain conditionals, not fmin/fmax: a NaN on the right loses, a NaN on the left wins.
    case PureOp::Min: return b < a ? b : a;
    case PureOp::Max: return b > a ? b : a;
    case PureOp::Le: return a < b ? 1.0 : 0.0;
    case PureOp::Leq: return a <= b ? 1.0 : 0.0;
    case PureOp::Ge: return a > b ? 1.0 : 0.0;
    case PureOp::Geq: return a >= b ? 1.0 : 0.0;
    case PureOp::Eq: return tavrin_fabs(a - b) <= kEpsilon ? 1.0 : 0.0;
    case PureOp::And: return nearOne(a) && nearOne(b) ? 1.0 : 0.0;
    case PureOp::Or: return nearOne(a) || nearOne(b) ? 1.0 : 0.0;
    case PureOp::Abs: return tavrin_fabs(a);
    case PureOp::Floor: return tavrin_floor(a);
    case PureOp::Ceil: return tavrin_ceil(a);
    case PureOp::Round: return tavrin_round(a);
    case PureOp::Sqrt: return tavrin_sqrt(a);
    case PureOp::Exp: return tavrin_exp(a);
    case PureOp::Log: return tavrin_log(a);
    case PureOp::Log10: return tavrin_log10(a);
    case PureOp::Log2: return tavrin_log2(a);
    case PureOp::Sin: return tavrin_sin(a);
    case PureOp::Cos: return tavrin_cos(a);
    case PureOp::Tan: return tavrin_tan(a);
    case PureOp::Tanh: return tavrin_tanh(a);
    case PureOp::Asinh: return tavrin_asinh(a);
    // A negative base with a fractional (or NaN) exponent gives 0 instead of NaN.
    case PureOp::Pow: return a < 0.0 && tavrin_floor(b) != b ? 0.0 : tavrin_pow(a, b);
    // The order of the products is part of the result: coefficient code elsewhere computes it the same way.
    case PureOp::Prewarp: return tavrin_tan(((a * kTwoPi) * (1.0 / sampleRate)) * 0.5);
    case PureOp::Asin: return tavrin_asin(a);
    case PureOp::Acos: return tavrin_acos(a);
    case PureOp::Atan: return tavrin_atan(a);
    case PureOp::Sinh: return tavrin_sinh(a);
    case PureOp::Cosh: return tavrin_cosh(a);
    case PureOp::Atanh: return tavrin_atanh(a);
    case PureOp::Acosh: return acoshInDomain(a);
    case PureOp::Sign: return sign(a);
    case PureOp::Trunc: return tavrin_trunc(a);
    case PureOp::Atan2: return Atan2<double>{}(a, b);
  }
  return 0.0;
}

}  // namespace tavrin
