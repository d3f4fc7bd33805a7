// What GPU use costs a process that goes on: players that get a device, draw and present, then are destroyed,
// and one player that loads a project with a large canvas again and again. Measured as resident memory, in
// the normal build (a sanitizer's own bookkeeping would hide the figures); the first cycles are left out,
// since Mesa, Dawn and the engine fill their caches and pools there.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "PlayerHarness.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "gpu/PlayerWebGpu.h"
#include "host/ScriptHost.h"
#include "playerProgram.pack.h"
#include "tavrin/js/V8Runtime.h"
#include "twoCanvases.pack.h"

namespace tavrin::player {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
// What one cycle may add on average once the caches are full: far below a canvas texture (9.4 MB for the
// large project) or an adapter's share of a runtime.
constexpr double kGrowthPerCycleMiB = 0.1;
// Canvases dropped and not yet collected, at most: the engine's own threshold for external memory is 64 MiB.
constexpr double kWaitingCanvasesMiB = 128;

// Resident bytes once freed heap memory went back to the system.
double residentMiB() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / kMiB;
}

void waitForEvent(testing::PlayerHarness& h, const std::string& text) {
  double time = 0;
  const auto deadline = Clock::now() + testing::kBound;
  while (Clock::now() < deadline) {
    for (const std::string& line : h.events.lines()) {
      ASSERT_EQ(line.find("\"failed\""), std::string::npos) << line;
      if (line.find(text) != std::string::npos) return;
    }
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  FAIL() << "no " << text;
}

TEST(CanvasMemory, PlayersThatDrawAndPresentOnTheGpuGiveTheirMemoryBackWhenDestroyed) {
  constexpr int kFirst = 10, kLast = 40;
  double atFirst = 0;
  for (int cycle = 1; cycle <= kLast; ++cycle) {
    SCOPED_TRACE(cycle);
    {
      testing::PlayerHarness h({.bytecode = tavrin::packed::twoCanvases(), .timeLimitMs = 60000});
      ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
      waitForEvent(h, "\"prepared\"");
      waitForEvent(h, "\"drawn\"");
    }
    if (cycle == kFirst) atFirst = residentMiB();
  }
  const double atLast = residentMiB(), growth = (atLast - atFirst) / (kLast - kFirst);
  std::printf("resident %.1f MiB at cycle %d, %.1f MiB at cycle %d: %.3f MiB a cycle\n", atFirst, kFirst, atLast,
              kLast, growth);
  EXPECT_LT(growth, kGrowthPerCycleMiB) << "MiB a cycle from cycle " << kFirst << " to " << kLast;
}

TEST(CanvasMemory, ALargeCanvasProjectLoadedAgainAndAgainKeepsOneCanvasAlive) {
  testing::PlayerHarness h({.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::mutex mutex;
  uint64_t presents = 0;
  h.onJs([&] {
    // Each frame is read back, as a view or a frame sink presents it: the read waits for the frame's drawing.
    // A hook that waited for nothing would let the program run ahead of Mesa's rasteriser threads, whose
    // context then keeps a scene (about 1.5 MiB) for every frame left waiting, for the rest of its life.
    h.player->presentation().setPresentHook([&](jsi::Runtime& rt, const jsi::Value& value) {
      const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, value);
      if (!canvas || !canvas->hasCurrentTexture()) return PresentResult::presented;
      const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(rt);
      std::string error;
      if (!webGpu || !readPlayerTextureRows(*webGpu->gpu, canvas->device->device(), canvas->currentTexture->texture(),
                                            &webGpu->readStaging, [](const PlayerTextureRows&) {}, error)) {
        ADD_FAILURE() << "the frame was not read back: " << error;
        return PresentResult::presented;
      }
      std::lock_guard lock(mutex);
      ++presents;
      return PresentResult::presented;
    });
  });
  auto presented = [&] {
    std::lock_guard lock(mutex);
    return presents;
  };
  // After full collections: what stays is what nothing can collect. Twice, since what a collected canvas held
  // is let go after the task that collected it, and collected at the next one; Dawn frees a destroyed texture's
  // memory when it processes events.
  auto settled = [&] {
    for (int pass = 0; pass < 2; ++pass) {
      h.onJs([&] {
        jsi::Runtime& rt = *h.player->host()->runtime();
        static_cast<js::V8Runtime&>(rt).collectGarbage();
        if (const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(rt)) webGpu->pump->pump();
      });
    }
    return residentMiB();
  };
  constexpr int kFirst = 10, kLast = 100;
  double atFirst = 1e9, atLast = 1e9, highest = 0, time = 0;
  for (int load = 1; load <= kLast; ++load) {
    SCOPED_TRACE(load);
    const uint64_t before = presented();
    ASSERT_EQ(h.postWhenRoom(R"({"kind":"project","project":{"name":"large","background":[200,10,10,255],)"
                             R"("canvas":{"width":2048,"height":1152}}})"),
              TAVRIN_PLAYER_OK);
    const auto deadline = Clock::now() + testing::kBound;
    while (presented() == before && Clock::now() < deadline) {
      ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
      h.sync();
    }
    ASSERT_GT(presented(), before);
    // The least of three readings at each end: the driver gives a texture's memory back in its own time.
    if (load >= kFirst && load < kFirst + 3) atFirst = std::min(atFirst, settled());
    if (load > kLast - 3) atLast = std::min(atLast, settled());
    if (load >= kFirst + 3) highest = std::max(highest, residentMiB());
  }
  // One canvas's texture more at either end is the driver's timing, not a leak. The leak this guards against
  // kept one for every load.
  const double kCanvasMiB = 2048.0 * 1152 * 4 / kMiB;
  std::printf("resident %.1f MiB at load %d, %.1f MiB at load %d: %.3f MiB a load; highest %.1f MiB\n", atFirst,
              kFirst, atLast, kLast, (atLast - atFirst) / (kLast - kFirst), highest);
  EXPECT_LT(atLast - atFirst, kGrowthPerCycleMiB * (kLast - kFirst) + kCanvasMiB)
      << "MiB from load " << kFirst << " to " << kLast;
  // An old canvas is let go at once by the program or waits for a collection, which the engine, told what the
  // textures hold, makes before many pile up (each holds 9 MiB; a hundred loads would pile up 900 MiB).
  EXPECT_LT(highest - atFirst, kWaitingCanvasesMiB);
}

}  // namespace
}  // namespace tavrin::player
