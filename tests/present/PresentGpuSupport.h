/*
 * Building a GpuRig stores the WebGPU state in the runtime and then creates the device that
 * canvases use by default. Each call of canvas() makes a texture, has fill() write one colour into
 * it through the device's queue, and returns a configured state holding both, ready to be
 * presented.
 */
#pragma once
// A runtime with the player's WebGPU state, a device on Mesa's software adapter and canvases drawn by hand,
// as the canvases binding would hand them to the presenter.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gpu/GPUDevice.h"
#include "gpu/GPUTexture.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "gpu/PlayerWebGpu.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player::presenttest {

struct GpuRig {
  GpuRig() {
    webGpu->gpu = gpu;
    storePlayerWebGpu(*runtime, webGpu);
    std::string error;
    device = gpu->createDevice({}, error);
    // A fatal assertion cannot be used in a constructor, so a failed device is reported here and
    // the test body still runs.
    EXPECT_TRUE(device) << error;
  }

  // A canvas of one colour (RGBA, each 0..255) in an 8-bit RGBA or a half-float format.
  std::shared_ptr<PlayerCanvasState> canvas(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba,
                                             const std::string& format = "rgba8unorm",
                                             const wgpu::Device* on = nullptr) {
    // A test can place the canvas on a second device; the texture, its wrapper and the queue
    // writes then all use that one.
    const wgpu::Device& d = on ? *on : device;
    auto state = std::make_shared<PlayerCanvasState>(width, height);
    state->configured = true;
    state->format = format;
    state->device = std::make_shared<rnwgpu::GPUDevice>(d, nullptr, "");
    // CopyDst is needed by the queue writes in fill().
    wgpu::Texture texture = d.createTexture({"canvas",
                                             wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst |
                                                 wgpu::TextureUsage::TextureBinding |
                                                 wgpu::TextureUsage::RenderAttachment,
                                             {width, height, 1},
                                             format,
                                             {}});
    fill(d, texture, width, height, rgba, format);
    state->currentTexture = std::make_shared<rnwgpu::GPUTexture>(texture, "canvas");
    return state;
  }

  static void fill(const wgpu::Device& d, const wgpu::Texture& texture, uint32_t width, uint32_t height,
                   std::array<uint8_t, 4> rgba, const std::string& format) {
    // Any nonzero component becomes 1.0 in this format, so {1, 0, 0, 1} and {255, 0, 0, 255} give
    // the same opaque red.
    if (format == "rgba16float") {
      // Half floats of 0 and 1 only: 0x0000 and 0x3c00.
      std::vector<uint16_t> halves(size_t(width) * height * 4);
      for (size_t i = 0; i < halves.size(); ++i) halves[i] = rgba[i % 4] ? 0x3c00 : 0;
      d.getQueue().writeTexture({texture, 0, {}}, halves.data(), halves.size() * 2, width * 8, height,
                                {width, height, 1});
      return;
    }
    const bool bgra = format.rfind("bgra", 0) == 0;
    // In bands of rows: one write of more than the largest buffer is refused.
    const uint32_t bandRows = std::max<uint32_t>(1, uint32_t((64u << 20) / (uint64_t(width) * 4)));
    // One band of bytes serves for every write, since all rows are alike; the last write may use
    // only part of it.
    std::vector<uint8_t> bytes(size_t(width) * std::min(bandRows, height) * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      bytes[i] = bgra ? rgba[2] : rgba[0];
      bytes[i + 1] = rgba[1];
      bytes[i + 2] = bgra ? rgba[0] : rgba[2];
      bytes[i + 3] = rgba[3];
    }
    for (uint32_t top = 0; top < height; top += bandRows) {
      const uint32_t rows = std::min(bandRows, height - top);
      d.getQueue().writeTexture({texture, 0, {0, top, 0}}, bytes.data(), size_t(width) * rows * 4, width * 4, rows,
                                {width, rows, 1});
    }
  }

  // The order of these members matters: `gpu` is built from `*runtime`, and destruction in reverse
  // releases the device and both GPU objects before the runtime.
  std::unique_ptr<js::V8Runtime> runtime =
      js::V8Runtime::create(js::V8RuntimeConfig::hardened("present-gpu", 512ull << 20));
  std::shared_ptr<PlayerGpu> gpu = std::make_shared<PlayerGpu>(*runtime, false, nullptr, 0);
  std::shared_ptr<PlayerWebGpu> webGpu = std::make_shared<PlayerWebGpu>();
  wgpu::Device device;
};

}  // namespace tavrin::player::presenttest
