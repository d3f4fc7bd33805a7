// What the suites on the software adapter share: one runtime and one GPU for the suite, devices made as
// the binding makes them, target textures and their read-back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GpuTestLoop.h"
#include "gpu/GPUDevice.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"

namespace tavrin::player::display {

struct DrawGpuSuite : ::testing::Test {
  static inline gputest::GpuTestLoop* loop = nullptr;
  static inline std::shared_ptr<PlayerGpu> gpu;

  static void SetUpTestSuite() {
    loop = new gputest::GpuTestLoop();
    gpu = std::make_shared<PlayerGpu>(*loop->runtime, false, nullptr, 0);
    loop->start(gpu->instance());
  }
  static void TearDownTestSuite() {
    gpu.reset();
    delete loop;
  }

  // A device as the binding makes one: its loss, destruction included, reaches its binding object.
  static std::shared_ptr<rnwgpu::GPUDevice> makeDevice() {
    auto slot = std::make_shared<std::weak_ptr<rnwgpu::GPUDevice>>();
    wgpu::DeviceDescriptor descriptor;
    descriptor.deviceLostCallbackInfo.callback = [slot](const wgpu::Device&, wgpu::DeviceLostReason reason,
                                                        std::string_view message) {
      if (auto device = slot->lock()) device->notifyDeviceLost(reason, std::string(message));
    };
    std::string error;
    wgpu::Device made = gpu->createDevice(descriptor, error);
    EXPECT_TRUE(made) << error;
    auto device = std::make_shared<rnwgpu::GPUDevice>(made, nullptr, "");
    *slot = device;
    return device;
  }

  static wgpu::Texture target(const rnwgpu::GPUDevice& device, std::uint32_t width, std::uint32_t height,
                              const std::string& format) {
    using namespace wgpu::TextureUsage;
    return device.device().createTexture(
        {{}, CopySrc | CopyDst | TextureBinding | RenderAttachment, {width, height, 1}, format, {}});
  }

  static std::vector<std::uint8_t> readBack(const rnwgpu::GPUDevice& device, const wgpu::Texture& texture) {
    std::string error;
    auto read = readPlayerTexture(*gpu, device.device(), texture, error);
    EXPECT_TRUE(read) << error;
    return read ? std::vector<std::uint8_t>(read->bytes.begin(), read->bytes.end()) : std::vector<std::uint8_t>{};
  }
};

}  // namespace tavrin::player::display
