// The player's GPU on this machine's software adapter: devices, loss, read-back, and waits that run no
// program code. One runtime and one device serve the whole suite: each costs a good part of a second.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>
#include <map>

#include "GpuTestLoop.h"
#include "gpu/DiscoveryLog.h"
#include "gpu/GPUDevice.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "gpu/PlayerWebGpu.h"

namespace tavrin::player::gputest {
namespace {

struct Warnings {
  std::vector<std::string> lines;
  // The returned function points back at this object, so a Warnings must stay where it is and
  // outlive the PlayerGpu it was given to. The tests therefore declare it first.
  PlayerGpu::WarnFunction function() {
    return [this](std::string_view level, std::string_view message) {
      lines.push_back(std::string(level) + ": " + std::string(message));
    };
  }
};

// ---- without a GPU ---------------------------------------------------------------------------------------

TEST(GpuDiscoveryLog, DawnsWarningsAreLeftOutAndEveryOtherLineKept) {
  // A warning takes its indented context and one blank line with it, while any other line ends it
  // and is kept. In the third row "Warning: a" goes, the shell's line stays, and "Warning: b" goes
  // with the blank line behind it. The same " - While" context stays when it follows an error.
  const struct {
    const char* name;
    const char* written;
    const char* kept;
  } rows[] = {
      {"an adapter passed over, with its context and blank line",
       "Warning: Vulkan shaderUniform*ArrayDynamicIndexing required.\n - While initializing adapter (backend=Vulkan)\n"
       "    at InitializeImpl (PhysicalDeviceVk.cpp:257)\n\n",
       ""},
      {"limits lowered, one line each",
       "Warning: maxDynamicUniformBuffersPerPipelineLayout artificially reduced from 90 to 16.\n"
       "Warning: maxDynamicStorageBuffersPerPipelineLayout artificially reduced from 80 to 16.\n",
       ""},
      {"another thread's lines between them", "Warning: a\nthe shell: a line of its own\nWarning: b\n\n",
       "the shell: a line of its own\n"},
      {"Dawn's errors stay", "Error: the device was lost\n - While x\n", "Error: the device was lost\n - While x\n"},
      {"a blank line not after a warning stays", "one\n\ntwo", "one\n\ntwo"},
      {"a last line without its line feed", "Warning: w\nlast", "last"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gpu::withoutDawnWarnings(row.written), row.kept) << row.name;
  }
}

// Standard error held in a file of the test's own, read as it grows.
class HeldStderr {
 public:
  // Flushing before the swap sends text already buffered to the real standard error. Replacing the
  // descriptor itself, not just the stdio stream, also catches native code that writes to it
  // directly.
  HeldStderr() : file_(memfd_create("held-stderr", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(file_, STDERR_FILENO);
  }
  // Flushed while the descriptor still points at the file, so held text does not spill onto the
  // real standard error once that is restored.
  ~HeldStderr() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buffer[512];
    // pread takes its own offset and leaves the file position alone. That matters because the
    // duplicated descriptor shares the position, and later writes must go on at the end. 600 bytes
    // arrive as 512 and then 88; end of file or an error stops the loop.
    for (ssize_t n, at = 0; (n = pread(file_, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, size_t(n));
    return out;
  }

 private:
  int file_;
  int saved_;
};

TEST(GpuDiscoveryLog, WhatIsWrittenWhileDiscoveringReachesStandardErrorAfterwardsWithoutTheWarnings) {
  // Must be made before the outer QuietDiscovery and outlive it, since the kept lines are written
  // to standard error when that one ends.
  HeldStderr held;
  {
    gpu::QuietDiscovery outer;
    {
      gpu::QuietDiscovery inner;
      std::fputs("Warning: lowered\n", stderr);
    }
    std::fputs("kept\n", stderr);
    // Nothing reaches standard error while discovery lasts, not even when a nested one ends.
    EXPECT_EQ(held.text(), "");
  }
  std::fputs("after\n", stderr);
  // "kept" comes before "after" because the outer guard has passed its text on by the end of the
  // block; the warning written under the inner guard is gone.
  EXPECT_EQ(held.text(), "kept\nafter\n");
}

// ---- on the software adapter -----------------------------------------------------------------------------

struct GpuSuite : ::testing::Test {
  static inline GpuTestLoop* loop = nullptr;
  static inline Warnings* warnings = nullptr;
  static inline std::shared_ptr<PlayerGpu> gpu;
  static inline wgpu::Device device;

  // The order is fixed: the GPU needs the loop's runtime, the loop's context and pump need the
  // GPU's instance, and the device comes last from the finished GPU.
  static void SetUpTestSuite() {
    loop = new GpuTestLoop();
    warnings = new Warnings();
    gpu = std::make_shared<PlayerGpu>(*loop->runtime, false, warnings->function(), 0);
    loop->start(gpu->instance());
    std::string error;
    device = gpu->createDevice({}, error);
    ASSERT_TRUE(device) << error;
  }
  // Runs the set-up backwards: the device and the GPU go while their runtime still exists, and the
  // warnings go last because the GPU's warn function points at them.
  static void TearDownTestSuite() {
    device = {};
    gpu.reset();
    delete loop;
    delete warnings;
  }

  // Gives a texture with every texel the same. The texel must hold exactly one texel of the
  // format, because its length sets the row size: 65 by 2 in rgba8unorm uploads rows of 260 bytes,
  // 520 in all, without padding. CopyDst is for this upload, CopySrc for the read-back.
  wgpu::Texture filled(uint32_t width, uint32_t height, const char* format, const std::vector<uint8_t>& texel) {
    wgpu::Texture texture = device.createTexture(
        {{}, wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst, {width, height, 1}, format, {}});
    // An empty texture has no bytes to write, so it is returned without an upload.
    if (width == 0 || height == 0) return texture;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < width * height; ++i) bytes.insert(bytes.end(), texel.begin(), texel.end());
    device.getQueue().writeTexture({texture, 0, {}}, bytes.data(), bytes.size(), uint32_t(width * texel.size()),
                                   height, {width, height, 1});
    return texture;
  }
};

// A player's WebGPU let go while operations are owed calls each as cancelled; one whose callback throws (an
// allocation that failed) neither ends the process nor keeps the others from their call.
TEST_F(GpuSuite, OwedCallbacksThatThrowAsTheGpuGoesEndNothing) {
  Warnings own;
  std::vector<wgpu::FutureOutcome> called;
  {
    // Lives only in this block, so the closing brace is the moment under test: the GPU goes with
    // three callbacks owed. The warnings and the outcomes are declared outside because they are
    // still used then.
    auto webGpu = std::make_shared<PlayerWebGpu>();
    webGpu->gpu = std::make_shared<PlayerGpu>(*loop->runtime, false, own.function(), 0);
    wgpu::Instance instance = webGpu->gpu->instance();
    ASSERT_TRUE(instance);
    // This promise cannot settle, so a callback can only come from the GPU going away.
    const jsi::Value never = loop->eval("new Promise(() => {})");
    for (int i = 0; i < 3; ++i)
      instance.watch(never, wgpu::CallbackMode::WaitAnyOnly,
                     [&called, i](wgpu::FutureOutcome outcome, jsi::Value, std::string_view) {
                       // Recorded before the throw, so a call that throws still counts. The first
                       // and the last throw and the middle one does not, which puts a throw both
                       // before and after an ordinary call.
                       called.push_back(outcome);
                       if (i != 1) throw std::bad_alloc();
                     });
  }
  EXPECT_EQ(called, std::vector<wgpu::FutureOutcome>(3, wgpu::FutureOutcome::Cancelled));
}

TEST_F(GpuSuite, TheTestAdapterIsUnavailableAndItsDeviceRequestFails) {
  Warnings own;
  // The true asks for the test adapter. Its absence has to show twice: as the error of the device
  // request and as a single warning.
  PlayerGpu testGpu(*loop->runtime, true, own.function(), 0);
  std::string error;
  EXPECT_FALSE(testGpu.createDevice({}, error));
  EXPECT_EQ(error, "no adapter");
  ASSERT_EQ(own.lines.size(), 1u);
  // rfind with position 0 matches only at the start, so this checks the beginning of the line and
  // leaves the rest of the wording free.
  EXPECT_EQ(own.lines[0].rfind("warn: the test adapter is unavailable", 0), 0u) << own.lines[0];
  EXPECT_TRUE(testGpu.testAdapter());
}

TEST_F(GpuSuite, WithoutDawnTheAdapterIsNullAndWarns) {
  Warnings own;
  // A runtime of its own: dawn.node, once loaded, stays with its runtime.
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("no-gpu", 64ull << 20));
  // The path names no file, so loading the addon fails. The adapter must come back null with one
  // warning, not with an exception.
  PlayerGpu noGpu(*runtime, false, own.function(), 0, "/nonexistent/dawn.node");
  EXPECT_FALSE(noGpu.adapter());
  ASSERT_EQ(own.lines.size(), 1u);
  EXPECT_EQ(own.lines[0].rfind("warn: a GPU adapter is unavailable: ", 0), 0u) << own.lines[0];
}

// A player's first GPU set-up (the WebGPU addon loaded into a fresh runtime, Vulkan brought up, an adapter and
// a device asked for) is the GPU's time, not the program's: a limit far shorter than it takes is still unspent
// after it. On a busy machine that set-up outlasted the player's limit, and the program's adapter request, cut
// off inside it, never settled.
TEST_F(GpuSuite, TheGpusOwnSetUpDoesNotSpendTheProgramsTimeLimit) {
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("held", 256ull << 20));
  Warnings own;
  PlayerGpu fresh(*runtime, false, own.function(), 0);
  // Starts before the device is asked for, so the whole set-up falls under the limit unless the
  // GPU code holds the clock.
  runtime->watchTimeLimit(10);
  std::string error;
  wgpu::Device made = fresh.createDevice({}, error);
  std::string after;
  // A spent limit would surface here as a JSError. Its message is kept in after, so a failure
  // shows what ended the script instead of leaving the test by an exception.
  try {
    after = runtime->evaluateJavaScript(std::make_shared<jsi::StringBuffer>("'after'"), "held.js")
                .getString(*runtime)
                .utf8(*runtime);
  } catch (const jsi::JSError& e) {
    after = e.getMessage();
  }
  // Lifted before the assertion below, which returns from the test when it fails.
  runtime->unwatchTimeLimit();
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(after, "after");
  EXPECT_EQ(own.lines, std::vector<std::string>{});
  // The device is lost before its runtime goes; left alive, the promise behind its `lost` would
  // never be freed.
  made.destroy();
}

TEST_F(GpuSuite, TheLiveDeviceIsTheAdoptedOneUntilReleasedOrLost) {
  Warnings own;
  PlayerGpu local(*loop->runtime, false, own.function(), 0);
  std::vector<wgpu::DeviceLostReason> callerSaw;
  wgpu::DeviceDescriptor descriptor;
  descriptor.requiredFeatures = {"float32-blendable"};
  // PlayerGpu follows losses for its own count, and the caller's callback must still be called
  // with the reason.
  descriptor.deviceLostCallbackInfo.callback = [&](const wgpu::Device&, wgpu::DeviceLostReason reason,
                                                   std::string_view) { callerSaw.push_back(reason); };
  std::string error;
  wgpu::Device made = local.createDevice(descriptor, error);
  ASSERT_TRUE(made) << error;
  EXPECT_TRUE(made.hasFeature("float32-blendable"));
  EXPECT_EQ(local.stats().devicesCreated, 1u);

  auto adopted = std::make_shared<rnwgpu::GPUDevice>(made, nullptr, "");
  local.adoptDevice(adopted);
  EXPECT_EQ(local.liveDevice(), adopted);
  // The wrapper's only strong holder is this test, while made keeps the device itself alive. A
  // null answer therefore shows that PlayerGpu does not own what it adopted.
  adopted.reset();
  EXPECT_EQ(local.liveDevice(), nullptr) << "released by its holder";

  adopted = std::make_shared<rnwgpu::GPUDevice>(made, nullptr, "");
  local.adoptDevice(adopted);
  // Here the wrapper is still held, so only the loss can make liveDevice() answer null.
  made.destroy();
  local.instance().processEvents();  // the loss arrives with the next events
  EXPECT_EQ(local.liveDevice(), nullptr) << "lost";
  EXPECT_EQ(local.stats().devicesLost, 1u);
  EXPECT_TRUE(own.lines.empty()) << "a destroyed device is no warning";
  EXPECT_EQ(callerSaw, std::vector<wgpu::DeviceLostReason>{wgpu::DeviceLostReason::Destroyed});
}

// Each row fills a texture and reads it back. Blue stored as B, G, R, A is 255, 0, 0, 255 and must
// return as 0, 0, 255, 255, while srgb bytes come back undecoded. A row with an error expects no
// bytes at all.
TEST_F(GpuSuite, ReadBackGivesRgbaRowsOrTheReason) {
  struct Row {
    const char* name;
    uint32_t width, height;
    const char* format;
    std::vector<uint8_t> texel;
    std::vector<uint8_t> expectedTexel;  // empty: no bytes
    const char* error;
  } rows[] = {
      {"bgra blue", 1, 1, "bgra8unorm", {255, 0, 0, 255}, {0, 0, 255, 255}, ""},
      {"65 wide, pitch 512", 65, 2, "rgba8unorm", {1, 2, 3, 4}, {1, 2, 3, 4}, ""},
      {"srgb as stored", 2, 2, "rgba8unorm-srgb", {10, 128, 200, 77}, {10, 128, 200, 77}, ""},
      {"half floats", 2, 2, "rgba16float", {0, 0, 0, 0, 0, 0, 0, 0}, {}, kReadbackFormatError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    auto read = readPlayerTexture(*gpu, device, filled(row.width, row.height, row.format, row.texel), error);
    if (*row.error) {
      EXPECT_FALSE(read);
      EXPECT_EQ(error, row.error);
      continue;
    }
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->width, row.width);
    EXPECT_EQ(read->height, row.height);
    // The result is packed without row padding: 65 by 2 gives 520 bytes, although the copy uses
    // rows of 512.
    ASSERT_EQ(read->bytes.size(), size_t(row.width) * row.height * 4);
    for (size_t i = 0; i < read->bytes.size(); i += 4)
      ASSERT_EQ(std::vector<uint8_t>(read->bytes.begin() + i, read->bytes.begin() + i + 4), row.expectedTexel)
          << "pixel " << i / 4;
  }
  // A row takes 4 bytes a pixel, rounded up to the multiple of 256 that WebGPU asks of buffer
  // copies: 65 pixels are 260 bytes and become 512, 64 are exactly 256 and stay.
  EXPECT_EQ(readbackRowPitch(65), 512u);
  EXPECT_EQ(readbackRowPitch(64), 256u);
  EXPECT_EQ(readbackRowPitch(0), 0u);
}

// A read that may be stopped goes in bands and asks between them: stopped after the first it fails with its
// reason and leaves nothing behind, and the next read of the same texture gives every row.
TEST_F(GpuSuite, AReadBackStoppedBetweenBandsFailsAndTheNextReadsWhole) {
  // One row more than fits into a band, so the read needs a second band that holds just the last
  // row. A row of 4096 pixels is 16384 bytes, already a multiple of 256.
  const uint32_t width = 4096, height = uint32_t(kReadbackStoppableBand / readbackRowPitch(width)) + 1;
  wgpu::Texture texture = filled(width, height, "rgba8unorm", {9, 8, 7, 6});
  // Shared by both reads, so the second one also shows that a stopped read leaves the staging
  // usable.
  PlayerReadbackStaging staging;
  std::string error;
  int asked = 0;
  // Answers stop at the first question, so asked would pass 1 only if the read went on asking
  // after it was told to stop.
  EXPECT_FALSE(readPlayerTexture(*gpu, device, texture, error, &staging, [&] { return ++asked > 0; }));
  EXPECT_EQ(error, kReadbackStopped);
  EXPECT_EQ(asked, 1) << "asked before the second band only";
  error.clear();
  auto read = readPlayerTexture(*gpu, device, texture, error, &staging, [] { return false; });
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->bytes.size(), size_t(width) * height * 4);
  EXPECT_EQ(std::vector<uint8_t>(read->bytes.end() - 4, read->bytes.end()), (std::vector<uint8_t>{9, 8, 7, 6}))
      << "the last band's last pixel";
}

TEST_F(GpuSuite, ReadBackOfAnEmptyTextureOrOnADestroyedDevice) {
  std::string error;
  // No pixels is a success with no bytes, not a failure, and the error stays empty.
  auto empty = readPlayerTexture(*gpu, device, filled(0, 4, "rgba8unorm", {}), error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_EQ(error, "");

  std::string deviceError;
  // A device of its own, because destroying the suite's shared one would break the tests that
  // follow.
  wgpu::Device doomed = gpu->createDevice({}, deviceError);
  ASSERT_TRUE(doomed) << deviceError;
  wgpu::Texture texture = doomed.createTexture({{}, wgpu::TextureUsage::CopySrc, {4, 4, 1}, "rgba8unorm", {}});
  doomed.destroy();
  EXPECT_FALSE(readPlayerTexture(*gpu, doomed, texture, error));
  EXPECT_EQ(error, kReadbackFailed) << "the map rejects without a message";
}

TEST_F(GpuSuite, AWaitInsideACallRunsNoProgramCode) {
  jsi::Runtime& rt = *loop->runtime;
  wgpu::Texture texture = filled(8, 8, "rgba8unorm", {9, 9, 9, 9});
  // The function captures this test's locals by reference but stays on the shared runtime's global
  // object, so scripts may call it only until the test returns.
  rt.global().setProperty(rt, "readNow", jsi::Function::createFromHostFunction(
                                             rt, jsi::PropNameID::forAscii(rt, "readNow"), 0,
                                             [&](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                               std::string error;
                                               auto read = readPlayerTexture(*gpu, device, texture, error);
                                               // The texture is filled with 9, so a good read gives
                                               // 9 and a failed one gives -1.
                                               return jsi::Value(read ? int(read->bytes[0]) : -1);
                                             }));
  // Also from inside a microtask, where the program's async code usually runs.
  loop->task(
      "globalThis.order = []; Promise.resolve().then(() => order.push('then'));"
      "order.push('read ' + readNow());"
      "Promise.resolve().then(() => { Promise.resolve().then(() => order.push('inner then'));"
      "  order.push('read in microtask ' + readNow()); });");
  // 'then' was queued before the first read and 'inner then' before the second, yet each is logged
  // after its read: waiting inside the call did not drain the program's microtasks.
  EXPECT_EQ(loop->text("order.join('|')"), "read 9|then|read in microtask 9|inner then");
}

TEST_F(GpuSuite, MapAsyncSettlesInAFollowUpAfterDawnsCallback) {
  rnwgpu::async::installAsyncMethods(*loop->runtime, loop->context);
  jsi::Runtime& rt = *loop->runtime;
  rt.global().setProperty(rt, "device", device.value());
  loop->task(
      "globalThis.state = 'pending'; globalThis.buffer = device.createBuffer({ size: 256, usage: 9 });"
      "globalThis.mapping = buffer.mapAsync(1); mapping.then(() => state = 'mapped:' + buffer.mapState,"
      "  (e) => state = 'error:' + e.message);");
  EXPECT_EQ(loop->text("state"), "pending") << "not inside the task that called it";
  EXPECT_EQ(loop->text("String(mapping instanceof Promise)"), "true") << "a promise of the program's realm";
  // Counts the tasks needed until Dawn reports the mapping. The loop stops at 10000 or when
  // nothing is queued, so a callback that never comes fails the check below instead of hanging the
  // suite.
  int followUps = 0;
  while (loop->text("state") == "pending" && followUps < 10000 && loop->next()) ++followUps;
  // The first "mapped" is the script's own prefix, the second is buffer.mapState as the promise's
  // callback sees it.
  EXPECT_EQ(loop->text("state"), "mapped:mapped");
  EXPECT_GE(followUps, 1);
  EXPECT_FALSE(loop->context->hasPendingWork());
  loop->task("buffer.unmap(); buffer.destroy()");
  // The wrapper is the program's; native read-back still maps through dawn.node's own method.
  std::string error;
  EXPECT_TRUE(readPlayerTexture(*gpu, device, filled(2, 2, "rgba8unorm", {1, 2, 3, 4}), error)) << error;
}

}  // namespace
}  // namespace tavrin::player::gputest
