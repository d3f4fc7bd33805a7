// Small programs written the way WebGPU samples are, through the C interface: what they compute and draw is
// read back exactly, and destroy ends the player cleanly with their device's `lost` handler still waiting.
#include <gtest/gtest.h>

#include <string>

#include "PlayerHarness.h"
#include "samplesProgram.pack.h"

namespace tavrin::player::testing {
namespace {

struct Sample {
  const char* name;
  nlohmann::json message;
  nlohmann::json expected;  // the fields of its answer that must match
};

TEST(GpuSamples, ComputeBundlesAndARenderLoopReadBackWhatTheyMadeAndDestroyEndsCleanly) {
  CPlayer player(packed::samplesProgram(), {.timeLimitMs = 30000});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "init"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"init")"), 0) << ::testing::PrintToString(player.events.lines());
  const Sample samples[] = {
      {"a compute pass read back through mapAsync", {{"do", "compute"}}, {{"doubled", true}, {"last", 126}}},
      {"a render bundle over a cleared frame", {{"do", "bundles"}}, {{"middle", "255,0,0,255"}}},
      {"a render loop awaiting each frame's work", {{"do", "loop"}, {"frames", 30}}, {{"middle", "30,30,30,255"}}},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.name);
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.post(sample.message), TAVRIN_PLAYER_OK);
    const int at = player.events.waitFor(R"("do":")" + sample.message["do"].get<std::string>() + '"', from);
    ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
    const nlohmann::json answer = nlohmann::json::parse(player.events.lines()[size_t(at)]);
    ASSERT_EQ(answer["kind"], "done") << answer.dump();
    for (const auto& [field, value] : sample.expected.items()) EXPECT_EQ(answer[field], value) << field;
  }
  EXPECT_EQ(tavrin_player_destroy(player.handle), TAVRIN_PLAYER_OK);
  player.handle = nullptr;
}

}  // namespace
}  // namespace tavrin::player::testing
