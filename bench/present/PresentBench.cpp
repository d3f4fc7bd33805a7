/*
 * Times presenting a canvas to an X11 window, the two halves of a publish, a synchronous
 * read-back, and a bare copy into a buffer. The benchmarks share one rig with a JS runtime and a
 * GPU device, and each makes its own canvas from it. A missing device or X server skips a
 * benchmark with a message. After a publish, the runtime context has to be pumped until nothing is
 * pending to bring the frame to the sink.
 */
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>

#include "gpu/GPUDevice.h"
#include "gpu/GPUTexture.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "gpu/PlayerWebGpu.h"
#include "gpu/RuntimeContext.h"
#include "tavrin/js/V8Runtime.h"
#include "views/LinuxXlib.h"
#include "views/PlayerPresenter.h"
#include "views/PlayerPublish.h"

namespace {

using namespace tavrin::player;

// Members are built in declaration order, so runtime must stay above gpu, whose constructor takes
// it. The benchmarks test device for null before using it.
struct PresentBenchRig {
  std::unique_ptr<tavrin::js::V8Runtime> runtime = tavrin::js::V8Runtime::create(
      tavrin::js::V8RuntimeConfig::hardened("present-bench", 512ull << 20));
  std::shared_ptr<PlayerGpu> gpu = std::make_shared<PlayerGpu>(*runtime, false, nullptr, 0);
  std::shared_ptr<PlayerWebGpu> webGpu = std::make_shared<PlayerWebGpu>();
  wgpu::Device device;
  PresentBenchRig() {
    webGpu->gpu = gpu;
    storePlayerWebGpu(*runtime, webGpu);
    std::string error;
    device = gpu->createDevice({}, error);
  }
  // Built on the first call and not deleted, so the runtime and device last for the whole process
  // and are not torn down at exit.
  static PresentBenchRig& get() {
    static PresentBenchRig* shared = new PresentBenchRig();
    return *shared;
  }
  // Fills in the canvas state by hand. CopySrc lets copyTextureToBuffer read from the texture;
  // nothing here draws into it.
  std::shared_ptr<PlayerCanvasState> canvas(uint32_t width, uint32_t height) {
    auto state = std::make_shared<PlayerCanvasState>(width, height);
    state->configured = true;
    state->format = "rgba8unorm";
    state->device = std::make_shared<rnwgpu::GPUDevice>(device, nullptr, "");
    state->currentTexture = std::make_shared<rnwgpu::GPUTexture>(
        device.createTexture({"canvas",
                              wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::TextureBinding |
                                  wgpu::TextureUsage::RenderAttachment,
                              {width, height, 1},
                              "rgba8unorm",
                              {}}),
        "canvas");
    return state;
  }
};

void BM_x11ViewPresent(benchmark::State& state) {
  PresentBenchRig& rig = PresentBenchRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  const char* name = std::getenv("DISPLAY");
  // An Xvfb resets when its last client leaves and refuses connections meanwhile: try again for a moment.
  xcb_connection_t* connection = nullptr;
  // At most 100 attempts 20 ms apart, about two seconds. A failed attempt still returns an object
  // that xcb_disconnect has to release, and the null left behind marks the failure for the test
  // below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    connection = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(connection)) break;
    xcb_disconnect(connection);
    connection = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!name || !connection) return state.SkipWithError("no X server (run under xvfb-run)");
  const uint16_t width = uint16_t(state.range(0)), height = uint16_t(state.range(1));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(connection, window);
  // xcb buffers requests; without the flush the server might not know the window when the
  // presenter is given it.
  xcb_flush(connection);

  auto displayName = std::make_shared<std::string>(name);
  PlayerSurfaceSource source;
  source.window = window;
  source.displayName = displayName->c_str();
  // The source's displayName is a bare character pointer, so owner holds a share of the string to
  // keep it valid.
  source.owner = displayName;
  source.shown = std::make_shared<std::atomic<bool>>(true);
  auto canvas = rig.canvas(width, height);
  {
    // The inner scope destroys the presenter before the displays, window and connection are
    // closed. The lookup ignores its arguments, so undefined will do as the value presented.
    PlayerPresenter presenter(nullptr, [&](jsi::Runtime&, const jsi::Value&) { return canvas; });
    presenter.setSource(source);
    // The first present is left out of the timing, with any setup it does. If it fails, the loop
    // runs no iterations and the cleanup below still happens.
    if (presenter.present(*rig.runtime, jsi::Value::undefined()) != PresentResult::presented)
      state.SkipWithError("not presented");
    for (auto _ : state) {
      if (presenter.present(*rig.runtime, jsi::Value::undefined()) != PresentResult::presented)
        return state.SkipWithError("not presented");
    }
  }
  closeLinuxSurfaceDisplays();
  xcb_destroy_window(connection, window);
  xcb_disconnect(connection);
}

// A due publish on the JS thread, to a sink that takes frames fitted to 960 pixels, in its two parts: the
// staging buffer, copy, submission and map request (`submission`), then the pump settling the map and the
// fitted frame handed to the sink (`settle`). The part not timed runs outside the timing, as it would
// outside the task.
enum class PublishPart { submission, settle };

void publishDue(benchmark::State& state, PublishPart timed) {
  PresentBenchRig& rig = PresentBenchRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  auto context = rnwgpu::async::RuntimeContext::install(*rig.runtime, rig.gpu->instance(), nullptr);
  PlayerPublish publish;
  TavrinPlayerPublishSink sink{};
  sink.size = sizeof sink;
  sink.framesPerSecond = 30;
  // Both registered sizes fit to 960×540 under this limit: 1280×720 scales by 0.75 and 1920×1080
  // by 0.5.
  sink.maxSide = 960;
  sink.frame = [](void*, const TavrinPlayerFrame* frame, uint64_t) { benchmark::DoNotOptimize(frame->pixels[0]); };
  if (publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, sink) != TAVRIN_PLAYER_OK) return state.SkipWithError("not attached");
  auto canvas = rig.canvas(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const wgpu::Texture& texture = canvas->currentTexture->texture();
  const bool settleTimed = timed == PublishPart::settle;
  uint64_t now = 0;
  for (auto _ : state) {
    if (settleTimed) state.PauseTiming();
    // One second in nanoseconds, against about 33 ms between frames at 30 a second, so a frame is
    // due at each publish.
    now += 1'000'000'000;
    publish.publish(gpuPublishCanvas(rig.device, texture, context), now);
    if (settleTimed) {
      state.ResumeTiming();
    } else {
      // The pump below drains the work before the next publish, so no map stays pending across
      // iterations. In either mode the clock is running again when the iteration ends.
      state.PauseTiming();
    }
    while (context->hasPendingWork()) context->processEvents();
    if (!settleTimed) state.ResumeTiming();
  }
  // Each iteration must have published one frame; lost frames would make the figure look cheaper,
  // so they fail the run.
  if (publish.states().at(0).published != uint64_t(state.iterations())) state.SkipWithError("frames were lost");
}

void BM_publishDueOnJsThread(benchmark::State& state) { publishDue(state, PublishPart::submission); }
void BM_publishSettleOnJsThread(benchmark::State& state) { publishDue(state, PublishPart::settle); }

void BM_syncReadBackBeside(benchmark::State& state) {
  PresentBenchRig& rig = PresentBenchRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  auto canvas = rig.canvas(uint32_t(state.range(0)), uint32_t(state.range(1)));
  for (auto _ : state) {
    std::string error;
    // The bytes are in hand when the call returns, so the wait for them falls inside the timing,
    // unlike in the submission benchmark.
    auto read = readPlayerTexture(*rig.gpu, rig.device, canvas->currentTexture->texture(), error);
    if (!read) return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(read->bytes.data());
  }
}

// The part of a due publish that belongs to the GPU back end: the texture-to-buffer copy recorded and submitted
// into a kept buffer, nothing mapped. On a software adapter the submission performs the copy on this thread.
void BM_copyAndSubmitOnly(benchmark::State& state) {
  PresentBenchRig& rig = PresentBenchRig::get();
  if (!rig.device) return state.SkipWithError("no device");
  const uint32_t width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  auto canvas = rig.canvas(width, height);
  // WebGPU wants the row pitch of such a copy to be a multiple of 256 bytes. At four bytes a pixel
  // the registered widths give 5,120 and 7,680, which already are.
  const uint64_t pitch = readbackRowPitch(width);
  wgpu::Buffer buffer =
      rig.device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, pitch * height, false});
  for (auto _ : state) {
    // An encoder cannot be used again after finish, so each iteration makes a new one, while the
    // buffer is created once outside the timing.
    wgpu::CommandEncoder encoder = rig.device.createCommandEncoder();
    encoder.copyTextureToBuffer({canvas->currentTexture->texture(), 0, {}}, {buffer, 0, uint32_t(pitch), height},
                                {width, height, 1});
    rig.device.getQueue().submit({encoder.finish()});
  }
  buffer.destroy();
}

BENCHMARK(BM_x11ViewPresent)->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_syncReadBackBeside)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_publishDueOnJsThread)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_publishSettleOnJsThread)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copyAndSubmitOnly)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
