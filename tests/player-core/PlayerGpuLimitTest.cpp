// Every member of every WebGPU class a program can reach, called in a loop until a short time limit ends the
// task: the program hears the time-out, the next message is answered, and the process lives. The time-out
// lands inside a call into the WebGPU addon as often as not.
//
// CI walks the table once (a row's abort shows at once: it is the class, not a rare timing); by hand,
// TAVRIN_GPU_LOOP_TRIALS=20 walks it twenty times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "PlayerHarness.h"
#include "gpuProgram.pack.h"

namespace tavrin::player::testing {
namespace {

constexpr uint32_t kLoopLimitMs = 100;
constexpr const char* kTimedOut = R"("kind":"runtimeError","message":"timeout: )";

int trials() {
  const char* set = std::getenv("TAVRIN_GPU_LOOP_TRIALS");
  return set && std::atoi(set) > 0 ? std::atoi(set) : 1;
}

// Runs in a process of its own, which names on standard error the row it is at: an abort names its row.
[[noreturn]] void walkTable() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  const auto began = std::chrono::steady_clock::now();
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = kLoopLimitMs});
  if (player.status != TAVRIN_PLAYER_OK) fail("the player was not made");
  player.post({{"do", "device"}});
  if (player.events.waitFor(R"("do":"device")") < 0) fail("no device: " + ::testing::PrintToString(player.events.lines()));
  player.post({{"do", "members"}});
  const int listed = player.events.waitFor(R"("do":"members")");
  if (listed < 0) fail("no members");
  const nlohmann::json rows = nlohmann::json::parse(player.events.lines()[size_t(listed)])["members"];
  if (rows.size() < 100) fail("only " + std::to_string(rows.size()) + " members");
  const int count = trials();
  for (int trial = 0; trial < count; ++trial) {
    for (const auto& row : rows) {
      const std::string name = row[0].get<std::string>() + "." + row[1].get<std::string>() + " (" +
                               row[2].get<std::string>() + ")";
      std::fprintf(stderr, "trial %d: %s\n", trial + 1, name.c_str());
      size_t from = player.events.lines().size();
      player.postWhenRoom({{"do", "renew"}});
      if (player.events.waitFor(R"("do":"renew")", from) < 0) fail(name + ": no new device");
      from = player.events.lines().size();
      player.postWhenRoom({{"do", "loop"}, {"cls", row[0]}, {"member", row[1]}, {"kind", row[2]}});
      if (player.events.waitFor(kTimedOut, from) < 0)
        fail(name + ": no time-out: " + ::testing::PrintToString(player.events.lines()));
      player.postWhenRoom({{"do", "echo"}});
      if (player.events.waitFor(R"("do":"echo")", from) < 0) fail(name + ": the next message was not answered");
    }
  }
  const TavrinPlayerStatus destroyed = tavrin_player_destroy(player.handle);
  player.handle = nullptr;
  if (destroyed != TAVRIN_PLAYER_OK) fail("destroy answered " + std::to_string(int(destroyed)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(stdout, "%zu members, %d trials each, %zu loops ended by the limit, 0 aborts, %.1f s\n", rows.size(),
               count, rows.size() * size_t(count), seconds);
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(GpuTimeLimit, EveryMemberOfEveryWebGpuClassLoopedUntilTheLimitEndsWithTheTimeoutAndThePlayerGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(walkTable(), ::testing::ExitedWithCode(0), "");
}

// Each request after the first brings up a new context of the GPU's back end, most of a loop's time: with
// the limit standing still through requests, a loop under one second ran for a minute and a half. Bound as a
// ratio of the limit, generous for a loaded machine.
TEST(GpuTimeLimit, ALoopOfAdapterRequestsEndsAtItsLimitAndLaterRequestsStillEachAnswerANewAdapter) {
  constexpr uint32_t kLimitMs = 500;
  constexpr int kLimitsAtMost = 8;
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = kLimitMs});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
  size_t from = player.events.lines().size();
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_EQ(player.post({{"do", "adapterLoop"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(kTimedOut, from), 0) << ::testing::PrintToString(player.events.lines());
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
  EXPECT_LT(ran.count(), kLimitsAtMost * kLimitMs) << "the limit stood still while the requests ran";
  from = player.events.lines().size();
  ASSERT_EQ(player.post({{"do", "adapters"}}), TAVRIN_PLAYER_OK);
  const int at = player.events.waitFor(R"("kind":"adapters")", from);
  ASSERT_GE(at, 0) << ::testing::PrintToString(player.events.lines());
  const nlohmann::json report = nlohmann::json::parse(player.events.lines()[size_t(at)]);
  EXPECT_GT(report["asked"], 0);
  EXPECT_EQ(report["both"], true);
  EXPECT_EQ(report["distinct"], true);
  std::fprintf(stdout, "%d requests begun in the loop, its time-out %lld ms after the post\n",
               report["asked"].get<int>(), static_cast<long long>(ran.count()));
}

}  // namespace
}  // namespace tavrin::player::testing
