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
  explicit MemoryPlayer(uint64_t heapLimit = 0) : player{packed::gpuMemoryProgram(), {.timeLimitMs = 20000, .heapLimit = heapLimit}} {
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

  // The answer to a message.
  nlohmann::json ask(const nlohmann::json& message) {
    const size_t from = player.events.lines().size();
    EXPECT_EQ(player.postWhenRoom(message), TAVRIN_PLAYER_OK);
    const std::string done = R"("do":")" + message["do"].get<std::string>() + '"';
    const int at = player.events.waitFor(done, from);
    if (at < 0) {
      ADD_FAILURE() << message.dump() << " went unanswered: " << ::testing::PrintToString(player.events.lines());
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(player.events.lines()[size_t(at)]);
  }

  CPlayer player;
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

// What the budget counts is what is made: a size behind a getter is read once, and dawn.node makes that size.
TEST(GpuMemory, ASizeBehindAGetterIsReadOnceAndIsTheSizeMade) {
  MemoryPlayer memory;
  ASSERT_TRUE(memory.ready);
  const size_t from = memory.player.events.lines().size();
  ASSERT_EQ(memory.player.post({{"do", "sizesReadOnce"}}), TAVRIN_PLAYER_OK);
  const int answered = memory.player.events.waitFor(R"("do":"sizesReadOnce")", from);
  ASSERT_GE(answered, 0) << ::testing::PrintToString(memory.player.events.lines());
  const nlohmann::json made = nlohmann::json::parse(memory.player.events.lines()[size_t(answered)]);
  EXPECT_EQ(made["buffer"], 1024) << made.dump();
  EXPECT_EQ(made["bufferReads"], 1) << made.dump();
  EXPECT_EQ(made["texture"], 4) << made.dump();
  EXPECT_EQ(made["textureReads"], 1) << made.dump();
}

// A program that holds what it makes reaches the GPU memory budget (eight times the heap limit) and hears
// what WebGPU says of an allocation the device refuses: a RangeError for a buffer mapped at its creation, and
// otherwise an invalid object and a GPUOutOfMemoryError, caught by the innermost "out-of-memory" error scope
// or heard as an uncaptured error in a later task; a map of such a buffer is rejected. The process holds
// about the budget, and once the program destroys what it held, or lets it go, it can allocate again.
TEST(GpuOutOfMemory, AProgramHoldingBuffersPastTheBudgetHearsWebGpusOutOfMemoryErrorAndGoesOn) {
  constexpr uint64_t kHeap = 64 * kMiB, kBudget = 8 * kHeap, kSize = 64 * kMiB;
  MemoryPlayer memory(kHeap);
  ASSERT_TRUE(memory.ready);
  const size_t from = memory.player.events.lines().size();
  resetPeak();
  const uint64_t before = resident();
  const nlohmann::json held = memory.ask({{"do", "holdMapped"}, {"size", kSize}, {"most", 2 * kBudget / kSize}});
  EXPECT_EQ(held["held"], kBudget / kSize) << held.dump();
  const std::string thrown = held.value("thrown", nlohmann::json()).is_string() ? held["thrown"].get<std::string>() : "";
  EXPECT_EQ(thrown, "RangeError: the buffer's 67108864 bytes would take the GPU memory the program holds (536870912 "
                    "bytes) past the player's budget of 536870912 bytes")
      << held.dump();

  struct Row {
    const char* what;
    nlohmann::json scopes;   // opened outermost first
    bool texture, map;
    nlohmann::json caught;   // per scope, outermost first: "oom", "validation" or null
    bool uncaptured;         // the error goes to the device's listeners
    uint64_t size = kSize;   // the buffer's bytes, or the texture's side
  };
  const Row rows[] = {
      {"an out-of-memory scope", {"out-of-memory"}, false, false, {"oom"}, false},
      {"a validation scope alone", {"validation"}, false, false, {nullptr}, true},
      {"no scope", nlohmann::json::array(), false, false, nlohmann::json::array(), true},
      {"out-of-memory around validation", {"out-of-memory", "validation"}, false, false, {"oom", nullptr}, false},
      {"validation around out-of-memory", {"validation", "out-of-memory"}, false, false, {nullptr, "oom"}, false},
      {"two out-of-memory scopes", {"out-of-memory", "out-of-memory"}, false, false, {nullptr, "oom"}, false},
      {"an internal scope", {"internal"}, false, false, {nullptr}, true},
      {"a texture", {"out-of-memory"}, true, false, {"oom"}, false},
      {"a mapped buffer", {"validation", "out-of-memory"}, false, true, {"validation", "oom"}, false},
      // What the device's limits refuse (256 MiB buffers and 4,096-texel sides on Mesa's software device) is
      // its validation error, whatever the budget.
      {"a buffer past the device's largest", {"validation", "out-of-memory"}, false, false, {"validation", nullptr},
       false, 1024 * kMiB},
      {"a texture past the device's largest side", {"validation", "out-of-memory"}, true, false,
       {"validation", nullptr}, false, 32768},
  };
  nlohmann::json asked = nlohmann::json::array();
  for (const Row& row : rows) {
    const uint64_t size = row.texture && row.size == kSize ? 4096 : row.size;
    asked.push_back({{"scopes", row.scopes}, {"texture", row.texture}, {"map", row.map}, {"size", size}});
  }
  const nlohmann::json refused = memory.ask({{"do", "refused"}, {"rows", asked}});
  ASSERT_EQ(refused["rows"].size(), std::size(rows)) << refused.dump();
  int uncaptured = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const nlohmann::json& got = refused["rows"][i];
    SCOPED_TRACE(row.what);
    uncaptured += row.uncaptured;
    ASSERT_EQ(got["caught"].size(), row.caught.size()) << got.dump();
    for (size_t s = 0; s < row.caught.size(); ++s) {
      const nlohmann::json& caught = got["caught"][s];
      if (row.caught[s].is_null()) {
        EXPECT_TRUE(caught.is_null()) << "scope " << s << ": " << caught.dump();
      } else if (row.caught[s] == "oom") {
        EXPECT_EQ(caught.value("name", ""), "GPUOutOfMemoryError") << caught.dump();
        EXPECT_EQ(caught.value("outOfMemory", false), true) << caught.dump();
        EXPECT_EQ(caught.value("gpuError", false), true) << caught.dump();
        EXPECT_TRUE(caught.value("message", "").starts_with("the ")) << caught.dump();
      } else {
        EXPECT_EQ(caught.value("name", ""), "GPUValidationError") << caught.dump();
      }
    }
    if (row.map) {
      const std::string mapped = got["mapped"].is_string() ? got["mapped"].get<std::string>() : "";
      EXPECT_EQ(mapped, "OperationError: the GPU device refused mapAsync") << got.dump();
    }
  }
  const nlohmann::json events = memory.ask({{"do", "uncaptured"}})["events"];
  ASSERT_EQ(events.size(), size_t(uncaptured)) << events.dump();
  for (const nlohmann::json& event : events) {
    EXPECT_EQ(event.value("name", ""), "GPUOutOfMemoryError") << event.dump();
    EXPECT_EQ(event.value("outOfMemory", false), true) << event.dump();
    EXPECT_EQ(event.value("gpuError", false), true) << event.dump();
    EXPECT_EQ(event.value("inCall", true), false) << "heard inside the call that made it: " << event.dump();
  }
  memory.ask({{"do", "echo"}});
  const uint64_t peak = peakResident();
  const uint64_t growth = peak > before ? peak - before : 0;
  std::printf("holding past a budget of %llu MiB: peak +%llu MiB\n", static_cast<unsigned long long>(kBudget / kMiB),
              static_cast<unsigned long long>(growth / kMiB));
  EXPECT_LT(growth, kBudget + 256 * kMiB + kQuarantine);

  // What the program destroys leaves the count at once; what it only lets go of, at the collection made
  // before a creation would be refused.
  for (const bool destroy : {true, false}) {
    memory.ask({{"do", "letGo"}, {"destroy", destroy}});
    const nlohmann::json again = memory.ask({{"do", "holdMapped"}, {"size", kSize}, {"most", kBudget / kSize}});
    EXPECT_EQ(again["held"], kBudget / kSize) << (destroy ? "destroyed: " : "let go: ") << again.dump();
    EXPECT_TRUE(again["thrown"].is_null()) << (destroy ? "destroyed: " : "let go: ") << again.dump();
  }
  for (size_t i = from; i < memory.player.events.lines().size(); ++i)
    EXPECT_EQ(memory.player.events.lines()[i].find("\"kind\":\"failed\""), std::string::npos)
        << memory.player.events.lines()[i];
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
