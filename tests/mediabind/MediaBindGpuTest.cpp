// The video and live-sources bindings on Mesa's software adapter: frames uploaded and copied into textures
// and read back, a video drawn into player canvases, shared textures drawn into GPU textures. One runtime
// serves the suite, since every device costs time.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MediaBindRig.h"
#include "TestVideoPlatform.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerWebGpu.h"
#include "media/PlayerVideo.h"
#include "views/SharedTextureHandle.h"

namespace tavrin::player {
namespace {

using testing::MediaBindImage;
using testing::MediaBindRig;
using testing::TestVideoScope;

// Scripts run through the rig set up canvases and read pixels back, while withCanvas and onJs hand
// the same canvases to C++ on the JS thread, where the media functions write to their current
// textures. The pixel tests clear a canvas to a known colour first, so an untouched pixel shows as
// clearly as a written one. The helpers are installed once into the suite's shared runtime, and
// the globals that tests set stay there afterwards. Canvas setup is awaited through runAsync
// before clearTo runs, because clearTo uses gpuDevice without creating it.
constexpr const char* kMediaGpuHelpers = R"JS(
  globalThis.gpuDevice = null;
  globalThis.deviceOnce = async () => {
    if (gpuDevice === null) gpuDevice = await (await navigator.gpu.requestAdapter()).requestDevice();
    return gpuDevice;
  };
  // Render target, copy source and copy destination.
  globalThis.canvasWith = async (width, height, format = 'rgba8unorm') => {
    const canvas = __tavrinCanvases.create(width, height);
    canvas.getContext('webgpu').configure({ device: await deviceOnce(), format, usage: 19 });
    canvas.getContext('webgpu').getCurrentTexture();
    return canvas;
  };
  globalThis.clearTo = (canvas, [r, g, b, a]) => {
    const context = canvas.getContext('webgpu');
    const encoder = gpuDevice.createCommandEncoder();
    const pass = encoder.beginRenderPass({ colorAttachments: [{ view: context.getCurrentTexture().createView(),
        loadOp: 'clear', storeOp: 'store', clearValue: { r, g, b, a } }] });
    pass.end();
    gpuDevice.queue.submit([encoder.finish()]);
  };
  // The canvas's RGBA bytes, one pixel per group.
  globalThis.pixels = (canvas) => {
    const bytes = new Uint8Array(__tavrinCanvases.read(canvas));
    const out = [];
    for (let i = 0; i < bytes.length; i += 4) out.push(Array.from(bytes.slice(i, i + 4)).join(','));
    return out.join(' ');
  };
)JS";

using Clock = std::chrono::steady_clock;

// gtest builds a new fixture object for each test, so the rig is static and lives from
// SetUpTestSuite to TearDownTestSuite.
struct MediaBindGpu : ::testing::Test {
  static inline MediaBindRig* rig = nullptr;

  static void SetUpTestSuite() {
    rig = new MediaBindRig();
    rig->run(kMediaGpuHelpers);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }

  // Runs an async body and every task it leads to; answers the lines it logged.
  static std::string runAsync(const std::string& body) {
    // A rejection becomes a log line, so a test that expects "" fails with the error's own text.
    // The finally step sets done either way, which is what ends the wait below.
    rig->run("globalThis.log = []; globalThis.done = false; (async () => {" + body +
             "})().catch((e) => log.push('error: ' + e.constructor.name + ' ' + e.message))"
             ".finally(() => { done = true; });");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The condition does the work: each pass asks the host for done again. The deadline turns a
    // promise that never settles into a failed test instead of a hang.
    while (rig->text("done") != "true" && Clock::now() < deadline) {
    }
    // ASSERT_EQ would need a void function, so a timeout is only recorded here and whatever was
    // logged so far is still returned.
    EXPECT_EQ(rig->text("done"), "true");
    return rig->text("log.join('\\n')");
  }

  // Runs fn on the JS thread with the canvas held by the global `name`.
  template <class Fn>
  static void withCanvas(const std::string& name, Fn fn) {
    // The lambda captures by reference and callers read its results straight afterwards, which
    // relies on onJs finishing it before returning.
    rig->host->onJs([&] {
      jsi::Runtime& rt = *rig->host->host->runtime();
      const auto canvas = readPlayerCanvas(rt, rt.global().getProperty(rt, name.c_str()));
      // fn reads currentTexture, so a canvas without one must stop here. ASSERT_TRUE leaves only
      // this lambda: fn is skipped, but the calling test goes on to its next line.
      ASSERT_TRUE(canvas && canvas->hasCurrentTexture()) << name;
      fn(rt, *canvas);
    });
  }
};

// B, G, R, A pixels: blue = 10 × column + row, green = 100 + row, red = 200, alpha 255.
std::vector<uint8_t> bgraRows(uint32_t width, uint32_t height, size_t bytesPerRow) {
  // The 0x77 fill marks padding and anything else that is not a pixel. It matches no expected
  // value, so bytes read from the wrong place show up.
  std::vector<uint8_t> rows(bytesPerRow * height, 0x77);
  // The second bound on x keeps writes inside rows too short for the width: 8 bytes hold two
  // pixels, and 7 bytes hold one with three bytes of fill left.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width && x < bytesPerRow / 4; ++x) {
      uint8_t* p = &rows[y * bytesPerRow + x * 4];
      p[0] = uint8_t(10 * x + y);
      p[1] = uint8_t(100 + y);
      p[2] = 200;
      p[3] = 255;
    }
  return rows;
}

TEST_F(MediaBindGpu, UploadSwapsBgraAndClipsToTheTexture) {
  // An empty log means the setup raised no error; the target global is then reused by all the
  // cases.
  ASSERT_EQ(runAsync("globalThis.target = await canvasWith(2, 2); clearTo(target, [0, 0, 0, 1]);"), "");
  struct Case {
    const char* name;
    uint32_t width, height;
    size_t bytesPerRow;
    const char* expected;
  };
  // Expected text is R,G,B,A for each pixel, row by row. Column 1 of row 1 has blue 10 × 1 + 1 =
  // 11 and green 100 + 1 = 101, so its B,G,R,A bytes 11,101,200,255 read back as 200,101,11,255.
  const Case cases[] = {
      // 3 × 3 with padded rows, clipped to the 2 × 2 texture.
      {"clipped", 3, 3, 16, "200,100,0,255 200,100,10,255 200,101,1,255 200,101,11,255"},
      // 12 bytes a row are needed unclipped, 8 once clipped: written.
      {"rows fit once clipped", 3, 2, 8, "200,100,0,255 200,100,10,255 200,101,1,255 200,101,11,255"},
      // One row of one pixel: only pixel (0, 0) changes.
      {"smaller", 1, 1, 4, "200,100,0,255 0,0,0,255 0,0,0,255 0,0,0,255"},
      // Rows shorter than the clipped width: nothing is written.
      {"short rows", 3, 3, 7, "0,0,0,255 0,0,0,255 0,0,0,255 0,0,0,255"},
      {"zero width", 0, 3, 16, "0,0,0,255 0,0,0,255 0,0,0,255 0,0,0,255"},
  };
  for (const Case& c : cases) {
    rig->run("clearTo(target, [0, 0, 0, 1]);");
    // Three rows are built whatever the case's size, so a case's height of 1 to 3 stays within the
    // buffer. In the smaller case, the pixels beyond the stated size are real data and would show
    // if they were uploaded.
    const std::vector<uint8_t> rows = bgraRows(3, 3, c.bytesPerRow);
    withCanvas("target", [&](jsi::Runtime&, PlayerCanvasState& canvas) {
      media::uploadVideoFrame(canvas.device->device(), rows.data(), c.bytesPerRow, c.width, c.height,
                              canvas.currentTexture->texture());
    });
    EXPECT_EQ(rig->text("pixels(target)"), c.expected) << c.name;
  }
  rig->run("clearTo(target, [0, 0, 0, 1]);");
  // Stride and size are valid for the target here, so only the null pointer can be what stops the
  // write.
  withCanvas("target", [&](jsi::Runtime&, PlayerCanvasState& canvas) {
    media::uploadVideoFrame(canvas.device->device(), nullptr, 8, 2, 2, canvas.currentTexture->texture());
  });
  EXPECT_EQ(rig->text("pixels(target)"), "0,0,0,255 0,0,0,255 0,0,0,255 0,0,0,255") << "no pixels";
}

// A 3 × 1 red source and a 2 × 2 blue target share 2 × 1 pixels, so the target's top row turns red
// and its bottom row stays blue.
TEST_F(MediaBindGpu, CopyTakesTheCommonExtent) {
  ASSERT_EQ(runAsync("globalThis.from = await canvasWith(3, 1); globalThis.to = await canvasWith(2, 2);"
                     "clearTo(from, [1, 0, 0, 1]); clearTo(to, [0, 0, 1, 1]);"),
            "");
  rig->host->onJs([&] {
    jsi::Runtime& rt = *rig->host->host->runtime();
    const auto from = readPlayerCanvas(rt, rt.global().getProperty(rt, "from"));
    const auto to = readPlayerCanvas(rt, rt.global().getProperty(rt, "to"));
    ASSERT_TRUE(from && to);
    // deviceOnce hands out one cached device, so both textures belong to the device passed here,
    // as WebGPU requires of a copy.
    media::copyVideoTexture(to->device->device(), from->currentTexture->texture(), to->currentTexture->texture());
  });
  EXPECT_EQ(rig->text("pixels(to)"), "255,0,0,255 255,0,0,255 0,0,255,255 0,0,255,255");
}

TEST_F(MediaBindGpu, LinuxLayerRefusesWithItsReason) {
  std::string error;
  rig->host->onJs([&] {
    const auto webGpu = findPlayerWebGpu(*rig->host->host->runtime());
    ASSERT_TRUE(webGpu && webGpu->gpu);
    // A refusal has two parts, a null result and the reason written to error, which is compared
    // once the JS thread is done.
    EXPECT_EQ(media::openPlatformVideo("/tmp/clip.mp4", *webGpu->gpu, error), nullptr);
  });
  EXPECT_EQ(error, media::platformVideoUnavailableReason());
  // The length pins the wording without repeating it; VideoBindingTest.cpp holds the full text and
  // checks it for the same 144 characters.
  EXPECT_EQ(error.size(), 144u);
}

// The draws go through the binding's checks in order: a canvas at all, then a texture, then its
// format, and last the video's size and state. The first three throw, while a mismatch in size or
// state answers false.
TEST_F(MediaBindGpu, VideoDrawsOnlyAReadyFrameOfTheCanvasSize) {
  TestVideoScope video;
  video.log.drawFrame = true;
  // Status 1 is what the binding reports as "ready", and 0 counts as still loading.
  video.log.state.status = 1;
  video.log.state.width = 2;
  video.log.state.height = 2;
  ASSERT_EQ(runAsync(R"JS(
    globalThis.v = __tavrinVideo.open('clip.mp4', new ArrayBuffer(8));
    globalThis.screen = await canvasWith(2, 2);
    globalThis.wide = await canvasWith(3, 2);
    globalThis.bgra = await canvasWith(2, 2, 'bgra8unorm');
    globalThis.bare = __tavrinCanvases.create(2, 2);
    clearTo(screen, [0, 0, 0, 1]);
  )JS"),
            "");
  EXPECT_EQ(rig->outcome("v.draw({})"), "TypeError: a video draws into a player canvas");
  EXPECT_EQ(rig->outcome("v.draw()"), "TypeError: a video draws into a player canvas");
  EXPECT_EQ(rig->outcome("v.draw(bare)"), "Error: the canvas has no texture yet; configure it and get its texture");
  EXPECT_EQ(rig->outcome("v.draw(bgra)"), "TypeError: a video draws into an rgba8unorm canvas");
  EXPECT_EQ(rig->outcome("v.draw(wide)"), "ok false") << "the size differs from the video's";
  video.log.state.status = 0;
  EXPECT_EQ(rig->outcome("v.draw(screen)"), "ok false") << "still loading";
  // This covers every draw so far, so neither the ones that threw nor the ones that answered false
  // reached the platform.
  EXPECT_TRUE(video.log.calls.empty()) << "the platform is not asked to draw";
  video.log.state.status = 1;
  EXPECT_EQ(rig->outcome("v.draw(screen)"), "ok true");
  EXPECT_EQ(video.log.calls, std::vector<std::string>{"draw"});
  // The test video uploads blue 10, green 20, red 30, which the RGBA canvas gives back as
  // 30,20,10.
  EXPECT_EQ(rig->text("pixels(screen)"), "30,20,10,255 30,20,10,255 30,20,10,255 30,20,10,255");
  // The global v outlives this test in the shared runtime, but ~TestVideo writes to gTestVideoLog,
  // which is null once the scope ends. Closing here destroys the video while its log still exists.
  rig->run("v.close();");
  EXPECT_EQ(rig->outcome("v.draw(screen)"), "ok false") << "closed";
  EXPECT_EQ(rig->outcome("v.draw(bgra)"), "TypeError: a video draws into an rgba8unorm canvas")
      << "checks still come first";
  EXPECT_EQ(rig->text("v.state().status"), "failed");
}

// Three kinds of answer are told apart: null when no shared texture is waiting, a TypeError for a
// target that is not a GPU texture, and an object with a reason when a waiting texture was taken
// but not drawn.
TEST_F(MediaBindGpu, DrawSharedChecksTheTextureAndReportsWhyNothingWasDrawn) {
  ASSERT_EQ(runAsync(R"JS(
    const device = await deviceOnce();
    globalThis.texture = device.createTexture({ size: [64, 32], format: 'rgba8unorm', usage: 16 });
  )JS"),
            "");
  EXPECT_EQ(rig->outcome("__tavrinLiveSources.drawShared('camera', 0, texture)"), "ok null")
      << "no shared texture stored";
  EXPECT_EQ(rig->outcome("__tavrinLiveSources.drawShared('camera', 0, {})"),
            "TypeError: a shared texture draws into a GPU texture");
  // The device is a real WebGPU object, so this shows that the check asks for a texture and not
  // just for any host object.
  EXPECT_EQ(rig->outcome("__tavrinLiveSources.drawShared('camera', 0, gpuDevice)"),
            "TypeError: a shared texture draws into a GPU texture");
  const MediaBindImage frame(2, 2, 0);
  ASSERT_EQ(rig->sources->frameIn(LiveSourceKind::camera, 0, frame.view()), PlayerLiveSources::kStored);
  EXPECT_EQ(rig->outcome("__tavrinLiveSources.drawShared('camera', 0, texture)"), "ok null")
      << "a CPU frame is not a shared texture";

  // The handle carries only a kind and a size, which is enough to reach both refusals below.
  const auto store = [](uint32_t width, uint32_t height) {
    return rig->sources->textureIn(LiveSourceKind::syphon, 1,
                                   std::make_shared<SharedTextureHandle>(TAVRIN_PLAYER_TEXTURE_IOSURFACE, width, height));
  };
  // Only the width differs from the 64 × 32 target. The size refusal comes back although this
  // system could not import the texture either, so size is checked first.
  ASSERT_EQ(store(32, 32), PlayerLiveSources::kStored);
  EXPECT_EQ(rig->text("JSON.stringify(__tavrinLiveSources.drawShared('syphon', 1, texture))"),
            R"({"drawn":false,"reason":"the texture is not the shared texture's size"})");
  EXPECT_EQ(rig->outcome("__tavrinLiveSources.drawShared('syphon', 1, texture)"), "ok null")
      << "consumed by the failed draw";
  // The draw that answered null in between did not clear the stored reason.
  EXPECT_EQ(rig->sources->sharedReason(), "the texture is not the shared texture's size");
  // A matching size passes the first check and reaches the import, which replaces the stored
  // reason.
  ASSERT_EQ(store(64, 32), PlayerLiveSources::kStored);
  EXPECT_EQ(rig->text("JSON.stringify(__tavrinLiveSources.drawShared('syphon', 1, texture))"),
            R"({"drawn":false,"reason":"this system imports no shared texture"})");
  EXPECT_EQ(rig->sources->sharedReason(), "this system imports no shared texture");
  // Two textures were stored and each was taken by a failed draw; the draw that found nothing is
  // not counted.
  EXPECT_EQ(rig->text("__tavrinLiveSources.states().find((s) => s.kind === 'syphon').taken"), "2");
}

}  // namespace
}  // namespace tavrin::player
