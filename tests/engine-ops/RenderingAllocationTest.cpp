// The rendering-thread parts of this library (evaluating slot programs, the pure operations, rolling and
// publishing state slots) must not allocate. A replaced global operator new counts allocations on the
// thread that asks it to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "AllocationCounter.h"
#include "ops/PureFunctions.h"
#include "ops/PureOps.h"
#include "ops/SlotProgram.h"
#include "state/StateRegistry.h"

namespace tavrin {
namespace {

TEST(RenderingAllocations, EvaluationAndSlotsAllocateNothing) {
  std::vector<SlotProgram> programs = {
      {{0, 5}, 0},
      {{1, 0, 0, 2, 4, 2, 21, 0, 0, 3, 41, 0}, 0},
      {{0, 1, 0, 2, 0, 3, 0, 4, 2, 4, 38, 0}, 0},
  };
  for (SlotProgram& program : programs) ASSERT_EQ(validateSlotProgram(program), "");
  double input = 0.25;
  const double* inputs[] = {&input};
  SlotRegisters registers{};
  StateRegistry registry;
  auto slot = registry.acquire(1, 0);

  std::optional<testing::AllocationScope> counting(std::in_place);
  double sum = 0.0;
  for (int block = 0; block < 100; ++block) {
    registry.advanceBlockEpoch();
    for (const SlotProgram& program : programs) sum += evaluateSlotProgram(program, inputs, 48000.0, registers);
    for (std::int32_t op = 0; op <= 42; ++op) sum += applyPureOp(op, 0.5, 0.25, 48000.0);
    for (const UnaryPureNodeKind& kind : kUnaryPureNodeKinds) sum += kind.function(0.5);
    slot->rollOver(registry.blockEpoch());
    slot->publish(slot->value + 1.0);
  }
  const auto counts = counting->counts();
  counting.reset();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(slot->published, 100.0);
  volatile double keep = sum;  // keeps the loop from being optimised away
  (void)keep;
}

}  // namespace
}  // namespace tavrin
