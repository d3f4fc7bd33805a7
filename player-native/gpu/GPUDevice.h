#pragma once
// The binding's device: one per device the provider made, carried as the native state of dawn.node's own
// device object, whose `lost`, `destroy`, `forceLossForTesting`, event listeners and imports it replaces.
// Loss and uncaptured errors reach JavaScript through the runtime context's JS call scheduler.

#include <jsi/jsi.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/NativeObject.h"
#include "gpu/RuntimeContext.h"
#include "webgpu/WebGpu.h"

namespace rnwgpu {

class GPUDeviceLostInfo : public NativeObject<GPUDeviceLostInfo> {
 public:
  static constexpr const char* CLASS_NAME = "GPUDeviceLostInfo";
  GPUDeviceLostInfo(wgpu::DeviceLostReason reason, std::string message)
      : NativeObject(CLASS_NAME), reason_(reason), message_(std::move(message)) {}
  wgpu::DeviceLostReason reason() const { return reason_; }
  const std::string& message() const { return message_; }
  static void definePrototype(jsi::Runtime& runtime, jsi::Object& proto);

 private:
  wgpu::DeviceLostReason reason_;
  std::string message_;
};

class GPUUncapturedErrorEvent : public NativeObject<GPUUncapturedErrorEvent> {
 public:
  static constexpr const char* CLASS_NAME = "GPUUncapturedErrorEvent";
  GPUUncapturedErrorEvent(wgpu::ErrorType type, std::string message)
      : NativeObject(CLASS_NAME), type_(type), message_(std::move(message)) {}
  static void definePrototype(jsi::Runtime& runtime, jsi::Object& proto);
  // The error object, made on the JS thread.
  jsi::Value error(jsi::Runtime& runtime);

 private:
  wgpu::ErrorType type_;
  std::string message_;
  std::optional<jsi::Value> error_;
};

// What `importSharedFence` answers when it succeeds; never wrapped for JavaScript.
class GPUSharedFence : public NativeObject<GPUSharedFence> {
 public:
  static constexpr const char* CLASS_NAME = "GPUSharedFence";
  explicit GPUSharedFence(std::string label) : NativeObject(CLASS_NAME), label_(std::move(label)) {}

 private:
  std::string label_;
};

struct SharedFenceDescriptor {
  std::string type;
  uint64_t handle = 0;
  std::string label;
};

struct SharedTextureMemoryDescriptor {
  uint64_t handle = 0;
  std::string label;
};

class GPUDevice : public NativeObject<GPUDevice> {
 public:
  static constexpr const char* CLASS_NAME = "GPUDevice";

  struct PendingLostPromise {
    jsi::Runtime* runtime;
    std::shared_ptr<jsi::WeakObject> promise;
  };

  GPUDevice(wgpu::Device device, std::shared_ptr<async::RuntimeContext> context, std::string label);
  ~GPUDevice() override;

  const wgpu::Device& device() const { return device_; }
  const std::string& label() const { return label_; }

  // JS thread: the device behind a value; anything else throws the binding's conversion error.
  static std::shared_ptr<GPUDevice> fromJs(jsi::Runtime& runtime, const jsi::Value& value);
  // JS thread: makes dawn.node's device object this device's wrapper and puts the members of ours on it.
  static jsi::Value wrap(jsi::Runtime& runtime, const std::shared_ptr<GPUDevice>& device);
  // JS thread: the device's JavaScript object while it lives.
  jsi::Value jsObject(jsi::Runtime& runtime);

  // JS thread.
  jsi::Value getLost(jsi::Runtime& runtime, const jsi::Object& self);
  // Any thread: true once a loss was notified (a destroyed device included).
  bool isLost();
  // JS thread: the largest side of a 2D texture the device makes, read once.
  uint32_t maxTextureSide();
  // Any thread; the first notification wins.
  void notifyDeviceLost(wgpu::DeviceLostReason reason, std::string message);
  // Any thread: the error waits its turn behind those before it; each reaches JavaScript in a task of its own.
  void notifyUncapturedError(wgpu::ErrorType type, std::string message);

  // Uncaptured errors waiting for their task, at most; a flood past it is counted, not kept.
  static constexpr size_t kWaitingErrors = 4096;

  // Native only; not on the JavaScript object.
  std::shared_ptr<GPUSharedFence> importSharedFence(const SharedFenceDescriptor* descriptor);
  void importSharedTextureMemory(const SharedTextureMemoryDescriptor* descriptor);

  // The device registry: process-wide, by the layer's device serial.
  static void registerDevice(const std::shared_ptr<GPUDevice>& device);
  static std::shared_ptr<GPUDevice> lookup(uint64_t serial);

 private:
  struct UncapturedError {
    wgpu::ErrorType type;
    std::string message;
  };
  // Any thread, with lock_ held: one task for the next waiting error.
  bool scheduleNextError();
  // JS thread.
  void deliverNextError();
  void deliverUncapturedError(const UncapturedError& error);
  void addListener(jsi::Runtime& runtime, const jsi::Value* args, size_t count);
  void removeListener(jsi::Runtime& runtime, const jsi::Value* args, size_t count);

  wgpu::Device device_;
  uint64_t serial_ = 0;
  std::shared_ptr<async::RuntimeContext> context_;
  std::string label_;
  std::unique_ptr<jsi::WeakObject> self_;
  uint32_t maxTextureSide_ = 0;

  std::mutex lock_;
  std::shared_ptr<GPUDeviceLostInfo> lostInfo_;
  bool lost_ = false;
  std::vector<PendingLostPromise> pendingLost_;
  std::map<std::string, std::vector<std::shared_ptr<jsi::Function>>> listeners_;
  std::shared_ptr<jsi::Function> onUncapturedError_;
  std::deque<UncapturedError> waitingErrors_;
  bool errorTaskQueued_ = false;
  uint64_t errorsDropped_ = 0;
};

// The binding's text for a lost reason; the standard's two only.
const char* lostReasonText(wgpu::DeviceLostReason reason);

}  // namespace rnwgpu
