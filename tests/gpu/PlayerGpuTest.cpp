// The player's GPU on this machine's software adapter: devices, loss, read-back, and waits that run no
// program code. One runtime and one device serve the whole suite: each costs a good part of a second.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>
#include <map>

#include "GpuTestLoop.h"
#include "gpu/GPUDevice.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"

namespace tavrin::player::gputest {
namespace {

struct Warnings {
  std::vector<std::string> lines;
  PlayerGpu::WarnFunction function() {
    return [this](std::string_view level, std::string_view message) {
      lines.push_back(std::string(level) + ": " + std::string(message));
    };
  }
};

// ---- without a GPU ---------------------------------------------------------------------------------------

TEST(GpuFeatures, ExtraFeaturesFollowTheModeTheAdapterAndTheCallersList) {
  const std::vector<std::string> all = {"shared-texture-memory-dma-buf", "shared-texture-memory-opaque-fd",
                                        "shared-fence-sync-fd", "shared-fence-vk-semaphore-opaque-fd"};
  struct Row {
    int mode;
    std::vector<std::string> adapter;
    std::vector<std::string> caller;
    std::vector<std::string> expected;
  } rows[] = {
      {0, all, {}, {all[0], all[1]}},
      {7, all, {}, {all[0], all[1]}},
      {1, all, {}, {all[0], all[1], all[2]}},
      {2, all, {}, {all[0], all[1], all[3]}},
      {1, {all[0], all[1]}, {}, {all[0], all[1]}},
      {2, {}, {"float32-blendable"}, {"float32-blendable"}},
      {1, all, {"float32-blendable", all[0]}, {"float32-blendable", all[0], all[1], all[2]}},
  };
  for (const Row& row : rows) {
    auto has = [&](std::string_view name) {
      return std::find(row.adapter.begin(), row.adapter.end(), name) != row.adapter.end();
    };
    EXPECT_EQ(PlayerGpu::requiredFeatures(row.caller, row.mode, has), row.expected) << "mode " << row.mode;
  }
}

TEST(GpuDeviceLoss, EachReasonMarksCountsWarnsAndCallsTheCaller) {
  struct Row {
    wgpu::DeviceLostReason reason;
    uint64_t counted;
    std::vector<std::string> warnings;
  } rows[] = {
      {wgpu::DeviceLostReason::Destroyed, 1, {}},
      {wgpu::DeviceLostReason::Unknown, 1, {"warn: the GPU device was lost (unknown): gone"}},
      {wgpu::DeviceLostReason::FailedCreation, 0, {}},
      {wgpu::DeviceLostReason::CallbackCancelled, 1, {"warn: the GPU device was lost (callback cancelled): gone"}},
  };
  for (const Row& row : rows) {
    Warnings warnings;
    std::vector<std::string> calls;
    PlayerGpu::LostForward forward{{wgpu::CallbackMode::AllowSpontaneous,
                                    [&](const wgpu::Device&, wgpu::DeviceLostReason reason, std::string_view message) {
                                      calls.push_back(std::to_string(int(reason)) + " " + std::string(message));
                                    }},
                                   std::make_shared<PlayerGpu::LostState>(),
                                   std::make_shared<std::atomic<uint64_t>>(0),
                                   warnings.function()};
    PlayerGpu::forwardDeviceLost(wgpu::Device(), row.reason, "gone", forward);
    EXPECT_TRUE(forward.lost->lost.load()) << int(row.reason);
    EXPECT_EQ(forward.devicesLost->load(), row.counted) << int(row.reason);
    EXPECT_EQ(warnings.lines, row.warnings);
    EXPECT_EQ(calls, std::vector<std::string>{std::to_string(int(row.reason)) + " gone"});
  }
}

// Rows of every length around the eight-pixel step, each pixel distinct, so that a byte moved to the wrong
// pixel or lane shows.
TEST(GpuReadBackRows, ACopiedRowSwapsRedAndBlueOfEveryPixelOrCopiesItAsItIs) {
  for (const size_t pixels : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    SCOPED_TRACE(pixels);
    std::vector<uint8_t> from(pixels * 4);
    for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i * 7 + 3);
    for (const bool swap : {false, true}) {
      std::vector<uint8_t> to(pixels * 4 + 4, 0xEE);
      copyPixelRow(from.data(), to.data(), pixels, swap);
      for (size_t p = 0; p < pixels; ++p) {
        const uint8_t* in = &from[p * 4];
        const std::array<uint8_t, 4> expected = swap ? std::array<uint8_t, 4>{in[2], in[1], in[0], in[3]}
                                                     : std::array<uint8_t, 4>{in[0], in[1], in[2], in[3]};
        EXPECT_EQ((std::array<uint8_t, 4>{to[p * 4], to[p * 4 + 1], to[p * 4 + 2], to[p * 4 + 3]}), expected)
            << "pixel " << p << (swap ? " swapped" : "");
      }
      EXPECT_EQ(to[pixels * 4], 0xEE) << "nothing written past the row";
    }
  }
}

// Whole read-backs, rows padded to the copy pitch and rows of every length around the vector steps, into results
// that begin on and off a 16-byte boundary: every pixel of every row lands in its place, nothing outside.
TEST(GpuReadBackRows, CopiedRowsLandPackedWithTheirPixelsInPlaceWhereverTheResultBegins) {
  struct Row {
    uint32_t width, height;
  } rows[] = {{1, 1}, {7, 3}, {1021, 260}, {1024, 256}, {1027, 300}};
  for (const Row& row : rows) {
    const uint64_t pitch = readbackRowPitch(row.width);
    std::vector<uint8_t> from(pitch * row.height);
    for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i * 7 + i / 4093);
    const size_t rowBytes = size_t(row.width) * 4, bytes = rowBytes * row.height;
    for (const size_t offset : {0u, 4u, 8u, 12u}) {
      for (const bool swap : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " at +" << offset
                                          << (swap ? " swapped" : ""));
        std::vector<uint8_t> storage(bytes + 32 + 4, 0xEE);
        uint8_t* base = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
        uint8_t* to = base + offset;
        copyPixelRows(from.data(), pitch, to, row.width, row.height, swap);
        size_t wrong = 0;
        for (uint32_t y = 0; y < row.height; ++y) {
          for (uint32_t x = 0; x < row.width; ++x) {
            const uint8_t* in = &from[y * pitch + x * 4];
            const uint8_t* out = &to[y * rowBytes + x * 4];
            const std::array<uint8_t, 4> expected = swap ? std::array<uint8_t, 4>{in[2], in[1], in[0], in[3]}
                                                         : std::array<uint8_t, 4>{in[0], in[1], in[2], in[3]};
            if (std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]} != expected && wrong++ == 0) {
              ADD_FAILURE() << "first wrong pixel at (" << x << ", " << y << ")";
            }
          }
        }
        EXPECT_EQ(wrong, 0u) << "pixels out of place";
        EXPECT_EQ(to[bytes], 0xEE) << "nothing written past the rows";
        if (offset > 0) EXPECT_EQ(to[-1], 0xEE) << "nothing written before them";
      }
    }
  }
}

TEST(GpuEgl, ThePlayerSetsTheEglPlatformOnlyWithoutAnyDisplay) {
  struct Row {
    std::map<std::string, std::string> env;
    const char* expected;
  } rows[] = {
      {{}, "surfaceless"},
      {{{"DISPLAY", ":99"}}, ""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, ""},
      {{{"EGL_PLATFORM", "x11"}}, ""},
      {{{"DISPLAY", ""}}, "surfaceless"},
  };
  for (const Row& row : rows) {
    auto get = [&](const char* name) -> const char* {
      auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(eglPlatformToSet(get), row.expected);
  }
}

// ---- on the software adapter -----------------------------------------------------------------------------

struct GpuSuite : ::testing::Test {
  static inline GpuTestLoop* loop = nullptr;
  static inline Warnings* warnings = nullptr;
  static inline std::shared_ptr<PlayerGpu> gpu;
  static inline wgpu::Device device;

  static void SetUpTestSuite() {
    loop = new GpuTestLoop();
    warnings = new Warnings();
    gpu = std::make_shared<PlayerGpu>(*loop->runtime, false, warnings->function(), 0);
    loop->start(gpu->instance());
    std::string error;
    device = gpu->createDevice({}, error);
    ASSERT_TRUE(device) << error;
  }
  static void TearDownTestSuite() {
    device = {};
    gpu.reset();
    delete loop;
    delete warnings;
  }

  wgpu::Texture filled(uint32_t width, uint32_t height, const char* format, const std::vector<uint8_t>& texel) {
    wgpu::Texture texture = device.createTexture(
        {{}, wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst, {width, height, 1}, format, {}});
    if (width == 0 || height == 0) return texture;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < width * height; ++i) bytes.insert(bytes.end(), texel.begin(), texel.end());
    device.getQueue().writeTexture({texture, 0, {}}, bytes.data(), bytes.size(), uint32_t(width * texel.size()),
                                   height, {width, height, 1});
    return texture;
  }
};

TEST_F(GpuSuite, TheTestAdapterIsUnavailableAndItsDeviceRequestFails) {
  Warnings own;
  PlayerGpu testGpu(*loop->runtime, true, own.function(), 0);
  std::string error;
  EXPECT_FALSE(testGpu.createDevice({}, error));
  EXPECT_EQ(error, "no adapter");
  ASSERT_EQ(own.lines.size(), 1u);
  EXPECT_EQ(own.lines[0].rfind("warn: the test adapter is unavailable", 0), 0u) << own.lines[0];
  EXPECT_TRUE(testGpu.testAdapter());
}

TEST_F(GpuSuite, WithoutDawnTheAdapterIsNullAndWarns) {
  Warnings own;
  // A runtime of its own: dawn.node, once loaded, stays with its runtime.
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("no-gpu", 64ull << 20));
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
  runtime->watchTimeLimit(10);
  std::string error;
  wgpu::Device made = fresh.createDevice({}, error);
  std::string after;
  try {
    after = runtime->evaluateJavaScript(std::make_shared<jsi::StringBuffer>("'after'"), "held.js")
                .getString(*runtime)
                .utf8(*runtime);
  } catch (const jsi::JSError& e) {
    after = e.getMessage();
  }
  runtime->unwatchTimeLimit();
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(after, "after");
  EXPECT_EQ(own.lines, std::vector<std::string>{});
  made.destroy();
}

TEST_F(GpuSuite, TheLiveDeviceIsTheAdoptedOneUntilReleasedOrLost) {
  Warnings own;
  PlayerGpu local(*loop->runtime, false, own.function(), 0);
  std::vector<wgpu::DeviceLostReason> callerSaw;
  wgpu::DeviceDescriptor descriptor;
  descriptor.requiredFeatures = {"float32-blendable"};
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
  adopted.reset();
  EXPECT_EQ(local.liveDevice(), nullptr) << "released by its holder";

  adopted = std::make_shared<rnwgpu::GPUDevice>(made, nullptr, "");
  local.adoptDevice(adopted);
  made.destroy();
  local.instance().processEvents();  // the loss arrives with the next events
  EXPECT_EQ(local.liveDevice(), nullptr) << "lost";
  EXPECT_EQ(local.stats().devicesLost, 1u);
  EXPECT_TRUE(own.lines.empty()) << "a destroyed device is no warning";
  EXPECT_EQ(callerSaw, std::vector<wgpu::DeviceLostReason>{wgpu::DeviceLostReason::Destroyed});
}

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
    ASSERT_EQ(read->bytes.size(), size_t(row.width) * row.height * 4);
    for (size_t i = 0; i < read->bytes.size(); i += 4)
      ASSERT_EQ(std::vector<uint8_t>(read->bytes.begin() + i, read->bytes.begin() + i + 4), row.expectedTexel)
          << "pixel " << i / 4;
  }
  EXPECT_EQ(readbackRowPitch(65), 512u);
  EXPECT_EQ(readbackRowPitch(64), 256u);
  EXPECT_EQ(readbackRowPitch(0), 0u);
}

TEST_F(GpuSuite, ReadBackOfAnEmptyTextureOrOnADestroyedDevice) {
  std::string error;
  auto empty = readPlayerTexture(*gpu, device, filled(0, 4, "rgba8unorm", {}), error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_EQ(error, "");

  std::string deviceError;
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
  rt.global().setProperty(rt, "readNow", jsi::Function::createFromHostFunction(
                                             rt, jsi::PropNameID::forAscii(rt, "readNow"), 0,
                                             [&](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                               std::string error;
                                               auto read = readPlayerTexture(*gpu, device, texture, error);
                                               return jsi::Value(read ? int(read->bytes[0]) : -1);
                                             }));
  // Also from inside a microtask, where the program's async code usually runs.
  loop->task(
      "globalThis.order = []; Promise.resolve().then(() => order.push('then'));"
      "order.push('read ' + readNow());"
      "Promise.resolve().then(() => { Promise.resolve().then(() => order.push('inner then'));"
      "  order.push('read in microtask ' + readNow()); });");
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
  int followUps = 0;
  while (loop->text("state") == "pending" && followUps < 10000 && loop->next()) ++followUps;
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
