// A player program that holds WebGPU promises of every kind outstanding when the player is destroyed, its
// runtime starts again, or its device is destroyed or lost: the host lives, every promise that can still
// settle settles, and destroy returns. Each case of the table runs in a process of its own, so that one that
// crashes names itself and leaves the others to run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PlayerHarness.h"
#include "gpuProgram.pack.h"

namespace tavrin::player::testing {
namespace {

constexpr const char* kPromiseKinds[] = {
    "lost",          "mapAsync",           "onSubmittedWorkDone", "createComputePipelineAsync",
    "createRenderPipelineAsync", "popErrorScope", "getCompilationInfo", "requestAdapter", "requestDevice"};

enum class Ending { destroy, restart, deviceDestroyed, deviceLost };

struct EndingRow {
  Ending ending;
  const char* name;
  const char* programEnding;  // what the program does in the task that made the promises
};

constexpr EndingRow kEndings[] = {
    {Ending::destroy, "the player destroyed", "none"},
    {Ending::restart, "the runtime started again", "runOutOfMemory"},
    {Ending::deviceDestroyed, "the device destroyed", "destroyDevice"},
    {Ending::deviceLost, "the device lost", "loseDevice"},
};

constexpr int kPromisesPerCase = 8;

// Runs in the case's own process; the answer is its exit status, its complaint on standard error.
[[noreturn]] void runCase(const char* kind, const EndingRow& row) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  {
    CPlayer player(packed::gpuProgram(), {.timeLimitMs = 30000, .heapLimit = 64ull << 20});
    if (player.status != TAVRIN_PLAYER_OK) fail("the player was not made");
    player.post({{"do", "device"}});
    if (player.events.waitFor(R"("do":"device")") < 0) fail("no device: " + ::testing::PrintToString(player.events.lines()));
    const size_t from = player.events.lines().size();
    player.post({{"do", "hold"}, {"promise", kind}, {"count", kPromisesPerCase}, {"ending", row.programEnding}});
    if (row.ending == Ending::restart &&
        player.events.waitFor(R"("kind":"programLost","reason":"restart")", from) < 0)
      fail("the runtime did not start again");
    if (row.ending == Ending::deviceDestroyed || row.ending == Ending::deviceLost) {
      // Each promise settles, whichever way, once its device has gone.
      size_t at = from;
      for (int i = 0; i < kPromisesPerCase; ++i) {
        const int settled = player.events.waitFor(R"("kind":"settled")", at);
        if (settled < 0) fail("only " + std::to_string(i) + " settled: " + ::testing::PrintToString(player.events.lines()));
        at = size_t(settled) + 1;
      }
    }
    if (row.ending != Ending::destroy) {
      player.post({{"do", "echo"}});
      if (player.events.waitFor(R"("do":"echo")", from) < 0) fail("the next message was not answered");
    }
    const TavrinPlayerStatus destroyed = tavrin_player_destroy(player.handle);
    player.handle = nullptr;
    if (destroyed != TAVRIN_PLAYER_OK) fail("destroy answered " + std::to_string(int(destroyed)));
  }
  std::_Exit(0);
}

TEST(GpuTeardown, EveryPendingPromiseKindSurvivesEveryEndingOfItsDeviceRuntimeAndPlayer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const EndingRow& row : kEndings) {
    for (const char* kind : kPromiseKinds) {
      EXPECT_EXIT(runCase(kind, row), ::testing::ExitedWithCode(0), "") << kind << " pending, " << row.name;
    }
  }
}

// The program destroys or loses device after device, each loop ended by the time limit, and the player's
// end then finds them all: the destroyed ones are left alone (dawn.node could not destroy them again).
TEST(GpuTeardown, DevicesTheProgramDestroyedOneAfterAnotherAreLeftAloneWhenThePlayerEnds) {
  CPlayer player(packed::gpuProgram(), {.timeLimitMs = 100});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
  const char* members[] = {"destroy", "createBuffer", "pushErrorScope"};
  for (int round = 0; round < 60; ++round) {
    size_t from = player.events.lines().size();
    ASSERT_EQ(player.postWhenRoom({{"do", "renew"}}), TAVRIN_PLAYER_OK);
    ASSERT_GE(player.events.waitFor(R"("do":"renew")", from), 0);
    from = player.events.lines().size();
    ASSERT_EQ(player.postWhenRoom({{"do", "loop"}, {"cls", "GPUDevice"}, {"member", members[round % 3]}, {"kind", "method"}}),
              TAVRIN_PLAYER_OK);
    ASSERT_GE(player.events.waitFor(R"("message":"timeout: )", from), 0) << "round " << round;
  }
  EXPECT_EQ(tavrin_player_destroy(player.handle), TAVRIN_PLAYER_OK);
  player.handle = nullptr;
}

}  // namespace
}  // namespace tavrin::player::testing
