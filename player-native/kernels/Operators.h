// The operator kernel: one two-operand operation of the pure-operation table applied per sample to
// "a" and "b". Each operand is a child signal or a slot program's block value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "kernels/Kernel.h"
#include "ops/PureLoops.h"
#include "ops/PureOps.h"

namespace tavrin::kernels {

// The operator kinds in registration order, with their opcodes.
struct OperatorKind {
  std::string_view kind;
  std::int32_t opcode;
};

inline constexpr std::array<OperatorKind, 15> kOperatorKinds{{
    {"tavrin.add", 2},  {"tavrin.sub", 3},  {"tavrin.mul", 4},  {"tavrin.div", 5},  {"tavrin.mod", 6},
    {"tavrin.min", 7},  {"tavrin.max", 8},  {"tavrin.le", 9},   {"tavrin.leq", 10}, {"tavrin.ge", 11},
    {"tavrin.geq", 12}, {"tavrin.eq", 13},  {"tavrin.and", 14}, {"tavrin.or", 15},  {"tavrin.pow", 30},
}};

constexpr std::string_view operatorKindOf(std::int32_t opcode) {
  for (const auto& row : kOperatorKinds) {
    if (row.opcode == opcode) return row.kind;
  }
  return {};
}

template <std::int32_t Opcode>
struct ScalarOperand {
  static_assert(!operatorKindOf(Opcode).empty(), "not an operator opcode");
  static_assert(pureOpArity(Opcode) >= 2, "operators take two operands");

  static constexpr std::string_view kKind = operatorKindOf(Opcode);
  static constexpr std::array<std::string_view, 2> kInputNames{"a", "b"};
  static constexpr std::uint32_t kSignalInputs = 0;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};

  struct Coeffs {
    std::uint32_t flags = 0;  // bit 0: a from a slot program, bit 1: b from a slot program
    double a = 0.0;
    double b = 0.0;
  };

  // With both operands from programs only a is taken as a scalar; b arrives as a filled block buffer.
  static constexpr std::uint32_t bufferedInputs(std::uint32_t programMask) noexcept {
    return programMask == 0b11 ? 0b10 : 0;
  }

  static Coeffs computeCoeffs(const NoMode&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    return {programMask, programValue(values, programMask, 0), programValue(values, programMask, 1)};
  }

  template <typename T>
  static void run(State&, const Coeffs& c, const NoMode&, const T* const* inputs, T* out, std::size_t n) noexcept {
    switch (c.flags & 0b11) {
      case 0b00: return loop<T, false, false>(c, inputs, out, n);
      case 0b10: return loop<T, false, true>(c, inputs, out, n);
      default: return loop<T, true, false>(c, inputs, out, n);
    }
  }

 private:
  // The operation is compiled into the loop: no call and no switch per sample.
  template <typename T, bool ScalarA, bool ScalarB>
  static void loop(const Coeffs& c, const T* const* inputs, T* out, std::size_t n) noexcept {
    constexpr auto op = static_cast<PureOp>(Opcode);
    if constexpr (std::is_same_v<T, double>) {
      pureLoop<op, ScalarA, ScalarB>(out, inputs[0], inputs[1], c.a, c.b, n, 0.0);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const double av = ScalarA ? c.a : static_cast<double>(inputs[0][i]);
        const double bv = ScalarB ? c.b : static_cast<double>(inputs[1][i]);
        out[i] = static_cast<T>(pureOp<op>(av, bv, 0.0));
      }
    }
  }
};

static_assert(Kernel<ScalarOperand<2>> && Kernel<ScalarOperand<30>>);

}  // namespace tavrin::kernels
