/*
 * Times one tick of a frame sink view attached at 1280 × 720 to a copy-route sink; attach and
 * detach stay outside the timed loop, so their cost is not counted.
 */
#include <benchmark/benchmark.h>

#include "views/LinuxFrameSinkView.h"
#include "views/PlayerFrameBuffers.h"

namespace tavrin::player {
namespace {

void noBufferAdded(void*, const TavrinPlayerFrameBuffer*) {}
void noBufferRemoved(void*, uint32_t) {}
void noFrameReady(void*, const TavrinPlayerFrameReady*) {}

// tick with host functions that do nothing: the view's own cost (mutex, two clock reads, calls).
void BM_frameSinkTick(benchmark::State& state) {
  TavrinPlayerFrameSink sink{};
  sink.size = sizeof sink;
  sink.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
  sink.routeCount = 1;
  sink.bufferAdded = &noBufferAdded;
  sink.bufferRemoved = &noBufferRemoved;
  sink.frameReady = &noFrameReady;
  PlayerViewHost host;
  // An empty std::function throws when called, so these get bodies that do nothing.
  host.frame = [](double) {};
  host.postEvent = [](std::string) {};
  host.postMessage = [](std::string) {};
  host.clockRunning = [](bool) {};
  host.frameBuffers = std::make_shared<PlayerFrameBuffers>();
  LinuxFrameSinkView view(std::move(host));
  TavrinPlayerViewAttach record{};
  record.size = sizeof record;
  record.kind = TAVRIN_PLAYER_VIEW_FRAME_SINK;
  // The record carries the sink's address as an integer; declared before the view, the sink is
  // destroyed after it.
  record.handle = uint64_t(uintptr_t(&sink));
  record.width = 1280;
  record.height = 720;
  record.scale = 1;
  // A refused attach ends the run with an error, so no figure comes from an unattached view.
  if (view.attach(record) != TAVRIN_PLAYER_OK) {
    state.SkipWithError("attach failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(view.tick());
  view.detach();
}
BENCHMARK(BM_frameSinkTick);

}  // namespace
}  // namespace tavrin::player
