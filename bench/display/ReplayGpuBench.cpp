// The GPU side of a replay on Mesa's software adapter, each part beside the bare WebGPU call that does the same
// transfer on the same 1920 × 1080 texture: the read-back of the ground beside a copy-and-map, the upload of
// the raster beside a writeTexture of ready bytes. Every iteration ends when the queue has done its work (a
// one-texel read-back behind it), so work the GPU back end defers is counted too. The composite pass is what
// the other route (a transparent layer laid over the texture on the GPU) would pay in place of the read-back.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display/PlayerSkia.h"
#include "gpu/GPUDevice.h"
#include "gpu/GPUTexture.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "tavrin/js/V8Runtime.h"

namespace {

using namespace tavrin::player;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// The device and helpers the benchmarks below share. gpu is built from *runtime in its
// initialiser, so runtime must stay declared first.
struct ReplayGpuRig {
  std::unique_ptr<tavrin::js::V8Runtime> runtime = tavrin::js::V8Runtime::create(
      tavrin::js::V8RuntimeConfig::hardened("replay-gpu-bench", 512ull << 20));
  std::shared_ptr<PlayerGpu> gpu = std::make_shared<PlayerGpu>(*runtime, false, nullptr, 0);
  wgpu::Device device;
  std::shared_ptr<rnwgpu::GPUDevice> gpuDevice;
  wgpu::Buffer fence;

  ReplayGpuRig() {
    std::string error;
    device = gpu->createDevice({}, error);
    // Leaves gpuDevice and fence empty when no device can be made. The benchmarks test rig.device
    // before they use anything else and skip themselves, so a machine without an adapter reports
    // skips.
    if (!device) return;
    gpuDevice = std::make_shared<rnwgpu::GPUDevice>(device, nullptr, "");
    // 256 bytes, though a drain reads only 4: WebGPU asks for a bytesPerRow that is a multiple of
    // 256 in copies from a texture to a buffer. MapRead may be combined only with CopyDst.
    fence = device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, 256, false});
  }
  static ReplayGpuRig& get() {
    // Built on the first call and never deleted, so the benchmarks share one device and no GPU or
    // JS teardown runs at process exit. Benchmarks call get() ahead of their timed loop, which
    // keeps the set-up out of the figures.
    static ReplayGpuRig* shared = new ReplayGpuRig();
    return *shared;
  }
  wgpu::Texture texture(const std::string& format) const {
    using namespace wgpu::TextureUsage;
    // One texture serves every role here: CopySrc for read-backs and drain, CopyDst for writes,
    // TextureBinding for the composite's layer and RenderAttachment for its target.
    return device.createTexture(
        {{}, CopySrc | CopyDst | TextureBinding | RenderAttachment, {kWidth, kHeight, 1}, format, {}});
  }
  // Returns once the queue has run everything submitted before.
  void drain(const wgpu::Texture& texture) {
    wgpu::CommandEncoder encoder = device.createCommandEncoder();
    // Copies the texel at the origin into fence. Being submitted last, it can finish only after
    // the work queued ahead of it. The texture needs CopySrc usage and a 4-byte texel, which both
    // formats used here have.
    encoder.copyTextureToBuffer({texture, 0, {}}, {fence, 0, 256, 1}, {1, 1, 1});
    device.getQueue().submit({encoder.finish()});
    // With WaitAnyOnly the map completes only through a wait on its future, so this call is what
    // drives it; UINT64_MAX sets no practical time limit.
    gpu->wait(fence.mapAsync(wgpu::MapMode::Read, 0, 4, wgpu::CallbackMode::WaitAnyOnly, nullptr), UINT64_MAX);
    // A buffer that is still mapped can't be used in a submit, so the next drain would fail
    // without this.
    fence.unmap();
  }
};

void BM_ReplayGroundReadBack(benchmark::State& state, const char* format) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  wgpu::Texture texture = rig.texture(format);
  cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(kWidth), int(kHeight));
  // Lives outside the loop and is passed to every read, as is the raster, so the same staging
  // object serves all iterations.
  PlayerReadbackStaging staging;
  for (auto _ : state) {
    std::string error;
    if (!display::readIntoRaster(*rig.gpu, rig.device, texture, raster, &staging, error))
      return state.SkipWithError(error.c_str());
  }
  cairo_surface_destroy(raster);
}
// On a little-endian machine cairo's ARGB32 lies in memory as B, G, R, A. bgra8unorm has that same
// order, while rgba8unorm has red and blue the other way round, so the two captures cover both
// cases.
BENCHMARK_CAPTURE(BM_ReplayGroundReadBack, rgba, "rgba8unorm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplayGroundReadBack, bgra, "bgra8unorm")->Unit(benchmark::kMillisecond);

// Copy and map through a buffer kept across iterations, the rows left where they are.
void BM_BareCopyAndMap(benchmark::State& state) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  wgpu::Texture texture = rig.texture("rgba8unorm");
  // Copies to a buffer need a row pitch that is a multiple of 256. A row here holds 1920 × 4 =
  // 7680 bytes, which is 30 × 256.
  const std::uint64_t pitch = readbackRowPitch(kWidth), size = pitch * kHeight;
  wgpu::Buffer buffer = rig.device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, size, false});
  for (auto _ : state) {
    wgpu::CommandEncoder encoder = rig.device.createCommandEncoder();
    encoder.copyTextureToBuffer({texture, 0, {}}, {buffer, 0, std::uint32_t(pitch), kHeight}, {kWidth, kHeight, 1});
    rig.device.getQueue().submit({encoder.finish()});
    rig.gpu->wait(buffer.mapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly, nullptr), UINT64_MAX);
    // Only the pointer is consumed; no pixel is read by the CPU, which is what separates this
    // figure from the next benchmark's.
    benchmark::DoNotOptimize(buffer.getConstMappedRange(0, size));
    // Needed before the next iteration's copy, since a mapped buffer can't be the target of a
    // submitted command.
    buffer.unmap();
  }
  buffer.destroy();
}
BENCHMARK(BM_BareCopyAndMap)->Unit(benchmark::kMillisecond);

// The same, with the mapped rows copied once into memory of the reader's own: the least any reader that keeps
// the pixels pays.
void BM_BareCopyAndMapIntoMemory(benchmark::State& state) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  wgpu::Texture texture = rig.texture("rgba8unorm");
  const std::uint64_t pitch = readbackRowPitch(kWidth), size = pitch * kHeight;
  wgpu::Buffer buffer = rig.device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, size, false});
  // Tightly packed, 1920 × 1080 × 4 = 8,294,400 bytes. Allocating and zeroing it here keeps that
  // cost out of the loop.
  std::vector<std::uint8_t> kept(std::size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    wgpu::CommandEncoder encoder = rig.device.createCommandEncoder();
    encoder.copyTextureToBuffer({texture, 0, {}}, {buffer, 0, std::uint32_t(pitch), kHeight}, {kWidth, kHeight, 1});
    rig.device.getQueue().submit({encoder.finish()});
    rig.gpu->wait(buffer.mapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly, nullptr), UINT64_MAX);
    const std::uint8_t* rows = buffer.getConstMappedRange(0, size);
    // Goes row by row because source and destination advance by their own strides, pitch on one
    // side and 7680 bytes on the other. The copy must end before unmap, which makes rows invalid.
    for (std::uint32_t y = 0; y < kHeight; ++y)
      std::memcpy(kept.data() + std::size_t{kWidth} * 4 * y, rows + pitch * y, std::size_t{kWidth} * 4);
    benchmark::DoNotOptimize(kept.data());
    buffer.unmap();
  }
  buffer.destroy();
}
BENCHMARK(BM_BareCopyAndMapIntoMemory)->Unit(benchmark::kMillisecond);

// A raster drawn by a replay (here untouched) packed, written into the texture and submitted.
void BM_ReplayUpload(benchmark::State& state, const char* format) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  wgpu::Texture texture = rig.texture(format);
  display::PlayerDrawContext context;
  std::string message;
  // Acquired once and reused by all iterations, so only surface, snapshot, submit and drain are
  // timed. A null recorder leaves its reason in message.
  display::DrawRecorder* recorder = context.acquire(rig.gpuDevice, nullptr, message);
  if (!recorder) return state.SkipWithError(message.c_str());
  for (auto _ : state) {
    // The order is fixed: makeSurface binds the recorder to the texture, snap yields what submit
    // takes, and drain waits for the result to reach the texture.
    if (!recorder->makeSurface(texture, format, kWidth, kHeight)) return state.SkipWithError("no surface");
    if (!context.submit(recorder->snap(), message)) return state.SkipWithError(message.c_str());
    rig.drain(texture);
  }
}
BENCHMARK_CAPTURE(BM_ReplayUpload, rgba, "rgba8unorm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplayUpload, bgra, "bgra8unorm")->Unit(benchmark::kMillisecond);

void BM_BareWriteTexture(benchmark::State& state) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  wgpu::Texture texture = rig.texture("rgba8unorm");
  const std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4, 0x40);
  wgpu::Queue queue = rig.device.getQueue();
  for (auto _ : state) {
    // Unlike a copy through a buffer, writeTexture has no 256-byte rule for its rows, so the plain
    // 1920 × 4 is passed.
    queue.writeTexture({texture, 0, {}}, bytes.data(), bytes.size(), kWidth * 4, kHeight, {kWidth, kHeight, 1});
    // An empty submit is allowed, and queue order puts the write above ahead of it and of the
    // drain that follows.
    queue.submit({});
    rig.drain(texture);
  }
}
BENCHMARK(BM_BareWriteTexture)->Unit(benchmark::kMillisecond);

// The whole replay of an empty list: validation, context, ground read back, nothing drawn, upload.
void BM_ReplayEmptyList(benchmark::State& state) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  display::DisplayTarget target{std::make_shared<rnwgpu::GPUTexture>(rig.texture("rgba8unorm"), ""), kWidth, kHeight};
  // Kept across iterations and cleared only after the loop, so whatever it holds between replays
  // is carried from one to the next.
  display::PlayerSkia skia;
  for (auto _ : state) {
    // A replay returns an empty optional-like value on success; a set one carries the message that
    // ends the benchmark.
    if (auto fault = display::replayDisplayList(skia, *rig.gpu, rig.gpuDevice, {{}, {}, {}}, target))
      return state.SkipWithError(fault->c_str());
    rig.drain(target.texture->texture());
  }
  skia.clear();
}
BENCHMARK(BM_ReplayEmptyList)->Unit(benchmark::kMillisecond);

// Elements of an initializer list are const, so the values are passed to setProperty by reference
// and can't be moved out of the list.
jsi::Object benchObject(jsi::Runtime& rt, std::initializer_list<std::pair<const char*, jsi::Value>> properties) {
  jsi::Object object(rt);
  for (const auto& [name, value] : properties) object.setProperty(rt, name, value);
  return object;
}

jsi::Value benchCall(jsi::Runtime& rt, const jsi::Object& self, const char* method,
                     std::initializer_list<jsi::Value> args) {
  // jsi::Value can't be copied plainly and the list's elements are const, so each is duplicated
  // through the runtime into one contiguous array. The cast to a const pointer below selects the
  // overload taking a pointer and a count over the variadic template.
  std::vector<jsi::Value> values;
  for (const jsi::Value& arg : args) values.emplace_back(rt, arg);
  return self.getPropertyAsFunction(rt, method).callWithThis(rt, self, static_cast<const jsi::Value*>(values.data()),
                                                             values.size());
}

jsi::Value benchText(jsi::Runtime& rt, const char* value) { return jsi::String::createFromAscii(rt, value); }

// Draws one triangle that covers the whole target without a vertex buffer. Indices 0, 1 and 2 give
// corners (0,0), (2,0) and (0,2), which become (-1,1), (3,1) and (-1,-3) in clip space. The
// fragment stage loads the texel at its own pixel position without a sampler, so layer and target
// must be the same size.
constexpr const char* kCompositeShader = R"(@group(0) @binding(0) var layer: texture_2d<f32>;

@vertex
fn vertexMain(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0), 0.0, 1.0);
}

@fragment
fn fragmentMain(@builtin(position) position: vec4f) -> @location(0) vec4f {
  return textureLoad(layer, vec2i(position.xy), 0);
}
)";

// The other route's extra step: a premultiplied layer of the target's size laid over the target with
// source-over blending in one render pass.
void BM_LayerCompositePass(benchmark::State& state) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  // Neither texture is written beforehand. WebGPU presents untouched textures as zeroes, so the
  // layer is fully transparent, yet the pass still shades and blends the full area.
  wgpu::Texture target = rig.texture("rgba8unorm"), layer = rig.texture("rgba8unorm");
  jsi::Runtime& rt = rig.device.runtime();
  const jsi::Object& device = rig.device.js();
  jsi::Value module = benchCall(rt, device, "createShaderModule", {benchObject(rt, {{"code", benchText(rt, kCompositeShader)}})});
  // Gives source + target × (1 - source alpha), which is right for premultiplied colour: 0.25 at
  // alpha 0.5 over 0.8 yields 0.25 + 0.4 = 0.65.
  const auto sourceOver = [&rt] {
    return benchObject(rt, {{"srcFactor", benchText(rt, "one")},
                            {"dstFactor", benchText(rt, "one-minus-src-alpha")},
                            {"operation", benchText(rt, "add")}});
  };
  jsi::Array targets(rt, 1);
  targets.setValueAtIndex(rt, 0, benchObject(rt, {{"format", benchText(rt, "rgba8unorm")},
                                                  {"blend", benchObject(rt, {{"color", sourceOver()}, {"alpha", sourceOver()}})}}));
  // The "auto" layout belongs to this pipeline alone, so the bind group below must take its layout
  // from getBindGroupLayout. module is duplicated for each stage because a jsi::Value would
  // otherwise be moved away.
  jsi::Object pipeline =
      benchCall(rt, device, "createRenderPipeline",
                {benchObject(rt, {{"layout", benchText(rt, "auto")},
                                  {"vertex", benchObject(rt, {{"module", jsi::Value(rt, module)},
                                                              {"entryPoint", benchText(rt, "vertexMain")}})},
                                  {"fragment", benchObject(rt, {{"module", jsi::Value(rt, module)},
                                                                {"entryPoint", benchText(rt, "fragmentMain")},
                                                                {"targets", std::move(targets)}})}})})
          .asObject(rt);
  jsi::Array entries(rt, 1);
  entries.setValueAtIndex(rt, 0, benchObject(rt, {{"binding", 0}, {"resource", benchCall(rt, layer.js(), "createView", {})}}));
  jsi::Value bindGroup = benchCall(
      rt, device, "createBindGroup",
      {benchObject(rt, {{"layout", benchCall(rt, pipeline, "getBindGroupLayout", {0})}, {"entries", std::move(entries)}})});
  jsi::Value targetView = benchCall(rt, target.js(), "createView", {});
  jsi::Object queue = device.getPropertyAsObject(rt, "queue");
  for (auto _ : state) {
    // Rebuilt each time because the array is moved into the pass descriptor.
    jsi::Array attachments(rt, 1);
    // "load" keeps the pixels already in the target, which blending needs; "clear" would discard
    // them.
    attachments.setValueAtIndex(rt, 0, benchObject(rt, {{"view", jsi::Value(rt, targetView)},
                                                        {"loadOp", benchText(rt, "load")},
                                                        {"storeOp", benchText(rt, "store")}}));
    // An encoder is spent once finished and its command buffer can be submitted once, so both are
    // made anew each iteration. The pipeline, bind group and view are reused.
    jsi::Object encoder = benchCall(rt, device, "createCommandEncoder", {}).asObject(rt);
    jsi::Object pass =
        benchCall(rt, encoder, "beginRenderPass", {benchObject(rt, {{"colorAttachments", std::move(attachments)}})}).asObject(rt);
    benchCall(rt, pass, "setPipeline", {jsi::Value(rt, pipeline)});
    benchCall(rt, pass, "setBindGroup", {0, jsi::Value(rt, bindGroup)});
    // Three vertices, one instance: the shader's single triangle.
    benchCall(rt, pass, "draw", {3, 1});
    benchCall(rt, pass, "end", {});
    jsi::Array commands(rt, 1);
    commands.setValueAtIndex(rt, 0, benchCall(rt, encoder, "finish", {}));
    benchCall(rt, queue, "submit", {std::move(commands)});
    rig.drain(target);
  }
}
BENCHMARK(BM_LayerCompositePass)->Unit(benchmark::kMillisecond);

// What every iteration above pays for its end: the one-texel read-back alone.
void BM_DrainOnly(benchmark::State& state) {
  ReplayGpuRig& rig = ReplayGpuRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  wgpu::Texture texture = rig.texture("rgba8unorm");
  // Upload, bare write, empty replay and composite each call drain once an iteration, so this
  // figure is included in theirs. The read-back benchmarks don't call it.
  for (auto _ : state) rig.drain(texture);
}
BENCHMARK(BM_DrainOnly)->Unit(benchmark::kMillisecond);

}  // namespace
