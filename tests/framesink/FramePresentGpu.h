// The fixture of the presenting suites: a device on Mesa's software adapter, canvases of a known pattern, the
// player's frame buffers and a stand-in compositor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FrameSinkCompositor.h"
#include "gpu/PlayerGpu.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player::framesinktest {

inline constexpr TavrinPlayerFrameRoute kPresentDmabuf = TAVRIN_PLAYER_ROUTE_DMABUF;
inline constexpr TavrinPlayerFrameRoute kPresentOpaque = TAVRIN_PLAYER_ROUTE_OPAQUE;
inline constexpr TavrinPlayerFrameRoute kPresentCopy = TAVRIN_PLAYER_ROUTE_COPY;

// Pixel (x, y) of the test canvases.
inline std::array<uint8_t, 4> presentTestPixel(uint32_t x, uint32_t y) {
  // The third byte packs the high parts of both coordinates, four bits each, so no two pixels
  // share a value while x and y stay below 4096. Pixel (300, 260) gives 300 - 256 = 44, 260 - 256
  // = 4, 1 * 16 + 1 = 17, and 255.
  return {uint8_t(x), uint8_t(y), uint8_t(x / 256 * 16 + y / 256), 255};
}

class FramePresentGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    device = gpu->createDevice({}, error);
    // A fatal failure in SetUp keeps the test body from running, so tests may use the device
    // without checking it.
    ASSERT_TRUE(device) << error;
  }

  // Only rgba8unorm textures are painted; one of another format is returned without any write. The
  // width must not be 0, because the band height is divided by it.
  wgpu::Texture canvas(uint32_t width, uint32_t height, const char* format = "rgba8unorm") {
    wgpu::Texture texture = device.createTexture(
        {{}, wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst, {width, height, 1}, format, {}});
    if (std::string(format) == "rgba8unorm") {
      // In bands of rows: one write of more than the largest buffer is refused.
      const uint32_t bandRows = std::max<uint32_t>(1, uint32_t((64u << 20) / (uint64_t(width) * 4)));
      // A canvas 800 wide has rows of 3200 bytes, so a band holds 20971 rows and 600 rows go in
      // one write.
      for (uint32_t top = 0; top < height; top += bandRows) {
        const uint32_t rows = std::min(bandRows, height - top);
        std::vector<uint8_t> pixels(size_t(width) * rows * 4);
        for (uint32_t y = 0; y < rows; ++y)
          for (uint32_t x = 0; x < width; ++x) {
            // y counts within the band, so top is added to keep the pattern continuous across
            // bands.
            const auto p = presentTestPixel(x, top + y);
            std::copy(p.begin(), p.end(), pixels.begin() + (size_t(y) * width + x) * 4);
          }
        device.getQueue().writeTexture({texture, 0, {0, top, 0}}, pixels.data(), pixels.size(), width * 4, rows,
                                       {width, rows, 1});
      }
    }
    return texture;
  }

  // Looks the slot up by id, because ids go on rising when buffers are replaced and are no index
  // into the pool. An unknown id yields four zeros, which cannot pass for a test pixel, whose
  // alpha is 255.
  static std::array<uint8_t, 4> pixelOf(const TavrinPlayerFrameBuffer& buffer, const FramePool& pool, uint32_t x,
                                        uint32_t y) {
    for (const FrameSlot& slot : pool.slots)
      if (slot.id == buffer.id) {
        std::array<uint8_t, 4> p{};
        std::copy_n(slot.mapping + (size_t(y) * pool.width + x) * 4, 4, p.begin());
        return p;
      }
    return {};
  }

  // Declared before gpu, whose initializer dereferences it; members are destroyed in reverse, so
  // the fixture lets go of gpu first.
  std::unique_ptr<js::V8Runtime> runtime =
      js::V8Runtime::create(js::V8RuntimeConfig::hardened("framesink-gpu", 512ull << 20));
  std::shared_ptr<PlayerGpu> gpu = std::make_shared<PlayerGpu>(*runtime, false, nullptr, 0);
  wgpu::Device device;
  std::shared_ptr<PlayerFrameBuffers> buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
};

}  // namespace tavrin::player::framesinktest
