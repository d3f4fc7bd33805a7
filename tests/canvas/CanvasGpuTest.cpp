// Player canvases on Mesa's software adapter: configuring, drawing, resizing and reading back; runtimes
// with a device and canvases started and destroyed; and our own program presenting a project's canvas.
// Every device costs time, so one runtime serves most of the suite.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "PlayerHarness.h"
#include "ThreadPageFaults.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerTextureReadback.h"
#include "gpu/PlayerWebGpu.h"
#include "host/PlayerInstallers.h"
#include "playerProgram.pack.h"

namespace tavrin::player {
namespace {

// Runs JavaScript against the WebGPU bindings and compares the lines it logs with expected text,
// so a failure shows the whole story of a body at once. The helper script has to run after each
// start of a runtime, because its functions are globals there; runAsync then drives one async body
// to its end. The CanvasGpu tests share a host and the device kept in gpuDevice, while the cycle
// test starts and stops a host of its own. The last two tests drive a whole player frame by frame
// and judge it by what a present hook reads back.
std::shared_ptr<void> installThreadFaults(jsi::Runtime& runtime, const PlayerBindingContext&) {
  testing::defineThreadPageFaults(runtime);
  return nullptr;
}

constexpr std::array<PlayerBindingInstaller, 3> kGpuCanvasInstallers = {{
    {"globals", &installPlayerGlobals},
    {"webgpu", &installWebGpu},
    {"thread faults", &installThreadFaults},
}};

// Helpers of the suite's program: one device, a clear to a colour, and a canvas's bytes as text.
constexpr const char* kGpuHelpers = R"JS(
  globalThis.gpuDevice = null;
  globalThis.deviceOnce = async () => {
    if (gpuDevice === null) gpuDevice = await (await navigator.gpu.requestAdapter()).requestDevice();
    return gpuDevice;
  };
  globalThis.clearTo = (canvas, [r, g, b, a]) => {
    const context = canvas.getContext('webgpu');
    const device = context.getConfiguration().device;
    const encoder = device.createCommandEncoder();
    const pass = encoder.beginRenderPass({ colorAttachments: [{ view: context.getCurrentTexture().createView(),
        loadOp: 'clear', storeOp: 'store', clearValue: { r, g, b, a } }] });
    pass.end();
    device.queue.submit([encoder.finish()]);
  };
  // "null", or the byte count and the distinct pixels in order of first appearance.
  globalThis.pixels = (canvas) => {
    const buffer = __tavrinCanvases.read(canvas);
    if (buffer === null) return 'null';
    const bytes = new Uint8Array(buffer);
    const seen = [];
    for (let i = 0; i < bytes.length; i += 4) {
      const pixel = bytes.slice(i, i + 4).join(',');
      if (!seen.includes(pixel)) seen.push(pixel);
    }
    return bytes.length + ' ' + seen.join(' ');
  };
  globalThis.canvasWith = async (width, height, configuration) => {
    const canvas = __tavrinCanvases.create(width, height);
    canvas.getContext('webgpu').configure({ device: await deviceOnce(), ...configuration });
    return canvas;
  };
)JS";

using Clock = std::chrono::steady_clock;

// Runs an async body as one task and every task it leads to; answers the lines it logged.
std::string runAsync(testing::HostHarness& h, const std::string& body) {
  // A rejection becomes a log line, so it turns up in the caller's comparison instead of
  // vanishing, and the finally sets done on both outcomes, so a failing body doesn't run into the
  // deadline. The body is pasted in as it stands: one that ended in a line comment without a
  // newline would swallow the closing brackets.
  EXPECT_FALSE(h.run("globalThis.log = []; globalThis.done = false; (async () => {" + body +
                     "})().catch((e) => log.push('error: ' + e.message)).finally(() => { done = true; });"));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The loop needs no body: each look at done is itself an evaluation in the runtime. The deadline
  // keeps a promise that never settles from hanging the suite.
  while (h.text("done") != "true" && Clock::now() < deadline) {
  }
  // An expectation and not an assertion, so after a timeout the lines logged so far are still
  // returned and show how far the body came.
  EXPECT_EQ(h.text("done"), "true");
  // The doubled backslash leaves the escape for JavaScript to read, so lines are joined by real
  // newlines. An empty log gives an empty string, which the uncaptured error test relies on.
  return h.text("log.join('\\n')");
}

// The host is static because GoogleTest makes a new fixture object for each test. Globals
// therefore carry over from one test to the next: a test that destroys the shared device must set
// gpuDevice back to null, or the next canvasWith would configure a canvas with the dead one.
struct CanvasGpu : ::testing::Test {
  static inline testing::HostHarness* h = nullptr;

  static void SetUpTestSuite() {
    HostConfig config;
    config.timeLimitMs = 60000;
    config.installers = kGpuCanvasInstallers;
    h = new testing::HostHarness(config);
    // Both calls answer something that is true on failure, hence ASSERT_FALSE. The helpers come
    // second because they are defined in the runtime that start brings up.
    ASSERT_FALSE(h->start());
    ASSERT_FALSE(h->run(kGpuHelpers));
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
};

// The first configuration differs from the defaults in format, usage and alpha mode, so a refused
// call that reset any of them would show. After all the refusals the same description, the same
// texture object and the blue pixels must still be there: 2 x 2 pixels of 4 bytes give the 16.
TEST_F(CanvasGpu, ConfigureStoresWhatItReadsAndAFailedOneChangesNothing) {
  // The usage cases pin the conversion to an unsigned 32-bit number: -1 wraps to 4294967295,
  // 4294967297.5 loses its fraction and wraps to 1, NaN becomes 0, and undefined counts as absent
  // and gives 16. A string is refused instead of converted, and the configuration of the call
  // before it stays. An alpha mode of 5 ends as opaque, whereas an unknown string throws. In the
  // expected text "Error TypeError:" is the constructor's name followed by a message that itself
  // begins with TypeError.
  EXPECT_EQ(runAsync(*h, R"JS(
    const device = await deviceOnce();
    const canvas = await canvasWith(2, 2, { format: 'bgra8unorm', usage: 17, alphaMode: 'premultiplied' });
    const context = canvas.getContext('webgpu');
    const texture = context.getCurrentTexture();
    clearTo(canvas, [0, 0, 1, 1]);
    const shown = () => {
      const c = context.getConfiguration();
      return [c.device === device, c.format, c.usage, c.alphaMode, '[' + c.viewFormats.join(',') + ']'].join(' ');
    };
    log.push(shown());
    const refused = [
      ['nothing', undefined],
      ['no format', { device }],
      ['format 7', { device, format: 7 }],
      ['rgba9', { device, format: 'rgba9' }],
      ['Opaque', { device, format: 'rgba8unorm', alphaMode: 'Opaque' }],
      ['a bad view format', { device, format: 'rgba8unorm', viewFormats: ['rgba8unorm', 'nope'] }],
      ['a device that is not one', { device: canvas, format: 'rgba8unorm' }],
      // Read before the format: the device is reported first.
      ['no device and no format', {}],
    ];
    for (const [name, configuration] of refused) {
      try {
        configuration === undefined ? context.configure() : context.configure(configuration);
        log.push(name + ': accepted');
      } catch (e) {
        log.push(name + ': ' + e.constructor.name + ' ' + e.message);
      }
    }
    log.push(shown() + ' ' + (context.getCurrentTexture() === texture) + ' ' + pixels(canvas));
    for (const extra of [{ format: 'rgba8unorm' }, { format: 'rgba8unorm', alphaMode: 5 },
                         { format: 'rgba8unorm', usage: -1 }, { format: 'rgba8unorm', usage: 4294967297.5 },
                         { format: 'rgba8unorm', usage: NaN }, { format: 'rgba8unorm', usage: undefined },
                         { format: 'rgba8unorm', viewFormats: ['rgba8unorm-srgb'] }]) {
      context.configure({ device, ...extra });
      log.push(shown());
    }
    try { context.configure({ device, format: 'rgba8unorm', usage: '16' }); log.push('accepted'); }
    catch (e) { log.push(e.message); }
    log.push(shown());
  )JS"),
            "true bgra8unorm 17 premultiplied []\n"
            "nothing: Error TypeError: configure needs a configuration\n"
            "no format: Error TypeError: a canvas configuration needs a format\n"
            "format 7: Error TypeError: a canvas configuration needs a format\n"
            "rgba9: Error TypeError: rgba9 is not a texture format\n"
            "Opaque: Error TypeError: Opaque is not a canvas alpha mode\n"
            "a bad view format: Error TypeError: nope is not a texture format\n"
            "a device that is not one: Error Exception in HostFunction: Failed to convert GPUDevice\n"
            "no device and no format: Error Exception in HostFunction: Failed to convert GPUDevice\n"
            "true bgra8unorm 17 premultiplied [] true 16 0,0,255,255\n"
            "true rgba8unorm 16 opaque []\n"
            "true rgba8unorm 16 opaque []\n"
            "true rgba8unorm 4294967295 opaque []\n"
            "true rgba8unorm 1 opaque []\n"
            "true rgba8unorm 0 opaque []\n"
            "true rgba8unorm 16 opaque []\n"
            "true rgba8unorm 16 opaque [rgba8unorm-srgb]\n"
            "Exception in HostFunction: Value is a string, expected a number\n"
            "true rgba8unorm 16 opaque [rgba8unorm-srgb]");
}

// Sides are converted before they are compared: 3.9 becomes 3 and '2' becomes 2, so nothing
// changed and the texture stays with its 3 x 2 x 4 = 24 bytes. A height of 5 is a real change.
// Configuring again drops the texture even with the same format.
TEST_F(CanvasGpu, ASideSetToItsValueKeepsTheTextureAndANewOneDropsIt) {
  // A read doesn't create a texture, so null after a change means the old one is gone. The
  // getCurrentTexture call before unconfigure matters: without it the canvas would have no texture
  // already, and the last null would prove nothing about unconfigure.
  EXPECT_EQ(runAsync(*h, R"JS(
    const canvas = await canvasWith(3, 2, { format: 'bgra8unorm' });
    const context = canvas.getContext('webgpu');
    const texture = context.getCurrentTexture();
    clearTo(canvas, [0, 1, 0, 1]);
    canvas.width = 3.9;
    canvas.height = '2';
    log.push((context.getCurrentTexture() === texture) + ' ' + pixels(canvas));
    canvas.height = 5;
    log.push(pixels(canvas));
    const next = context.getCurrentTexture();
    log.push((next === texture) + ' ' + next.width + 'x' + next.height);
    context.configure({ device: await deviceOnce(), format: 'bgra8unorm' });
    log.push(pixels(canvas));
    context.getCurrentTexture();
    context.unconfigure();
    log.push(pixels(canvas));
  )JS"),
            "true 24 0,255,0,255\nnull\nfalse 3x5\nnull\nnull");
}

// The bytes come back as RGBA whatever the canvas's order, so blue in a BGRA canvas reads
// 0,0,255,255. The width of 65 is chosen for its row of 260 bytes: WebGPU copies rows to a buffer
// at multiples of 256, so each takes 512 there. The answer must be 65 x 2 x 4 = 520 bytes, with no
// padding left in it.
TEST_F(CanvasGpu, ReadAnswersRgbaRowsOrNullOrTheReadBacksError) {
  EXPECT_EQ(runAsync(*h, R"JS(
    const never = await canvasWith(2, 2, { format: 'bgra8unorm' });
    log.push('never drawn ' + pixels(never));
    const blue = await canvasWith(2, 2, { format: 'bgra8unorm' });
    clearTo(blue, [0, 0, 1, 1]);
    log.push('bgra blue ' + pixels(blue));
    const wide = await canvasWith(65, 2, { format: 'rgba8unorm' });
    clearTo(wide, [1, 0, 0, 1]);
    log.push('65x2 ' + pixels(wide));
    const half = await canvasWith(2, 2, { format: 'rgba16float' });
    clearTo(half, [1, 1, 1, 1]);
    try { __tavrinCanvases.read(half); log.push('read'); }
    catch (e) { log.push('rgba16float ' + e.constructor.name + ' ' + e.message); }
  )JS"),
            "never drawn null\n"
            "bgra blue 16 0,0,255,255\n"
            "65x2 520 255,0,0,255\n"
            "rgba16float Error only an 8-bit RGBA or BGRA target can be read back");
}

// A canvas read again with nothing written in between is answered from the bytes read before: each answer is
// its own buffer, and any write of the program's is read back.
TEST_F(CanvasGpu, ReadAgainShowsEveryWriteInBetweenAndNoChangeToAnEarlierAnswer) {
  // Filling the first answer with 7 must not reach the bytes the second read is answered from. The
  // bytes 1,2,3,4 are written in the texture's BGRA order and so read back as 3,2,1,4. After the
  // resize getCurrentTexture has to be called, or the read would answer null; the new texture has
  // one pixel, and WebGPU starts it as zeros.
  EXPECT_EQ(runAsync(*h, R"JS(
    const canvas = await canvasWith(2, 1, { format: 'bgra8unorm' });
    const device = await deviceOnce();
    clearTo(canvas, [0, 0, 1, 1]);
    const first = new Uint8Array(__tavrinCanvases.read(canvas));
    first.fill(7);
    log.push('again ' + pixels(canvas));
    clearTo(canvas, [0, 1, 0, 1]);
    log.push('after a pass ' + pixels(canvas));
    device.queue.writeTexture({ texture: canvas.getContext('webgpu').getCurrentTexture() },
                              new Uint8Array([1, 2, 3, 4, 1, 2, 3, 4]), { bytesPerRow: 8 }, [2, 1]);
    log.push('after a write ' + pixels(canvas));
    canvas.width = 1;
    canvas.getContext('webgpu').getCurrentTexture();
    log.push('after a resize ' + pixels(canvas));
  )JS"),
            "again 8 0,0,255,255\n"
            "after a pass 8 0,255,0,255\n"
            "after a write 8 3,2,1,4\n"
            "after a resize 4 0,0,0,0");
}

// Reads of a canvas nothing wrote in between share its pages: each answer is still the program's own to write
// into, and a read costs no canvas's worth of fresh pages (a page fault a page, more than the copy itself).
TEST_F(CanvasGpu, AnswersOfACanvasNothingWroteShareItsPagesAndStayTheirOwn) {
  // The four sampled bytes are a red one, two blue ones, the second of them on page 100, and the
  // last alpha, so an untouched blue answer gives 0,255,255,255 and the single write shows as the
  // 9. The loop touches one byte an answer, each time on another page, and adds 100 x 255 = 25500.
  // An answer covers 1024 pages of 4096 bytes, so a hundred full copies would touch 102400; the
  // bound is an eighth of that, 12800. The last line shows that a new pass leaves an earlier
  // answer as it was.
  EXPECT_EQ(runAsync(*h, R"JS(
    const canvas = await canvasWith(1024, 1024, { format: 'rgba8unorm' });
    clearTo(canvas, [0, 0, 1, 1]);
    const answers = [];
    for (let i = 0; i < 4; ++i) answers.push(new Uint8Array(__tavrinCanvases.read(canvas)));
    answers[2].fill(7);
    answers[3][4096 * 100 + 2] = 9;
    const at = (bytes) => [0, 2, 4096 * 100 + 2, bytes.length - 1].map((i) => bytes[i]).join(',');
    log.push(answers.map(at).join(' '));
    const reads = 100, pages = 1024 * 1024 * 4 / 4096;
    const before = threadPageFaults();
    let sum = 0;
    for (let i = 0; i < reads; ++i) sum += new Uint8Array(__tavrinCanvases.read(canvas))[2 + 4096 * i];
    const faults = threadPageFaults() - before;
    log.push('sum ' + sum + (faults < reads * pages / 8 ? ', shared' : ', ' + faults + ' page faults'));
    clearTo(canvas, [0, 1, 0, 1]);
    log.push('after a pass ' + at(new Uint8Array(__tavrinCanvases.read(canvas))) + ', before it ' + at(answers[0]));
  )JS"),
            "0,255,255,255 0,255,255,255 7,7,7,7 0,255,9,255\n"
            "sum 25500, shared\n"
            "after a pass 0,0,0,255, before it 0,255,255,255");
}

// Dawn copies zeros out of a destroyed texture, or out of none at all, without a word: `read` says why instead.
// A canvas whose sides the device cannot take gets no texture at all.
TEST_F(CanvasGpu, ReadThrowsForATextureThatIsNotWhatItSays) {
  // The limit is read from the device and replaced by MOST in the messages, so the expected text
  // holds on any adapter. Each case asks for the current texture before it reads, because the two
  // can fail apart: a destroyed texture or a lost device still hands out a texture, and only the
  // read throws. Setting a side too large doesn't throw by itself. The last case clears gpuDevice,
  // so the closing line, and the tests after this one, get a new device.
  EXPECT_EQ(runAsync(*h, R"JS(
    const most = (await deviceOnce()).limits.maxTextureDimension2D;
    const named = (text) => text.replaceAll(String(most + 1), 'MOST+1').replaceAll(String(most), 'MOST');
    const drawn = async (width, height) => {
      const canvas = await canvasWith(width, height, { format: 'rgba8unorm' });
      clearTo(canvas, [1, 0, 0, 1]);
      return canvas;
    };
    const cases = [
      ['destroyed by the program', async () => {
        const canvas = await drawn(4, 4);
        canvas.getContext('webgpu').getCurrentTexture().destroy();
        return canvas;
      }],
      ['wider than the device takes', () => canvasWith(most + 1, 2, { format: 'rgba8unorm' })],
      ['grown taller than that after drawing', async () => {
        const canvas = await drawn(4, 4);
        canvas.height = most + 1;
        return canvas;
      }],
      ['on a device that was destroyed', async () => {
        const canvas = await drawn(4, 4);
        (await deviceOnce()).destroy();
        gpuDevice = null;
        return canvas;
      }],
    ];
    for (const [name, make] of cases) {
      const canvas = await make();
      let texture = 'a texture';
      try { canvas.getContext('webgpu').getCurrentTexture(); } catch (e) { texture = named(e.message); }
      try { __tavrinCanvases.read(canvas); log.push(name + ': read'); }
      catch (e) { log.push(name + ': ' + named(e.message) + ' / ' + texture); }
    }
    log.push('a new device reads again: ' + pixels(await drawn(2, 1)));
  )JS"),
            "destroyed by the program: the canvas's texture was destroyed, so it cannot be read back / a texture\n"
            "wider than the device takes: the canvas is MOST+1 by 2 pixels, more than its device takes (MOST a side), "
            "so it cannot be read back / RangeError: the canvas is MOST+1 by 2 pixels, more than its device takes "
            "(MOST a side)\n"
            "grown taller than that after drawing: the canvas is 4 by MOST+1 pixels, more than its device takes "
            "(MOST a side), so it cannot be read back / RangeError: the canvas is 4 by MOST+1 pixels, more than its "
            "device takes (MOST a side)\n"
            "on a device that was destroyed: the canvas's device was lost, so it cannot be read back / a texture\n"
            "a new device reads again: 8 255,0,0,255");
}

TEST_F(CanvasGpu, OneUncapturedErrorIsReportedOnce) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A buffer without any usage is invalid in WebGPU, but createBuffer reports that through the
  // device and doesn't throw, so the log stays empty. The label is what the report is recognised
  // by.
  EXPECT_EQ(runAsync(*h, R"JS(
    const device = await deviceOnce();
    device.createBuffer({ size: 4, usage: 0, label: 'unusable-buffer' });
  )JS"),
            "");
  // Later tasks, in which the error could be delivered again.
  for (int task = 0; task < 3; ++task) EXPECT_FALSE(h->run("0"));
  // Both streams are joined, so it doesn't matter which one the report goes to. The capture ends
  // only after the extra tasks, so a second delivery would be in the text too.
  const std::string err = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  size_t lines = 0;
  // Counts each mention of the label, not lines: a report that named it twice would count as two.
  for (size_t at = err.find("unusable-buffer"); at != std::string::npos; at = err.find("unusable-buffer", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

TEST(CanvasCycles, TwentyRuntimesWithADeviceAndCanvasesLeaveNoNativeObjectAlive) {
  HostConfig config;
  config.timeLimitMs = 60000;
  config.installers = kGpuCanvasInstallers;
  // One harness serves all the cycles and is started again in each, so the helpers have to be run
  // anew every time.
  testing::HostHarness h(config);
  // Only the difference between the two readings is judged, since earlier tests in the same
  // process may have moved the counters already.
  const WebGpuReleaseStats before = readWebGpuReleaseStats();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_FALSE(h.start());
    ASSERT_FALSE(h.run(kGpuHelpers));
    ASSERT_EQ(runAsync(h, R"JS(
      globalThis.kept = [await canvasWith(4, 4, { format: 'rgba8unorm' }),
                         await canvasWith(2, 3, { format: 'bgra8unorm' })];
      for (const canvas of kept) clearTo(canvas, [1, 0, 1, 1]);
      log.push(kept.map(pixels).join(' / '));
    )JS"),
              "64 255,0,255,255 / 24 255,0,255,255");
    // Weak pointers, so that watching the objects doesn't keep them alive. Until the stop the
    // script's kept array holds both canvases, which rules out that a collection took them
    // earlier.
    std::weak_ptr<PlayerWebGpu> webGpu;
    std::weak_ptr<PlayerGpu> gpu;
    std::weak_ptr<rnwgpu::GPUDevice> device;
    std::vector<std::weak_ptr<PlayerCanvasState>> canvases;
    std::vector<std::weak_ptr<rnwgpu::GPUTexture>> textures;
    h.onJs([&] {
      jsi::Runtime& rt = *h.host->runtime();
      {
        // The strong pointers found and canvas live only in this inner block. They must be gone
        // before the stop below, or the test itself would carry native objects past the end of
        // their runtime.
        const std::shared_ptr<PlayerWebGpu> found = findPlayerWebGpu(rt);
        ASSERT_TRUE(found);
        webGpu = found;
        gpu = found->gpu;
        device = found->gpu->liveDevice();
        for (const char* name : {"kept[0]", "kept[1]"}) {
          const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, testing::evaluate(rt, name));
          ASSERT_TRUE(canvas && canvas->currentTexture);
          canvases.push_back(canvas);
          textures.push_back(canvas->currentTexture);
        }
      }
      // An empty weak pointer also counts as expired, so this shows there was a live device for
      // the check after the stop to mean anything.
      EXPECT_FALSE(device.expired());
      h.host->stop();
    });
    EXPECT_TRUE(webGpu.expired());
    EXPECT_TRUE(gpu.expired());
    EXPECT_TRUE(device.expired());
    for (const auto& canvas : canvases) EXPECT_TRUE(canvas.expired());
    for (const auto& texture : textures) EXPECT_TRUE(texture.expired());
  }
  const WebGpuReleaseStats after = readWebGpuReleaseStats();
  // Every binding object died on the JS thread, and some of them through the release queue.
  EXPECT_GT(after.objectsDestroyed, before.objectsDestroyed);
  EXPECT_GT(after.releasesQueued, before.releasesQueued);
  EXPECT_EQ(after.objectsDestroyedOffJsThread, before.objectsDestroyedOffJsThread);
  EXPECT_EQ(after.releasesQueuedOffJsThread, before.releasesQueuedOffJsThread);
}

// Reads back every canvas the program presents, as "<byte count> <distinct pixels>".
void recordPresents(testing::PlayerHarness& h, std::mutex& mutex, std::vector<std::string>& presented) {
  // The hook keeps references to the mutex and the list after this function returns, so both must
  // exist for as long as frames can present.
  h.onJs([&] {
    h.player->presentation().setPresentHook([&](jsi::Runtime& rt, const jsi::Value& value) {
      const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, value);
      const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(rt);
      std::string seen = "no canvas";
      // A present without a readable canvas is still recorded, as "no canvas" or as the read's
      // error text. The callers' counts go up and their comparison then shows the reason.
      if (canvas && webGpu && canvas->hasCurrentTexture()) {
        std::string error;
        const auto read =
            readPlayerTexture(*webGpu->gpu, canvas->device->device(), canvas->currentTexture->texture(), error);
        seen = read ? std::to_string(read->bytes.size()) : error;
        for (size_t i = 0; read && i < read->bytes.size(); i += 4) {
          const std::string pixel = std::to_string(read->bytes[i]) + "," + std::to_string(read->bytes[i + 1]) + "," +
                                    std::to_string(read->bytes[i + 2]) + "," + std::to_string(read->bytes[i + 3]);
          // The leading space ties the search to the start of a pixel: without it 2,64,128,255
          // would be found inside 32,64,128,255 and left out.
          if (seen.find(" " + pixel) == std::string::npos) seen += " " + pixel;
        }
      }
      // Taken only after the read-back, so the test's thread, which asks for the count between
      // frames, doesn't wait for the GPU.
      std::lock_guard lock(mutex);
      presented.push_back(seen);
      return PresentResult::presented;
    });
  });
}

TEST(CanvasPlayer, OurProgramPresentsTheProjectsCanvasInItsColourEveryFrame) {
  testing::PlayerHarness h({.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::mutex mutex;
  std::vector<std::string> presented;  // each present's bytes as "<count> <distinct pixels>"
  recordPresents(h, mutex, presented);
  ASSERT_EQ(h.post(R"({"kind":"project","project":{"name":"lit","background":[32,64,128,255],)"
                   R"("canvas":{"width":5,"height":3}}})"),
            TAVRIN_PLAYER_OK);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return presented.size();
  };
  // Frames come until the device is there and the first one presents.
  double time = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Getting the device is asynchronous, so the number of frames before the first present isn't
  // fixed. The loop stops at that present, which makes the total after three more frames exact.
  while (count() == 0 && Clock::now() < deadline) {
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  ASSERT_GT(count(), 0u);
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  std::lock_guard lock(mutex);
  // The first present and one for each of the three further frames make four. Each holds 5 x 3 x 4
  // = 60 bytes of a single colour, the project's background.
  EXPECT_EQ(presented, std::vector<std::string>(4, "60 32,64,128,255"));
}

// Wider than a device with default limits takes: the program asks for the adapter's limit, so the canvas draws;
// where the adapter cannot hold it, the program says so once and presents nothing.
TEST(CanvasPlayer, AWideProjectGetsADeviceThatHoldsItsCanvas) {
  testing::PlayerHarness h({.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::mutex mutex;
  std::vector<std::string> presented;  // each present's bytes as "<count> <distinct pixels>"
  recordPresents(h, mutex, presented);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return presented.size();
  };
  constexpr const char* kRefused = "is more than the GPU takes";
  auto refusals = [&] {
    size_t found = 0;
    // Each event line that holds the text adds one, so a refusal repeated in a later frame would
    // raise the count above one.
    for (const std::string& line : h.events.lines()) found += line.find(kRefused) != std::string::npos;
    return found;
  };
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(h.post(R"({"kind":"project","project":{"name":"wide","background":[32,64,128,255],)"
                   R"("canvas":{"width":5000,"height":100}}})"),
            TAVRIN_PLAYER_OK);
  double time = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Either outcome ends the wait, because which one comes depends on the adapter the test runs on.
  while (count() == 0 && refusals() == 0 && Clock::now() < deadline) {
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  // Three more frames serve both outcomes: a refusal must not be said again, and a canvas that
  // draws must present once in each.
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The capture began before the project was posted, so a validation error printed to stderr while
  // the device, the canvas or any of its frames was made would be found here.
  EXPECT_EQ(err.find("Validation"), std::string::npos) << err;
  // Held to the end of the test, so count, which locks the same mutex, must not be called from
  // here on. The refusals helper doesn't take it and may be.
  std::lock_guard lock(mutex);
  std::printf("5000 x 100: %zu presents (%s), %zu refusals\n", presented.size(),
              presented.empty() ? "none" : presented.front().c_str(), refusals());
  if (refusals() > 0) {
    EXPECT_EQ(refusals(), 1u);
    EXPECT_TRUE(presented.empty());
  } else {
    // 5000 x 100 pixels of 4 bytes are 2000000 bytes, so the canvas was drawn at its full size and
    // not cut down to a smaller limit.
    EXPECT_EQ(presented, std::vector<std::string>(4, "2000000 32,64,128,255"));
  }
}

}  // namespace
}  // namespace tavrin::player
