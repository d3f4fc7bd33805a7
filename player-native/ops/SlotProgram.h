// Slot programs: small stack programs of (opcode, argument) pairs that compute one value per block from
// constants and the current values of a node's inputs, with the pure operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

inline constexpr std::size_t kSlotProgramMaxNumbers = 512;  // 256 pairs
inline constexpr std::size_t kSlotRegisterCount = 256;
inline constexpr std::int32_t kSlotPushConstant = 0;
inline constexpr std::int32_t kSlotPushInput = 1;
inline constexpr double kSlotMaxInputIndex = 255.0;
inline constexpr double kSlotMaxOperandCount = 256.0;

using SlotRegisters = std::array<double, kSlotRegisterCount>;

// Rendering thread: one scratch register array per thread, shared by every node that thread renders.
inline SlotRegisters& threadSlotRegisters() noexcept {
  static thread_local SlotRegisters registers{};
  return registers;
}

// Shared between the control thread, which fills and validates it, and the rendering thread, which only
// evaluates it: a program must not change while the rendering thread may hold it.
struct SlotProgram {
  std::vector<double> code;  // (opcode, argument) pairs as given
  std::size_t inputs = 0;    // highest input index read plus one; set by validateSlotProgram
};

// Control thread. Empty when the program is valid (and then program.inputs is set); otherwise the first
// failing check's message, with program.inputs unchanged.
std::string validateSlotProgram(SlotProgram& program);

// Rendering thread; allocates nothing and writes only registers. The program must have passed
// validateSlotProgram, and inputs must hold at least program.inputs pointers; the value of input i is
// *inputs[i].
double evaluateSlotProgram(const SlotProgram& program, const double* const* inputs, double sampleRate,
                           SlotRegisters& registers) noexcept;

}  // namespace tavrin
