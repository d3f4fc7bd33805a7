/*
 * Exposes the WebGPU entry points to JavaScript: a GPU object hands out adapters, an adapter hands
 * out devices, and both answer through promises made from tasks on the runtime context. Adapters
 * and devices come from a shared provider, which is passed from GPU to GPUAdapter, so a later
 * device request can get the device that is already live. A device request first turns the
 * JavaScript descriptor into a native one, then hooks up loss and error reporting, and then
 * creates, registers and wraps the device. Errors find their way back to the device object through
 * the registry, and losses through a small slot shared with the lost callback.
 */
#include "gpu/GpuBinding.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace rnwgpu {

namespace {

constexpr const char* kRemovedFeature = "rnwebgpu/native-texture";
constexpr const char* kRemovedFeatureMessage =
    "requestDevice: the 'rnwebgpu/native-texture' feature has been removed. Native frame import is enabled by "
    "default whenever the adapter supports it; drop the name from requiredFeatures.";
constexpr const char* kConvertFailed = "Failed to convert GPUDeviceDescriptor";
constexpr const char* kRequestFailed = "Failed to request device";

// What the device request leaves for the device's lost callback: the device object once it is made.
struct LostSlot {
  // Weak, so the lost callback that holds this slot does not keep the device object alive. It
  // stays empty until requestDevice has made the object, and a loss that arrives while it is empty
  // is not passed on.
  std::weak_ptr<GPUDevice> device;
};

const char* errorTypeName(wgpu::ErrorType type) {
  switch (type) {
    case wgpu::ErrorType::Validation:
      return "Validation";
    case wgpu::ErrorType::OutOfMemory:
      return "Out of Memory";
    case wgpu::ErrorType::Internal:
      return "Internal";
    default:
      return "Unknown";
  }
}

// A plain function with no captured state, so it finds the device object by serial in the
// registry. The line on stderr is written first and does not depend on that lookup. With type
// Validation and message "bad size" it prints "Validation: bad size", while the device object gets
// the bare "bad size" and the type separately. An empty message prints "no message" without the
// type.
void onUncapturedError(const wgpu::Device& device, wgpu::ErrorType type, std::string_view message) {
  std::string text = message.empty() ? "no message" : std::string(errorTypeName(type)) + ": " + std::string(message);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (!device) return;
  if (auto owner = GPUDevice::lookup(device.serial())) owner->notifyUncapturedError(type, std::string(message));
}

// Undefined and null both give the default descriptor; any other non-object throws. The fields
// differ in strictness: a label that is not a string is ignored, but requiredLimits must be an
// object or undefined, so null there throws.
wgpu::DeviceDescriptor descriptorFromJs(jsi::Runtime& runtime, const jsi::Value& value) {
  wgpu::DeviceDescriptor descriptor;
  if (value.isUndefined() || value.isNull()) return descriptor;
  if (!value.isObject()) throw std::runtime_error(kConvertFailed);
  jsi::Object js = value.getObject(runtime);
  jsi::Value label = js.getProperty(runtime, "label");
  if (label.isString()) descriptor.label = label.getString(runtime).utf8(runtime);
  descriptor.requiredFeatures = requiredFeaturesFromJs(runtime, js.getProperty(runtime, "requiredFeatures"));
  jsi::Value limits = js.getProperty(runtime, "requiredLimits");
  if (limits.isObject()) {
    jsi::Object limitsObject = limits.getObject(runtime);
    jsi::Array names = limitsObject.getPropertyNames(runtime);
    for (size_t i = 0, n = names.size(runtime); i < n; ++i) {
      std::string name = names.getValueAtIndex(runtime, i).getString(runtime).utf8(runtime);
      jsi::Value limit = limitsObject.getProperty(runtime, name.c_str());
      // Limits whose value is not a number are skipped: { a: 4, b: "8" } leaves just the pair a,
      // 4.
      if (limit.isNumber()) descriptor.requiredLimits.emplace_back(name, limit.getNumber());
    }
  } else if (!limits.isUndefined()) {
    throw std::runtime_error(kConvertFailed);
  }
  jsi::Value queue = js.getProperty(runtime, "defaultQueue");
  if (queue.isObject()) {
    jsi::Value queueLabel = queue.getObject(runtime).getProperty(runtime, "label");
    if (queueLabel.isString()) descriptor.defaultQueueLabel = queueLabel.getString(runtime).utf8(runtime);
  }
  return descriptor;
}

}  // namespace

// Undefined means no features, but null or a non-array throws. Entries that are not strings are
// dropped, and order and duplicates are kept: ["x", 3, "x"] gives "x", "x".
std::vector<std::string> requiredFeaturesFromJs(jsi::Runtime& runtime, const jsi::Value& features) {
  std::vector<std::string> names;
  if (features.isUndefined()) return names;
  if (!features.isObject() || !features.getObject(runtime).isArray(runtime)) throw std::runtime_error(kConvertFailed);
  jsi::Array array = features.getObject(runtime).getArray(runtime);
  for (size_t i = 0, n = array.size(runtime); i < n; ++i) {
    jsi::Value name = array.getValueAtIndex(runtime, i);
    if (!name.isString()) continue;
    std::string text = name.getString(runtime).utf8(runtime);
    // One use of the removed name fails the whole request, so the caller reads what to change
    // instead of getting a device without it.
    if (text == kRemovedFeature) throw std::runtime_error(kRemovedFeatureMessage);
    names.push_back(std::move(text));
  }
  return names;
}

// ---- GPU -------------------------------------------------------------------------------------------------

GPU::GPU(std::shared_ptr<GpuProvider> provider)
    : NativeObject(CLASS_NAME), provider_(std::move(provider)) {}

void GPU::definePrototype(jsi::Runtime& runtime, jsi::Object& proto) {
  installMethod<GPU>(runtime, proto, "requestAdapter", 1,
                     [](jsi::Runtime& rt, GPU& gpu, const jsi::Value&, const jsi::Value*, size_t) {
                       return gpu.requestAdapter(rt);
                     });
  installMethod<GPU>(runtime, proto, "getPreferredCanvasFormat", 0,
                     [](jsi::Runtime& rt, GPU& gpu, const jsi::Value&, const jsi::Value*, size_t) -> jsi::Value {
                       const wgpu::Instance instance = gpu.provider_ ? gpu.provider_->instance() : wgpu::Instance();
                       // Without an instance there is nobody to ask, so a fixed format is
                       // answered.
                       if (!instance) return jsi::String::createFromAscii(rt, "rgba8unorm");
                       const jsi::Object& js = instance.js();
                       return js.getPropertyAsFunction(rt, "getPreferredCanvasFormat").callWithThis(rt, js);
                     });
}

// Takes no options: whatever JavaScript passes is ignored. A missing adapter resolves the promise
// with null instead of rejecting it. The task lambda captures locals by reference and so must run
// before this function returns, whereas the inner resolver holds its adapter by value and may run
// later.
jsi::Value GPU::requestAdapter(jsi::Runtime& runtime) {
  auto context = async::RuntimeContext::getOrCreate(runtime, provider_ ? provider_->instance() : wgpu::Instance());
  auto provider = provider_;
  async::AsyncTaskHandle handle = context->postTask(
      [&](async::ResolveFunction resolve, async::RejectFunction) {
        wgpu::Adapter adapter = provider ? provider->adapter() : wgpu::Adapter();
        if (!adapter) return resolve([](jsi::Runtime&) { return jsi::Value::null(); });
        auto made = std::make_shared<GPUAdapter>(std::move(adapter), context, provider);
        resolve([made](jsi::Runtime& rt) { return GPUAdapter::create(rt, made); });
      },
      true);
  return async::toJsPromise(runtime, std::move(handle));
}

// ---- GPUAdapter ------------------------------------------------------------------------------------------

GPUAdapter::GPUAdapter(wgpu::Adapter adapter, std::shared_ptr<async::RuntimeContext> context,
                       std::shared_ptr<GpuProvider> provider)
    : NativeObject(CLASS_NAME), adapter_(std::move(adapter)), context_(std::move(context)), provider_(std::move(provider)) {}

void GPUAdapter::definePrototype(jsi::Runtime& runtime, jsi::Object& proto) {
  installMethod<GPUAdapter>(runtime, proto, "requestDevice", 1,
                            [](jsi::Runtime& rt, GPUAdapter& adapter, const jsi::Value&, const jsi::Value* args,
                               size_t count) {
                              if (count == 0) return adapter.requestDevice(rt, jsi::Value::undefined());
                              return adapter.requestDevice(rt, args[0]);
                            });
  // What dawn.node's adapter says of itself.
  for (const char* name : {"features", "limits", "info"}) {
    // The name is captured by value, and it points at a string literal, so it outlives the loop.
    // Each read goes to dawn.node's adapter afresh; nothing is cached here.
    installGetter<GPUAdapter>(runtime, proto, name, [name](jsi::Runtime& rt, GPUAdapter& adapter) -> jsi::Value {
      return adapter.adapter_ ? adapter.adapter_.js().getProperty(rt, name) : jsi::Value::undefined();
    });
  }
}

// The descriptor is read before the task is posted, so a malformed one throws straight out of this
// call, not through the promise. Failure to create the device rejects the promise instead.
jsi::Value GPUAdapter::requestDevice(jsi::Runtime& runtime, const jsi::Value& js) {
  wgpu::DeviceDescriptor descriptor = descriptorFromJs(runtime, js);
  auto slot = std::make_shared<LostSlot>();
  descriptor.deviceLostCallbackInfo = {wgpu::CallbackMode::AllowSpontaneous,
                                       [slot](const wgpu::Device&, wgpu::DeviceLostReason reason, std::string_view message) {
                                         if (auto device = slot->device.lock())
                                           device->notifyDeviceLost(reason, std::string(message));
                                       }};
  descriptor.uncapturedErrorCallbackInfo.callback = &onUncapturedError;
  std::string label = descriptor.label;
  auto context = async::RuntimeContext::getOrCreate(runtime, context_ ? context_->instance() : wgpu::Instance());
  auto provider = provider_;
  async::AsyncTaskHandle handle = context->postTask(
      [&](async::ResolveFunction resolve, async::RejectFunction reject) {
        // A live device is answered again and the descriptor is not applied to it. If its
        // JavaScript object is gone, control falls through and a new device is made.
        if (auto live = provider->liveDevice()) {
          auto object = std::make_shared<jsi::Value>(live->jsObject(runtime));
          if (object->isObject()) return resolve([object](jsi::Runtime& rt) { return jsi::Value(rt, *object); });
        }
        std::string error;
        wgpu::Device device = provider->createDevice(descriptor, error);
        if (!device) return reject(error.empty() ? kRequestFailed : error);
        auto made = std::make_shared<GPUDevice>(std::move(device), context, label);
        // From here a loss can reach the device object; registering it next does the same for
        // uncaptured errors, which are looked up by serial.
        slot->device = made;
        GPUDevice::registerDevice(made);
        provider->adoptDevice(made);
        // Wrapped now, so that a second request in this task answers the same object.
        auto object = std::make_shared<jsi::Value>(GPUDevice::wrap(runtime, made));
        // The queue belongs to the wrapped device object, so its methods are installed once, when
        // the device is made; the reuse path above returns before this.
        jsi::Value queue = object->getObject(runtime).getProperty(runtime, "queue");
        if (queue.isObject()) {
          jsi::Object queueObject = queue.getObject(runtime);
          installQueueMethods(runtime, queueObject);
        }
        // A jsi::Value cannot be copied, so the lambda shares it through a pointer and makes a new
        // reference to the same JavaScript object when it runs.
        resolve([object](jsi::Runtime& rt) { return jsi::Value(rt, *object); });
      },
      true);
  return async::toJsPromise(runtime, std::move(handle));
}

}  // namespace rnwgpu
