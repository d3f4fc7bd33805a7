/*
 * Checks a slot program by tracking only its stack depth, then runs it on a register array the
 * caller supplies. Validation walks the pairs once, returns the message of the first failing
 * check, and records how many inputs the program needs. Evaluation bounds its input reads by that
 * count, so validation has to come first. Both walks test the two push opcodes before asking
 * pureOpArity, which sorts the rest into N-ary, binary and one-operand operations.
 */
#include "ops/SlotProgram.h"

#include <algorithm>

#include "ops/PureOps.h"
#include "tavrin/math.h"

namespace tavrin {
namespace {

constexpr const char* kOddCount = "program must hold (opcode, argument) pairs";
constexpr const char* kTooLong = "program is longer than the pair limit";
constexpr const char* kNotOneValue = "program must leave exactly one value";
constexpr const char* kUnknownOpcode = "unknown opcode";
constexpr const char* kInputOutOfRange = "input index out of range";
constexpr const char* kCountOutOfRange = "N-ary operand count out of range";
constexpr const char* kArgumentNotZero = "argument must be zero";
constexpr const char* kStackUnderflow = "stack underflow";

// NaN and infinities fail: comparisons with NaN are false and floor(inf) is inf, outside every range.
bool isWholeIn(double x, double low, double high) noexcept {
  return x >= low && x <= high && tavrin_floor(x) == x;
}

// Truncation toward zero, saturating, NaN read as 0: never undefined, even for a program that skipped
// validation.
std::size_t truncateToIndex(double x) noexcept {
  constexpr double kLimit = 4294967295.0;
  if (!(x > 0.0)) return 0;
  if (x >= kLimit) return static_cast<std::size_t>(kLimit);
  return static_cast<std::size_t>(x);
}

}  // namespace

std::string validateSlotProgram(SlotProgram& program) {
  const std::vector<double>& code = program.code;
  if (code.size() % 2 != 0) return kOddCount;
  // Each pair raises the depth by at most one, so this limit of 256 pairs also keeps the stack
  // within the 256 registers.
  if (code.size() > kSlotProgramMaxNumbers) return kTooLong;
  if (code.empty()) return kNotOneValue;

  double depth = 0;  // at most 256 pushes, so a double counts exactly and never wraps
  std::size_t inputs = 0;
  for (std::size_t i = 0; i < code.size(); i += 2) {
    const double opcode = code[i];
    const double argument = code[i + 1];
    if (!isWholeIn(opcode, 0.0, static_cast<double>(kLastPureOp))) return kUnknownOpcode;
    const auto op = static_cast<std::int32_t>(opcode);
    if (op == kSlotPushConstant) {
      depth += 1;
    } else if (op == kSlotPushInput) {
      if (!isWholeIn(argument, 0.0, kSlotMaxInputIndex)) return kInputOutOfRange;
      // Index 3 alone gives 4: lower inputs the program never reads still count, because inputs
      // are looked up by position.
      inputs = std::max(inputs, static_cast<std::size_t>(argument) + 1);
      depth += 1;
    } else if (pureOpArity(op) == kNaryArity) {
      if (!isWholeIn(argument, 1.0, kSlotMaxOperandCount)) return kCountOutOfRange;
      if (depth < argument) return kStackUnderflow;
      // N operands become one result: depth 5 with argument 3 leaves 3.
      depth = depth - argument + 1;
    } else if (pureOpArity(op) == 2) {
      if (!(argument == 0.0)) return kArgumentNotZero;
      if (depth < 2) return kStackUnderflow;
      depth -= 1;
    } else {
      if (!(argument == 0.0)) return kArgumentNotZero;
      if (depth == 0) return kStackUnderflow;
    }
  }
  if (depth != 1) return kNotOneValue;
  // Set only after the last check, so a rejected program keeps its earlier count.
  program.inputs = inputs;
  return {};
}

double evaluateSlotProgram(const SlotProgram& program, const double* const* inputs, double sampleRate,
                           SlotRegisters& registers) noexcept {
  const double* code = program.code.data();
  // Clearing the low bit drops an unpaired last number (7 becomes 6), so code[i + 1] stays in
  // bounds.
  const std::size_t count = program.code.size() & ~std::size_t{1};
  std::size_t top = 0;  // number of values on the stack
  // The depth checks below never fire for a validated program; they keep a wrong caller inside registers.
  for (std::size_t i = 0; i < count; i += 2) {
    const double opcodeNumber = code[i];
    // Truncation first, then the range: -0.5 truncates to opcode 0.
    if (!(opcodeNumber > -1.0 && opcodeNumber < static_cast<double>(kLastPureOp + 1))) continue;
    const auto op = static_cast<std::int32_t>(opcodeNumber);
    const double argument = code[i + 1];
    if (op == kSlotPushConstant || op == kSlotPushInput) {
      if (top == registers.size()) continue;
      if (op == kSlotPushConstant) {
        registers[top++] = argument;
      } else {
        const std::size_t input = truncateToIndex(argument);
        // An index at or past the validated count reads as 0 instead of following a pointer that
        // may not exist.
        registers[top++] = input < program.inputs ? *inputs[input] : 0.0;
      }
    } else if (pureOpArity(op) == kNaryArity) {
      const std::size_t n = truncateToIndex(argument);
      if (n == 0 || n > top) continue;
      const std::size_t first = top - n;
      double acc = registers[first];
      // Folds from the left, deepest operand first: with top 4 and n 3 it computes op(op(r1, r2),
      // r3), stores it in register 1 and sets top to 2. With n 1 the operand stays as it is.
      for (std::size_t k = first + 1; k < top; ++k) acc = applyPureOp(op, acc, registers[k], sampleRate);
      registers[first] = acc;
      top = first + 1;
    } else if (pureOpArity(op) == 2) {
      if (top < 2) continue;
      // The value pushed first is the left operand, which matters for operations that do not
      // commute.
      registers[top - 2] = applyPureOp(op, registers[top - 2], registers[top - 1], sampleRate);
      --top;
    } else {
      if (top < 1) continue;
      registers[top - 1] = applyPureOp(op, registers[top - 1], 0.0, sampleRate);
    }
  }
  return registers[0];
}

}  // namespace tavrin
