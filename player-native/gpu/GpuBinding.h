#pragma once
// The `gpu` object of `navigator` and its adapters: every adapter and device comes from the player's
// provider, and while a device lives every device request answers it.

#include <jsi/jsi.h>

#include <memory>

#include "gpu/GPUDevice.h"
#include "gpu/GpuProvider.h"
#include "gpu/NativeObject.h"
#include "gpu/RuntimeContext.h"

namespace rnwgpu {

class GPU : public NativeObject<GPU> {
 public:
  static constexpr const char* CLASS_NAME = "GPU";
  explicit GPU(std::shared_ptr<GpuProvider> provider);
  static void definePrototype(jsi::Runtime& runtime, jsi::Object& proto);
  // JS thread: a promise of a GPUAdapter or null; the options are accepted and not used.
  jsi::Value requestAdapter(jsi::Runtime& runtime);

 private:
  std::shared_ptr<GpuProvider> provider_;
};

class GPUAdapter : public NativeObject<GPUAdapter> {
 public:
  static constexpr const char* CLASS_NAME = "GPUAdapter";
  GPUAdapter(wgpu::Adapter adapter, std::shared_ptr<async::RuntimeContext> context,
             std::shared_ptr<GpuProvider> provider);
  static void definePrototype(jsi::Runtime& runtime, jsi::Object& proto);
  // JS thread: a promise of the live device, or of a new one.
  jsi::Value requestDevice(jsi::Runtime& runtime, const jsi::Value& descriptor);
  const wgpu::Adapter& adapter() const { return adapter_; }

 private:
  wgpu::Adapter adapter_;
  std::shared_ptr<async::RuntimeContext> context_;
  std::shared_ptr<GpuProvider> provider_;
};

// The required feature names of a device descriptor, in order; non-strings are skipped. Throws for the
// removed "rnwebgpu/native-texture".
std::vector<std::string> requiredFeaturesFromJs(jsi::Runtime& runtime, const jsi::Value& features);

// The two queue methods of ours, put on a device's queue object. JS thread.
void installQueueMethods(jsi::Runtime& runtime, jsi::Object& queue);

// The view tag a drawElementImageToTexture source names, looking into objects at most two levels deep.
std::optional<int32_t> resolveViewTag(jsi::Runtime& runtime, const jsi::Value& source);

}  // namespace rnwgpu
