// Many WebGPU promises outstanding at once: every one settles as it should, and settling ten times as many
// costs about ten times as much, not a hundred.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "PlayerHarness.h"
#include "gpuProgram.pack.h"

namespace tavrin::player::testing {
namespace {

// Linear settling gives 10, settling that grows with the square gives 100; the rest is slack for a busy machine.
constexpr double kLargestRatio = 30;

struct Settled {
  double seconds = 0;
  size_t fulfilled = 0;
};

// Maps `count` buffers at once, in one task, and waits until every map has settled.
Settled mapAtOnce(CPlayer& player, int count) {
  const size_t from = player.events.lines().size();
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_EQ(player.postWhenRoom({{"do", "hold"}, {"promise", "mapAsync"}, {"count", count}, {"ending", "none"},
                                 {"report", "count"}}),
            TAVRIN_PLAYER_OK);
  const int done = player.events.waitFor(R"("kind":"held")", from);
  Settled settled;
  settled.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  if (done < 0) {
    ADD_FAILURE() << count << " maps never all settled";
    return settled;
  }
  const nlohmann::json held = nlohmann::json::parse(player.events.lines()[size_t(done)]);
  settled.fulfilled = held["fulfilled"].get<size_t>();
  EXPECT_EQ(held["rejected"], 0) << held.dump();
  return settled;
}

TEST(GpuPump, TenThousandMapsAtOnceAllSettleAndCostAboutTenTimesAThousand) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 10000});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
  mapAtOnce(player, 100);  // the first maps pay for what is made once
  const Settled thousand = mapAtOnce(player, 1000);
  const Settled tenThousand = mapAtOnce(player, 10000);
  EXPECT_EQ(thousand.fulfilled, 1000u);
  EXPECT_EQ(tenThousand.fulfilled, 10000u);
  std::printf("1,000 maps settled in %.3f s, 10,000 in %.3f s\n", thousand.seconds, tenThousand.seconds);
  EXPECT_LT(tenThousand.seconds, kLargestRatio * thousand.seconds) << "settling grows faster than the maps";
  ASSERT_EQ(player.post({{"do", "echo"}}), TAVRIN_PLAYER_OK);
  EXPECT_GE(player.events.waitFor(R"("do":"echo")"), 0);
}

}  // namespace
}  // namespace tavrin::player::testing
