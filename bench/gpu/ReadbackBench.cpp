/*
 * Times reading a GPU texture back into host memory, once through the player's `readPlayerTexture`
 * and once as a bare WebGPU copy and map. Both benchmarks take their device and a new texture from
 * one shared `Gpu`, and skip with an error if it has no device. The first hands the same staging
 * object to each read, while the second makes and destroys a buffer in each iteration, so its
 * figure includes that allocation.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "tavrin/js/V8Runtime.h"

namespace {

using tavrin::player::PlayerGpu;

struct Gpu {
  std::unique_ptr<tavrin::js::V8Runtime> runtime = tavrin::js::V8Runtime::create(
      tavrin::js::V8RuntimeConfig::hardened("gpu-bench", 512ull << 20));
  // Members are initialised in the order they are declared, so `runtime` has to stay above `gpu`,
  // which is built from it.
  std::shared_ptr<PlayerGpu> gpu = std::make_shared<PlayerGpu>(*runtime, false, nullptr, 0);
  wgpu::Device device;
  Gpu() {
    std::string error;
    device = gpu->createDevice({}, error);
  }
  static Gpu& get() {
    // Made on first use and not deleted, so no teardown of the device or the engine runs at exit.
    static Gpu* shared = new Gpu();
    return *shared;
  }
  wgpu::Texture texture(uint32_t width, uint32_t height) {
    return device.createTexture(
        {{}, wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::RenderAttachment, {width, height, 1}, "bgra8unorm", {}});
  }
};

// As the program's `read` does it: a kept staging buffer, the rows copied out of the map with red and blue
// exchanged on the way (the texture is BGRA, as a view's canvas usually is).
void BM_readPlayerTexture(benchmark::State& state) {
  Gpu& g = Gpu::get();
  if (!g.device) return state.SkipWithError("no device");
  wgpu::Texture texture = g.texture(uint32_t(state.range(0)), uint32_t(state.range(1)));
  // Declared outside the loop so that iterations after the first can reuse what it holds.
  tavrin::player::PlayerReadbackStaging staging;
  for (auto _ : state) {
    std::string error;
    auto read = tavrin::player::readPlayerTexture(*g.gpu, g.device, texture, error, &staging);
    if (!read) return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(read->bytes.data());
  }
}

// The staging buffer, copy, submit and map, without rows copied out or channels swapped.
void BM_bareCopyAndMap(benchmark::State& state) {
  Gpu& g = Gpu::get();
  if (!g.device) return state.SkipWithError("no device");
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  wgpu::Texture texture = g.texture(width, height);
  // WebGPU wants the bytes per row of such a copy to be a multiple of 256; at 4 bytes a pixel,
  // 1280 gives 5120 (20 × 256) and 1920 gives 7680 (30 × 256).
  const uint64_t pitch = tavrin::player::readbackRowPitch(width), size = pitch * height;
  for (auto _ : state) {
    wgpu::Buffer buffer =
        g.device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, size, false});
    wgpu::CommandEncoder encoder = g.device.createCommandEncoder();
    encoder.copyTextureToBuffer({texture, 0, {}}, {buffer, 0, uint32_t(pitch), height}, {width, height, 1});
    g.device.getQueue().submit({encoder.finish()});
    // A `WaitAnyOnly` future completes only inside a wait on it, so the next line is needed before
    // the mapped range may be read.
    wgpu::Future future = buffer.mapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly, nullptr);
    g.gpu->wait(future, UINT64_MAX);
    benchmark::DoNotOptimize(buffer.getConstMappedRange(0, size));
    buffer.unmap();
    buffer.destroy();
  }
}

BENCHMARK(BM_readPlayerTexture)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bareCopyAndMap)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
