/*
 * Checks the two steps of a slot program. validateSlotProgram either returns an empty string and
 * stores the input count, or names the first check that failed; evaluateSlotProgram then runs the
 * (opcode, argument) pairs on a stack of registers. Opcode 0 pushes its argument, opcode 1 pushes
 * an input, and a pure operation replaces its operands with one result, so a valid program ends
 * with a single value. Tables drive both steps, and some programs skip validation to hold the
 * evaluator to its bounds.
 */
#include "ops/SlotProgram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Bits.h"
#include "ops/PureOps.h"

namespace tavrin {
namespace {

using test::sameBits;
using test::sameValue;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

struct Refusal {
  const char* label;
  std::vector<double> code;
  const char* message;
};

const std::vector<Refusal>& refusals() {
  // Rows that break two rules fix the order of the checks. 513 numbers are both odd and too long
  // but report the odd count, {2, 0} reports the operand count rather than the empty stack, and
  // {16, 3} reports the argument rather than the underflow. The limit is 512 numbers, so 514 is
  // the shortest even length that is refused.
  static const std::vector<Refusal> cases = {
      {"odd count", {0, 1, 0}, "program must hold (opcode, argument) pairs"},
      {"odd and too long", std::vector<double>(513, 0.0), "program must hold (opcode, argument) pairs"},
      {"514 numbers", std::vector<double>(514, 0.0), "program is longer than the pair limit"},
      {"empty", {}, "program must leave exactly one value"},
      {"two values left", {0, 1, 0, 2}, "program must leave exactly one value"},
      {"opcode 42", {42, 0}, "unknown opcode"},
      {"opcode -1", {-1, 0}, "unknown opcode"},
      {"opcode 2.5", {2.5, 0}, "unknown opcode"},
      {"opcode NaN", {kNaN, 0}, "unknown opcode"},
      {"opcode infinity", {kInf, 0}, "unknown opcode"},
      {"unknown opcode after a good pair", {0, 1, 99, 0}, "unknown opcode"},
      {"input 256", {1, 256, 16, 0}, "input index out of range"},
      {"input 0.5", {1, 0.5}, "input index out of range"},
      {"input -1", {1, -1}, "input index out of range"},
      {"input NaN", {1, kNaN}, "input index out of range"},
      {"n-ary count 0 before the stack", {2, 0}, "N-ary operand count out of range"},
      {"n-ary count 257", {0, 1, 2, 257}, "N-ary operand count out of range"},
      {"n-ary count 1.5", {0, 1, 2, 1.5}, "N-ary operand count out of range"},
      {"n-ary count NaN", {0, 1, 4, kNaN}, "N-ary operand count out of range"},
      {"n-ary underflow", {0, 1, 2, 2}, "stack underflow"},
      {"div is n-ary, so it needs a count", {0, 1, 0, 0, 5, 0}, "N-ary operand count out of range"},
      {"binary argument 1", {0, 1, 0, 2, 9, 1}, "argument must be zero"},
      {"binary argument NaN", {0, 1, 0, 2, 41, kNaN}, "argument must be zero"},
      {"unary argument 1", {0, 1, 16, 1}, "argument must be zero"},
      {"binary underflow", {0, 1, 9, 0}, "stack underflow"},
      {"unary on empty stack", {16, 0}, "stack underflow"},
      {"argument checked before the stack", {16, 3}, "argument must be zero"},
  };
  return cases;
}

TEST(SlotProgramValidation, RefusesWithTheFirstFailingCheck) {
  for (const Refusal& c : refusals()) {
    // The 7 plays an earlier count, so a validator that stored a new count before finishing its
    // checks would be caught.
    SlotProgram program{c.code, 7};
    EXPECT_EQ(validateSlotProgram(program), c.message) << c.label;
    EXPECT_EQ(program.inputs, 7u) << c.label << ": a refused program must keep its input count";
  }
}

struct Evaluation {
  const char* label;
  std::vector<double> code;
  // The count expected after validation: the highest index read plus one, not the number of reads.
  std::size_t inputs;
  double expected;
};

// Inputs 0..255 hold 100 + index, so a result shows which input was read.
const std::vector<Evaluation>& evaluations() {
  // {1, 9, 1, 2, 3, 2} pushes 109 and 102 and subtracts to 7; it needs 10 inputs although it reads
  // two. {0, 10, 0, 4, 0, 3, 3, 3} folds from the deepest value up: 10 - 4 = 6, then 6 - 3 = 3.
  static const std::vector<Evaluation> cases = {
      {"constant", {0, 5}, 0, 5},
      {"constant NaN", {0, kNaN}, 0, kNaN},
      {"constant -0", {0, -0.0}, 0, -0.0},
      {"add", {0, 1, 0, 2, 2, 2}, 0, 3},
      {"mul of three", {0, 2, 0, 3, 0, 4, 4, 3}, 0, 24},
      {"fold of one", {0, 7, 2, 1}, 0, 7},
      {"sub keeps the deeper value left", {0, 10, 0, 4, 3, 2}, 0, 6},
      {"sub folds left to right", {0, 10, 0, 4, 0, 3, 3, 3}, 0, 3},
      {"div by zero", {0, 1, 0, 0, 5, 2}, 0, 0},
      {"floor of input 3", {1, 3, 17, 0}, 4, 103},
      {"input 255", {1, 255, 16, 0}, 256, 355},
      {"negative zero argument", {0, 1, 16, -0.0}, 0, 1},
      {"le with the deeper value left", {0, 1, 0, 2, 9, 0}, 0, 1},
      {"pow", {0, 2, 0, 10, 30, 0}, 0, 1024},
      {"atan2 with y first", {0, 1, 0, -1, 41, 0}, 0, 2.356194490192345},
      {"prewarp at the node's rate", {0, 12000, 31, 0}, 0, 0.9999999999999999},
      {"inputs in expressions", {1, 0, 1, 1, 2, 2, 0, 2, 4, 2}, 2, (100 + 101) * 2},
      {"highest input sets the count", {1, 9, 1, 2, 3, 2}, 10, 7},
      {"min over a run", {0, 5, 0, -2, 0, 9, 0, 3, 7, 4}, 0, -2},
  };
  return cases;
}

class SlotProgramEvaluation : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so registers left dirty by one test never reach
  // another.
  SlotProgramEvaluation() {
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = 100.0 + static_cast<double>(i);
      pointers[i] = &values[i];
    }
    // No case expects -999, so reading a register that was never pushed gives a wrong result
    // instead of a plausible 0.
    registers.fill(-999.0);
  }
  std::array<double, 256> values{};
  // These point into values, so they are valid only as long as the fixture lives.
  std::array<const double*, 256> pointers{};
  SlotRegisters registers{};
};

TEST_F(SlotProgramEvaluation, ValidProgramsGiveTheirValue) {
  for (const Evaluation& c : evaluations()) {
    // Validation must replace the 99, even with 0 for a program that reads no input.
    SlotProgram program{c.code, 99};
    ASSERT_EQ(validateSlotProgram(program), "") << c.label;
    EXPECT_EQ(program.inputs, c.inputs) << c.label;
    // The registers are not refilled between cases, so what the previous program left there must
    // not matter.
    EXPECT_TRUE(sameValue(c.expected, evaluateSlotProgram(program, pointers.data(), 48000.0, registers))) << c.label;
  }
}

TEST_F(SlotProgramEvaluation, ReadsTheCurrentValueBehindEachPointer) {
  SlotProgram program{{1, 0, 0, 0.5, 4, 2}, 0};
  ASSERT_EQ(validateSlotProgram(program), "");
  // Only the first element is read: 8 * 0.5 = 4, where any of the others would give 0.5.
  double block[4] = {8.0, 1.0, 1.0, 1.0};
  const double* inputs[] = {block};
  EXPECT_EQ(evaluateSlotProgram(program, inputs, 48000.0, registers), 4.0);
  // The pointer is followed on each evaluation, so the new value counts without validating again:
  // -2 * 0.5 = -1.
  block[0] = -2.0;
  EXPECT_EQ(evaluateSlotProgram(program, inputs, 48000.0, registers), -1.0);
}

TEST_F(SlotProgramEvaluation, FullLengthProgramsAreValidAndFoldEveryValue) {
  // 255 pushes of 1 and one add over all of them: 256 pairs, 512 numbers, the deepest stack there is.
  std::vector<double> code;
  for (int i = 0; i < 255; ++i) code.insert(code.end(), {0.0, 1.0});
  code.insert(code.end(), {2.0, 255.0});
  ASSERT_EQ(code.size(), 512u);
  SlotProgram program{code, 0};
  ASSERT_EQ(validateSlotProgram(program), "");
  // The sum equals the number of pushes only if each 1 was added exactly once.
  EXPECT_EQ(evaluateSlotProgram(program, pointers.data(), 48000.0, registers), 255.0);

  // 256 input reads fill all 256 registers; only the validator's depth rule refuses it.
  std::vector<double> deep;
  // The indexes end at 255 and the length at 512 numbers, both just inside their limits, so
  // neither of those checks refuses the program first.
  for (int i = 0; i < 256; ++i) deep.insert(deep.end(), {1.0, static_cast<double>(i)});
  SlotProgram tooDeep{deep, 0};
  EXPECT_EQ(validateSlotProgram(tooDeep), "program must leave exactly one value");
}

TEST_F(SlotProgramEvaluation, EveryOpcodeAgreesWithThePureOperation) {
  for (int32_t op = kFirstPureOp; op <= kLastPureOp; ++op) {
    const double a = 0.375, b = -1.25;
    SlotProgram program;
    // The argument is 0 for unary and binary opcodes and the operand count 2 for the folding ones.
    // Since a is pushed first, it is the left operand, as in applyPureOp.
    if (pureOpArity(op) == 1) program.code = {0, a, static_cast<double>(op), 0};
    else if (pureOpArity(op) == 2) program.code = {0, a, 0, b, static_cast<double>(op), 0};
    else program.code = {0, a, 0, b, static_cast<double>(op), 2};
    ASSERT_EQ(validateSlotProgram(program), "") << op;
    EXPECT_TRUE(sameBits(applyPureOp(op, a, pureOpArity(op) == 1 ? 0.0 : b, 44100.0),
                         evaluateSlotProgram(program, pointers.data(), 44100.0, registers)))
        << op;
  }
}

// A caller that skips validation must still stay inside the registers and the inputs it declared.
TEST_F(SlotProgramEvaluation, UnvalidatedProgramsStayInBounds) {
  const std::vector<std::vector<double>> programs = {
      {16, 0},                    // unary on an empty stack
      {0, 1, 9, 0},               // binary with one value
      {0, 1, 2, 300},             // fold deeper than the stack
      {0, 1, 2, kNaN},            // fold count NaN
      {1, 1e12, 1, -5},           // inputs the program never declared
      {kNaN, 0, -3, 0, 1e300, 0}, // opcodes outside the table are skipped
  };
  for (const auto& code : programs) {
    // With 0 declared inputs, both reads in {1, 1e12, 1, -5} fall outside the declared range. The
    // results are dropped, because these rows expect no particular value.
    SlotProgram program{code, 0};
    (void)evaluateSlotProgram(program, pointers.data(), 48000.0, registers);
  }
  // Opcodes are truncated before the range check: -0.5 is opcode 0, 2.9 is add.
  SlotProgram truncated{{-0.5, 7, 2.9, 1}, 0};
  // {-0.5, 7} pushes 7, then {2.9, 1} adds a run of one value and leaves it unchanged.
  EXPECT_EQ(evaluateSlotProgram(truncated, pointers.data(), 48000.0, registers), 7.0);
  std::vector<double> overflow;
  // 400 pushes are more than the 256 registers can hold. The validator would refuse the length, so
  // only the evaluator's own bound applies here.
  for (int i = 0; i < 400; ++i) overflow.insert(overflow.end(), {0.0, static_cast<double>(i)});
  SlotProgram program{overflow, 0};
  EXPECT_EQ(evaluateSlotProgram(program, pointers.data(), 48000.0, registers), 0.0);
}

}  // namespace
}  // namespace tavrin
