#pragma once
// The WebGPU instance of one JavaScript runtime of the player, and the only place that asks for adapters
// and devices. JS thread only, except the device-lost path (atomics, and the warn function).
//
// The instance is made on first use: dawn.node lives in a Node environment of the runtime's own, and that
// environment, the module and the back-end probe cost a runtime start far more than the program would
// notice, so a runtime whose program never asks for the GPU never pays for them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/GpuProvider.h"

namespace tavrin::js {
class V8Runtime;
}

namespace tavrin::player {

class PlayerGpu : public rnwgpu::GpuProvider, public std::enable_shared_from_this<PlayerGpu> {
 public:
  using WarnFunction = std::function<void(std::string_view level, std::string_view message)>;

  struct LostState {
    std::atomic<bool> lost{false};
  };

  // What a device's lost callback carries: the caller's own callback, and where to record the loss.
  struct LostForward {
    wgpu::DeviceLostCallbackInfo caller;
    std::shared_ptr<LostState> lost;
    std::shared_ptr<std::atomic<uint64_t>> devicesLost;
    WarnFunction warn;
  };

  struct Stats {
    uint64_t devicesCreated = 0;
    uint64_t devicesLost = 0;
  };

  // The back end the process settled on, once: Vulkan with core features when an adapter answers there,
  // else OpenGL ES in compatibility mode.
  struct Backend {
    wgpu::BackendType type = wgpu::BackendType::Undefined;
    wgpu::FeatureLevel featureLevel = wgpu::FeatureLevel::Undefined;
  };

  // The instance (dawn.node's GPU object) is made on the runtime's Node side by the first call that needs
  // it. Without a loadable dawn.node there is no instance: adapter() then warns and answers null. The
  // runtime must outlive this object.
  PlayerGpu(js::V8Runtime& runtime, bool testAdapter, WarnFunction warn, int frameFenceMode,
            const std::string& addonPath = wgpu::defaultAddonPath());
  ~PlayerGpu() override;

  // Makes the instance when none was tried yet; empty when it cannot be made.
  wgpu::Instance instance() override;
  // Runs once, right after the instance is made (at once when it already is): the binding wires itself to
  // the instance there.
  void setInstanceHook(std::function<void(const wgpu::Instance&)> hook);
  wgpu::Adapter adapter() override;
  std::shared_ptr<rnwgpu::GPUDevice> liveDevice() override;
  wgpu::Device createDevice(const wgpu::DeviceDescriptor& descriptor, std::string& error) override;
  void adoptDevice(std::shared_ptr<rnwgpu::GPUDevice> device) override;

  // JS thread, while the runtime can still run dawn.node: destroys every device made on the instance and lets
  // the instance go, so that nothing of them waits for a collection the runtime's end never makes. No
  // instance is made after it.
  void shutdown() noexcept;

  // True only when the future completed within the time-out (UINT64_MAX: none). Runs no program code.
  bool wait(const wgpu::Future& future, uint64_t timeoutNs);
  // The same for GPU work the program queued (a read-back waits for the frames before it): the time limit
  // runs on meanwhile, and the wait gives up once it has passed. The future's callback must allow the event
  // pump, which calls it when it settles after all.
  bool waitWithinLimit(const wgpu::Future& future, uint64_t timeoutNs);
  // The runtime's time limit has passed (never without a runtime). Any thread.
  bool timeLimitPassed() const;
  bool testAdapter() const { return testAdapter_; }
  Stats stats() const;
  static Backend backend();

  static const std::vector<std::string>& enabledToggles();
  static const std::vector<std::string>& disabledToggles();
  // The caller's features in order, then the extra features of the mode that the adapter has and the list
  // lacks, in table order.
  static std::vector<std::string> requiredFeatures(const std::vector<std::string>& callerFeatures,
                                                   int frameFenceMode,
                                                   const std::function<bool(std::string_view)>& adapterHas);
  // A device's lost callback: marks it lost, counts and warns, then calls the caller's callback.
  static void forwardDeviceLost(const wgpu::Device& device, wgpu::DeviceLostReason reason, std::string_view message,
                                const LostForward& forward);

 private:
  js::V8Runtime* runtime_;
  std::string addonPath_;
  bool testAdapter_;
  WarnFunction warn_;
  int frameFenceMode_;
  bool instanceTried_ = false;
  bool adapterAsked_ = false;
  wgpu::Instance instance_;
  std::string instanceError_;
  std::function<void(const wgpu::Instance&)> instanceHook_;
  std::weak_ptr<rnwgpu::GPUDevice> adopted_;
  std::shared_ptr<LostState> lostState_;
  uint64_t devicesCreated_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> devicesLost_;
};

// The value the player puts in EGL_PLATFORM before Dawn opens EGL, or empty to leave it. Only without any
// display (no DISPLAY, no WAYLAND_DISPLAY) and when it is not set already: a process with a display, such
// as the shell with its web view, keeps its EGL as it is.
std::string eglPlatformToSet(const std::function<const char*(const char*)>& getenv);

}  // namespace tavrin::player
