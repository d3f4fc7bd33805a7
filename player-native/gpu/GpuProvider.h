#pragma once
// What the WebGPU binding's GPU and adapter objects ask of the player: its instance, adapters and devices.

#include <memory>
#include <string>

#include "webgpu/WebGpu.h"

namespace rnwgpu {

// The binding's object around one device the provider created (gpu/GPUDevice.h).
class GPUDevice;

class GpuProvider {
 public:
  virtual ~GpuProvider() = default;
  virtual wgpu::Instance instance() = 0;
  virtual wgpu::Adapter adapter() = 0;
  virtual std::shared_ptr<GPUDevice> liveDevice() = 0;
  virtual wgpu::Device createDevice(const wgpu::DeviceDescriptor& descriptor, std::string& error) = 0;
  virtual void adoptDevice(std::shared_ptr<GPUDevice> device) = 0;
};

}  // namespace rnwgpu
