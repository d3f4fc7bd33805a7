// The numbered table of scalar operations shared by slot programs, operator nodes and region programs.
// Each operation has one inline definition, pureOp<op>; applyPureOp, the operator kernels and the tile
// runners all call it, so every path gives the same bits.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin/math.h"

namespace tavrin {

enum class PureOp : std::int32_t {
  Add = 2,
  Sub,
  Mul,
  Div,
  Mod,
  Min,
  Max,
  Le,
  Leq,
  Ge,
  Geq,
  Eq,
  And,
  Or,
  Abs,
  Floor,
  Ceil,
  Round,
  Sqrt,
  Exp,
  Log,
  Log10,
  Log2,
  Sin,
  Cos,
  Tan,
  Tanh,
  Asinh,
  Pow,
  Prewarp,
  Asin,
  Acos,
  Atan,
  Sinh,
  Cosh,
  Atanh,
  Acosh,
  Sign,
  Trunc,
  Atan2,
};

inline constexpr std::int32_t kFirstPureOp = 2;
inline constexpr std::int32_t kLastPureOp = 41;

// Arity 3 marks the n-ary operations: binary at heart, folded left to right over a counted run.
inline constexpr std::int32_t kNaryArity = 3;

struct PureOpEntry {
  PureOp op;
  std::string_view name;
  std::int32_t arity;
};

// Indexed by opcode minus 2.
inline constexpr std::array<PureOpEntry, 40> kPureOps = {{
    {PureOp::Add, "add", 3},         {PureOp::Sub, "sub", 3},         {PureOp::Mul, "mul", 3},
    {PureOp::Div, "div", 3},         {PureOp::Mod, "mod", 3},         {PureOp::Min, "min", 3},
    {PureOp::Max, "max", 3},         {PureOp::Le, "le", 2},           {PureOp::Leq, "leq", 2},
    {PureOp::Ge, "ge", 2},           {PureOp::Geq, "geq", 2},         {PureOp::Eq, "eq", 2},
    {PureOp::And, "and", 2},         {PureOp::Or, "or", 2},           {PureOp::Abs, "abs", 1},
    {PureOp::Floor, "floor", 1},     {PureOp::Ceil, "ceil", 1},       {PureOp::Round, "round", 1},
    {PureOp::Sqrt, "sqrt", 1},       {PureOp::Exp, "exp", 1},         {PureOp::Log, "log", 1},
    {PureOp::Log10, "log10", 1},     {PureOp::Log2, "log2", 1},       {PureOp::Sin, "sin", 1},
    {PureOp::Cos, "cos", 1},         {PureOp::Tan, "tan", 1},         {PureOp::Tanh, "tanh", 1},
    {PureOp::Asinh, "asinh", 1},     {PureOp::Pow, "pow", 2},         {PureOp::Prewarp, "prewarp", 1},
    {PureOp::Asin, "asin", 1},       {PureOp::Acos, "acos", 1},       {PureOp::Atan, "atan", 1},
    {PureOp::Sinh, "sinh", 1},       {PureOp::Cosh, "cosh", 1},       {PureOp::Atanh, "atanh", 1},
    {PureOp::Acosh, "acosh", 1},     {PureOp::Sign, "sign", 1},       {PureOp::Trunc, "trunc", 1},
    {PureOp::Atan2, "atan2", 2},
}};

constexpr bool pureOpTableIsInOpcodeOrder() {
  for (std::size_t i = 0; i < kPureOps.size(); ++i) {
    if (static_cast<std::int32_t>(kPureOps[i].op) != kFirstPureOp + static_cast<std::int32_t>(i)) return false;
  }
  return static_cast<std::int32_t>(kPureOps.back().op) == kLastPureOp;
}
static_assert(pureOpTableIsInOpcodeOrder());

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

namespace pure_detail {

inline constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
inline constexpr double kTwoPi = 6.283185307179586;

// Clearing the sign bit is exact, so the compiler's own form gives the routine's bits and lets loops
// over eq, and, or and abs vectorise.
inline double clearSign(double x) noexcept { return __builtin_fabs(x); }

inline bool nearOne(double x) noexcept { return clearSign(1.0 - x) <= kEpsilon; }

}  // namespace pure_detail

// The result of operation Op on a (left) and b (right); unary operations ignore b and only prewarp reads
// sampleRate. The arithmetic and comparing operations are branch-free selects so element-wise loops over
// them vectorise; the math-library ones call the prefixed routines.
template <PureOp Op>
[[gnu::always_inline]] inline double pureOp(double a, double b, double sampleRate) noexcept {
  using namespace pure_detail;
  (void)b;
  (void)sampleRate;
  if constexpr (Op == PureOp::Add) return a + b;
  else if constexpr (Op == PureOp::Sub) return a - b;
  else if constexpr (Op == PureOp::Mul) return a * b;
  // A zero divisor gives 0 so that no program can make an infinity or NaN out of a silent input. The
  // divisor is swapped for 1 first so that no lane of a vectorised loop divides by zero.
  else if constexpr (Op == PureOp::Div) {
    const bool zero = b == 0.0;
    const double quotient = a / (zero ? 1.0 : b);
    return zero ? 0.0 : quotient;
  }
  else if constexpr (Op == PureOp::Mod) return tavrin_fmod(a, b);
  // Plain conditionals, not fmin/fmax: a NaN on the right loses, a NaN on the left wins.
  else if constexpr (Op == PureOp::Min) return b < a ? b : a;
  else if constexpr (Op == PureOp::Max) return b > a ? b : a;
  else if constexpr (Op == PureOp::Le) return a < b ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::Leq) return a <= b ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::Ge) return a > b ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::Geq) return a >= b ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::Eq) return clearSign(a - b) <= kEpsilon ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::And) return nearOne(a) && nearOne(b) ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::Or) return nearOne(a) || nearOne(b) ? 1.0 : 0.0;
  else if constexpr (Op == PureOp::Abs) return clearSign(a);
  else if constexpr (Op == PureOp::Floor) return tavrin_floor(a);
  else if constexpr (Op == PureOp::Ceil) return tavrin_ceil(a);
  else if constexpr (Op == PureOp::Round) return tavrin_round(a);
  else if constexpr (Op == PureOp::Sqrt) return tavrin_sqrt(a);
  else if constexpr (Op == PureOp::Exp) return tavrin_exp(a);
  else if constexpr (Op == PureOp::Log) return tavrin_log(a);
  else if constexpr (Op == PureOp::Log10) return tavrin_log10(a);
  else if constexpr (Op == PureOp::Log2) return tavrin_log2(a);
  else if constexpr (Op == PureOp::Sin) return tavrin_sin(a);
  else if constexpr (Op == PureOp::Cos) return tavrin_cos(a);
  else if constexpr (Op == PureOp::Tan) return tavrin_tan(a);
  else if constexpr (Op == PureOp::Tanh) return tavrin_tanh(a);
  else if constexpr (Op == PureOp::Asinh) return tavrin_asinh(a);
  // A negative base with a fractional (or NaN) exponent gives 0 instead of NaN.
  else if constexpr (Op == PureOp::Pow) return a < 0.0 && tavrin_floor(b) != b ? 0.0 : tavrin_pow(a, b);
  // The order of the products is part of the result: coefficient code elsewhere computes it the same way.
  else if constexpr (Op == PureOp::Prewarp) return tavrin_tan(((a * kTwoPi) * (1.0 / sampleRate)) * 0.5);
  else if constexpr (Op == PureOp::Asin) return tavrin_asin(a);
  else if constexpr (Op == PureOp::Acos) return tavrin_acos(a);
  else if constexpr (Op == PureOp::Atan) return tavrin_atan(a);
  else if constexpr (Op == PureOp::Sinh) return tavrin_sinh(a);
  else if constexpr (Op == PureOp::Cosh) return tavrin_cosh(a);
  else if constexpr (Op == PureOp::Atanh) return tavrin_atanh(a);
  else if constexpr (Op == PureOp::Acosh) return acoshInDomain(a);
  else if constexpr (Op == PureOp::Sign) return sign(a);
  else if constexpr (Op == PureOp::Trunc) return tavrin_trunc(a);
  else if constexpr (Op == PureOp::Atan2) return tavrin_atan2(a, b);
  else static_assert(Op == PureOp::Add, "not a pure operation");
}

// The result of opcode op on a (left) and b (right); unary operations ignore b and only prewarp reads
// sampleRate. 0.0 for an opcode outside 2..41. Any thread; allocates nothing.
double applyPureOp(std::int32_t op, double a, double b, double sampleRate) noexcept;

// 3 (n-ary), 2 or 1; 0 for an opcode outside 2..41.
constexpr std::int32_t pureOpArity(std::int32_t op) noexcept {
  if (op < kFirstPureOp || op > kLastPureOp) return 0;
  return kPureOps[static_cast<std::size_t>(op - kFirstPureOp)].arity;
}

}  // namespace tavrin
