// Uncaptured WebGPU errors reach the program's handler in order, each in a task of its own after the call that
// made it, however the handler was set: a handler that makes the next error never recurses into itself.
#include <gtest/gtest.h>

#include "PlayerHarness.h"
#include "gpuProgram.pack.h"

namespace tavrin::player::testing {
namespace {

TEST(GpuUncapturedErrors, EachArrivesInOrderInALaterTaskWhetherTheHandlerIsTheAttributeOrAListener) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 30000});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
  // Deeper than the handler's own recursion inside the call could go (it ended the process at 700).
  constexpr int kChain = 1000;
  constexpr int kBurst = 8;
  for (const char* how : {"attribute", "listener"}) {
    SCOPED_TRACE(how);
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.post({{"do", "uncaptured"}, {"how", how}, {"count", kChain}, {"burst", kBurst}}), TAVRIN_PLAYER_OK);
    const int at = player.events.waitFor(R"("kind":"uncaptured")", from);
    ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
    const nlohmann::json report = nlohmann::json::parse(player.events.lines()[size_t(at)]);
    EXPECT_EQ(report["arrived"], kChain + kBurst);
    EXPECT_EQ(report["nested"], 0) << "a handler ran inside the call that made its error";
    EXPECT_EQ(report["ordered"], true);
  }
}

}  // namespace
}  // namespace tavrin::player::testing
