// GPU memory a program drops comes back while it runs, and memory past what the player allows is refused
// as WebGPU refuses it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "PlayerHarness.h"
#include "gpuMemoryProgram.pack.h"

namespace tavrin::player::testing {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The process's peak resident bytes since the last reset.
uint64_t peakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

uint64_t resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Sets the peak back to what is resident now, once the allocator gave back what it keeps of the rows before.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A player with a device, and the peak its process reaches while it answers messages.
class MemoryPlayer {
 public:
  MemoryPlayer() {
    EXPECT_EQ(player.status, TAVRIN_PLAYER_OK);
    EXPECT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
    ready = player.events.waitFor(R"("do":"device")") >= 0;
    EXPECT_TRUE(ready) << ::testing::PrintToString(player.events.lines());
  }

  // Posts each message and waits for the answer to the last; answers how far the peak rose above what was
  // resident before.
  uint64_t peakGrowth(const std::vector<nlohmann::json>& messages) {
    const size_t from = player.events.lines().size();
    resetPeak();
    const uint64_t before = resident();
    for (const nlohmann::json& message : messages) EXPECT_EQ(player.postWhenRoom(message), TAVRIN_PLAYER_OK);
    EXPECT_EQ(player.postWhenRoom({{"do", "echo"}}), TAVRIN_PLAYER_OK);
    EXPECT_GE(player.events.waitFor(R"("do":"echo")", from), 0) << ::testing::PrintToString(player.events.lines());
    const uint64_t peak = peakResident();
    return peak > before ? peak - before : 0;
  }

  CPlayer player{packed::gpuMemoryProgram(), {.timeLimitMs = 20000}};
  bool ready = false;
};

struct Drop {
  const char* what;
  int count;
  uint64_t size;
  bool perTask;
  uint64_t bound;  // of the peak's growth
};

// Under ASan the freed memory waits in its quarantine (256 MiB) before it leaves the process.
constexpr uint64_t kQuarantine = kSanitized ? 384 * kMiB : 0;

// Each row in a player of its own, so that nothing the row before left for the collector counts as resident
// before it.
TEST(GpuMemory, DroppedBuffersAndTexturesComeBackWithinTheTaskThatDroppedThem) {
  const Drop drops[] = {
      {"mappedBuffer", 24, 64 * kMiB, false, 512 * kMiB},   // 1,534 MiB before
      {"mappedBuffer", 8, 256 * kMiB, false, 1024 * kMiB},  // 2,047 MiB before
      {"texture", 24, 64 * kMiB, false, 512 * kMiB},        // 1,664 MiB before
      {"stagedBuffer", 24, 64 * kMiB, false, 512 * kMiB},   // 1,534 MiB before
      {"mappedBuffer", 24, 64 * kMiB, true, 512 * kMiB},    // 126 MiB before
  };
  for (const Drop& drop : drops) {
    MemoryPlayer memory;
    if (!memory.ready) return;
    std::vector<nlohmann::json> messages;
    const int posts = drop.perTask ? drop.count : 1;
    for (int i = 0; i < posts; ++i)
      messages.push_back({{"do", "make"}, {"what", drop.what}, {"count", drop.count / posts}, {"size", drop.size}});
    const uint64_t growth = memory.peakGrowth(messages);
    const std::string row = std::to_string(drop.count) + " x " + std::to_string(drop.size / kMiB) + " MiB " +
                            drop.what + (drop.perTask ? " one per task" : " in one task");
    std::printf("%s: peak +%llu MiB\n", row.c_str(), static_cast<unsigned long long>(growth / kMiB));
    EXPECT_LT(growth, drop.bound + kQuarantine) << row;
    const std::vector<std::string> lines = memory.player.events.lines();
    for (const std::string& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << row << ": " << line;
  }
}

// The collections made for dropped objects free nothing the program still holds: what it keeps stays mapped
// and whole, and leaves only when it lets it go.
TEST(GpuMemory, WhatTheProgramKeepsOutlivesTheCollectionsForWhatItDrops) {
  MemoryPlayer memory;
  ASSERT_TRUE(memory.ready);
  CPlayer& player = memory.player;
  ASSERT_EQ(player.post({{"do", "make"}, {"what", "mappedBuffer"}, {"count", 4}, {"size", 64 * kMiB},
                         {"keep", true}}),
            TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "make"}, {"what", "mappedBuffer"}, {"count", 16}, {"size", 64 * kMiB}}),
            TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "kept"}}), TAVRIN_PLAYER_OK);
  const int kept = player.events.waitFor(R"("do":"kept")");
  ASSERT_GE(kept, 0) << ::testing::PrintToString(player.events.lines());
  const nlohmann::json answer = nlohmann::json::parse(player.events.lines()[size_t(kept)]);
  EXPECT_EQ(answer["mapped"], 4) << answer.dump();
  EXPECT_EQ(answer["bytes"], 4 * 64 * kMiB) << answer.dump();
  EXPECT_EQ(answer["filled"], true) << answer.dump();
  const uint64_t dropped = memory.peakGrowth(
      {{{"do", "letGo"}, {"destroy", true}}, {{"do", "make"}, {"what", "mappedBuffer"}, {"count", 8}, {"size", 64 * kMiB}}});
  EXPECT_LT(dropped, 512 * kMiB + kQuarantine);
}

// Buffers made by a descriptor's getter while dawn.node reads it inside its own call: the call and the
// creations after it are answered, and what was dropped in there is collected by the next creation outside.
TEST(GpuMemory, BuffersMadeWhileTheAddonReadsADescriptorAreCollectedAfterItsCall) {
  MemoryPlayer memory;
  ASSERT_TRUE(memory.ready);
  const uint64_t growth = memory.peakGrowth(
      {{{"do", "makeInsideACall"}, {"what", "mappedBuffer"}, {"count", 4}, {"size", 64 * kMiB}},
       {{"do", "make"}, {"what", "mappedBuffer"}, {"count", 8}, {"size", 64 * kMiB}}});
  const int answered = memory.player.events.waitFor(R"("do":"makeInsideACall")");
  ASSERT_GE(answered, 0) << ::testing::PrintToString(memory.player.events.lines());
  EXPECT_EQ(nlohmann::json::parse(memory.player.events.lines()[size_t(answered)])["read"], 1);
  EXPECT_LT(growth, 768 * kMiB + kQuarantine);
}

// Past the time limit a creating call does no work, a collection for it included: the loop ends with the
// time-out and the next message is answered.
TEST(GpuMemoryLimit, ALoopOfDroppedMappedBuffersEndsAtTheTimeLimitAndThePlayerGoesOn) {
  CPlayer player(packed::gpuMemoryProgram(), {.timeLimitMs = 300});
  ASSERT_EQ(player.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(player.post({{"do", "device"}}), TAVRIN_PLAYER_OK);
  ASSERT_GE(player.events.waitFor(R"("do":"device")"), 0) << ::testing::PrintToString(player.events.lines());
  for (int trial = 0; trial < 3; ++trial) {
    const size_t from = player.events.lines().size();
    ASSERT_EQ(player.postWhenRoom({{"do", "make"}, {"what", "mappedBuffer"}, {"count", 1 << 30}, {"size", 64 * kMiB}}),
              TAVRIN_PLAYER_OK);
    // A call that does nothing past the limit answers undefined, and the script meets a TypeError using it
    // before the limit ends it: the time-out is what the program hears.
    EXPECT_GE(player.events.waitFor(R"("kind":"runtimeError","message":"timeout: )", from), 0)
        << ::testing::PrintToString(player.events.lines());
    ASSERT_EQ(player.postWhenRoom({{"do", "echo"}}), TAVRIN_PLAYER_OK);
    EXPECT_GE(player.events.waitFor(R"("do":"echo")", from), 0) << ::testing::PrintToString(player.events.lines());
  }
}

}  // namespace
}  // namespace tavrin::player::testing
