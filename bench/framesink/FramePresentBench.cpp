/*
 * Times two ways of taking a rendered texture off the GPU: presenting it to a frame sink over the
 * copy route, and reading it back directly. Both use one lazily made device and a texture of the
 * same format, and both do untimed work first so that set-up cost stays out of the loop. In the
 * present path, the sink's ready callback releases each buffer to the pool it came from, which
 * lets a small pool serve any number of frames.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "runtime/PlayerRecords.h"
#include "tavrin/js/V8Runtime.h"
#include "views/PlayerFrameBuffers.h"

namespace {

using tavrin::player::PlayerFrameBuffers;
using tavrin::player::PlayerGpu;

struct PresentBenchGpu {
  // Members are initialized in declaration order: the runtime must come before `gpu`, which is
  // built from it, and both before the device made in the constructor body.
  std::unique_ptr<tavrin::js::V8Runtime> runtime = tavrin::js::V8Runtime::create(
      tavrin::js::V8RuntimeConfig::hardened("framesink-bench", 512ull << 20));
  std::shared_ptr<PlayerGpu> gpu = std::make_shared<PlayerGpu>(*runtime, false, nullptr, 0);
  wgpu::Device device;
  PresentBenchGpu() {
    std::string error;
    device = gpu->createDevice({}, error);
  }
  static PresentBenchGpu& get() {
    // Made on first use and never deleted, so both benchmarks share one device and no GPU teardown
    // runs at exit.
    static PresentBenchGpu* shared = new PresentBenchGpu();
    return *shared;
  }
  wgpu::Texture texture(uint32_t width, uint32_t height) {
    return device.createTexture(
        {{}, wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::RenderAttachment, {width, height, 1}, "rgba8unorm", {}});
  }
};

// A sink that gives every frame back at once, as a compositor keeping up would.
struct ReleasingSink {
  std::shared_ptr<PlayerFrameBuffers> buffers;
  static void added(void*, const TavrinPlayerFrameBuffer*) {}
  static void removed(void*, uint32_t) {}
  static void ready(void* user, const TavrinPlayerFrameReady* frame) {
    // `user` is the pointer stored in the sink record, so it must still point to a live
    // ReleasingSink whenever a frame is announced.
    static_cast<ReleasingSink*>(user)->buffers->release(frame->id, -1);
  }
};

void BM_copyRoutePresent(benchmark::State& state) {
  PresentBenchGpu& g = PresentBenchGpu::get();
  if (!g.device) return state.SkipWithError("no device");
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  ReleasingSink sink{buffers};
  TavrinPlayerFrameSink record{};
  record.size = sizeof record;
  record.user = &sink;
  // The copy route is the only one offered, so no other can be chosen and measured in its place.
  record.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
  record.routeCount = 1;
  record.formats[0] = tavrin::player::kFrameFourccAb24;
  record.formatCount = 1;
  record.bufferAdded = ReleasingSink::added;
  record.bufferRemoved = ReleasingSink::removed;
  record.frameReady = ReleasingSink::ready;
  tavrin::player::PlayerFrameSinkTarget target;
  // The offer is read from the record here, so the routes, formats and callbacks have to be filled
  // in above.
  target.channel = std::make_shared<tavrin::player::FrameSinkChannel>(*tavrin::player::FrameSinkOffer::read(&record));
  target.buffers = buffers;
  target.width = int32_t(width);
  target.height = int32_t(height);
  wgpu::Texture texture = g.texture(width, height);
  tavrin::player::PresentSkip skip{};
  // The steady state: the pool made and its three buffers touched before timing starts.
  for (int i = 0; i < 3; ++i)
    if (buffers->present(target, g.device, g.gpu, texture, skip) != 0) return state.SkipWithError("not presented");
  for (auto _ : state) {
    if (buffers->present(target, g.device, g.gpu, texture, skip) != 0) return state.SkipWithError("not presented");
  }
  // Destroyed outside the timed loop, while the sink that the callbacks point to is still in
  // scope.
  buffers->destroy();
}

void BM_readPlayerTextureBeside(benchmark::State& state) {
  PresentBenchGpu& g = PresentBenchGpu::get();
  if (!g.device) return state.SkipWithError("no device");
  wgpu::Texture texture = g.texture(uint32_t(state.range(0)), uint32_t(state.range(1)));
  std::string warmError;
  // One untimed read, its pixels discarded, keeps first-use cost out of the loop and reports a
  // failing device early.
  if (!tavrin::player::readPlayerTexture(*g.gpu, g.device, texture, warmError)) return state.SkipWithError(warmError.c_str());
  for (auto _ : state) {
    std::string error;
    // The result lives for one iteration, so obtaining and freeing its bytes is part of the time;
    // the pixels alone are 1920 × 1080 × 4 = 8,294,400 bytes.
    auto read = tavrin::player::readPlayerTexture(*g.gpu, g.device, texture, error);
    if (!read) return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(read->bytes.data());
  }
}

BENCHMARK(BM_readPlayerTextureBeside)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copyRoutePresent)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
