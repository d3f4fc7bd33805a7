// The numbered table of scalar operations shared by slot programs, operator nodes and region programs.
// Every user calls applyPureOp (or the functions in PureFunctions.h), so all of them agree bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The result of opcode op on a (left) and b (right); unary operations ignore b and only prewarp reads
// sampleRate. 0.0 for an opcode outside 2..41. Any thread; allocates nothing.
double applyPureOp(std::int32_t op, double a, double b, double sampleRate) noexcept;

// 3 (n-ary), 2 or 1; 0 for an opcode outside 2..41.
constexpr std::int32_t pureOpArity(std::int32_t op) noexcept {
  if (op < kFirstPureOp || op > kLastPureOp) return 0;
  return kPureOps[static_cast<std::size_t>(op - kFirstPureOp)].arity;
}

}  // namespace tavrin
