/*
 * Puts the program's device members on dawn.node's own device object and brings device loss and
 * uncaptured errors to JavaScript. wrap installs the members, which find their GPUDevice again
 * through `this`. The notify methods record what happened and queue a task with the context's
 * scheduler; that task settles the waiting lost promises or calls the listeners. Loss state,
 * waiting errors and listeners are guarded by lock_, and the program's functions are called after
 * it is released. A process-wide registry finds a live device by its serial without keeping it
 * alive.
 */
#include "gpu/GPUDevice.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "gpu/GpuErrors.h"

namespace rnwgpu {

namespace {

// Hidden property names: the first caches the lost promise on the device object, the second keeps
// the promise's resolve function on the promise itself. Both values then live and die with their
// JavaScript objects, with no strong native reference.
constexpr const char* kLostPromise = "__rnwgpuLostPromise";
constexpr const char* kLostResolve = "__rnwgpuLostResolve";
constexpr const char* kUncapturedError = "uncapturederror";
constexpr const char* kDestroyedMessage = "device was destroyed";
constexpr const char* kForcedLossMessage = "forceLossForTesting invoked from JS";
constexpr const char* kNotADevice = "Failed to convert GPUDevice";
constexpr const char* kListenerErrorFormat = "Error in uncapturederror listener: %s\n";
constexpr const char* kErrorsDroppedFormat = "%llu uncaptured errors were dropped: too many were waiting\n";
constexpr const char* kOnUncapturedError = "onuncapturederror";

constexpr const char* kExternalSourceRequired = "GPUExternalTexture::Create(): descriptor.source (VideoFrame) is required";
constexpr const char* kFenceHandleRequired = "GPUDevice::importSharedFence(): handle must be a non-null native handle";
constexpr const char* kFenceTypePrefix = "GPUDevice::importSharedFence(): unsupported fence type '";
constexpr const char* kFenceTypeSuffix = "' (expected 'mtl-shared-event', 'sync-fd' or 'vk-semaphore-opaque-fd')";
constexpr const char* kFenceImportNull =
    "GPUDevice::importSharedFence(): ImportSharedFence returned null - is the matching 'shared-fence-*' feature "
    "enabled on the device?";
constexpr const char* kMemoryHandleRequired =
    "GPUDevice::importSharedTextureMemory(): handle must be a non-null native pointer";
constexpr const char* kMemoryUnsupported = "GPUDevice::importSharedTextureMemory(): unsupported platform";

std::mutex gRegistryLock;
// Allocated once and never freed, so a device destroyed late in process exit can still look itself
// up. Callers hold gRegistryLock for as long as they use the map.
std::unordered_map<uint64_t, std::weak_ptr<GPUDevice>>& registry() {
  static auto* devices = new std::unordered_map<uint64_t, std::weak_ptr<GPUDevice>>();
  return *devices;
}

jsi::Function deviceHostFunction(jsi::Runtime& runtime, const char* name, unsigned params, jsi::HostFunctionType body) {
  return jsi::Function::createFromHostFunction(runtime, jsi::PropNameID::forAscii(runtime, name), params,
                                               std::move(body));
}

// The device behind `this` of one of the members we put on dawn.node's device object.
std::shared_ptr<GPUDevice> deviceOf(jsi::Runtime& runtime, const jsi::Value& self) {
  // Guards against a member being taken off the device and called on something else: the program
  // gets a JavaScript error instead of a null device being used.
  auto device = GPUDevice::fromValue(runtime, self);
  if (!device) throw jsi::JSError(runtime, "Illegal invocation: not a GPUDevice");
  return device;
}

// The getter keeps the pointer and not a copy of the text, so brand must outlive the function; the
// callers here pass a class's CLASS_NAME.
void defineBrand(jsi::Runtime& runtime, jsi::Object& proto, const char* brand) {
  defineGetter(runtime, proto, "__brand",
               deviceHostFunction(runtime, "get___brand", 0, [brand](jsi::Runtime& rt, const jsi::Value&, const jsi::Value*,
                                                                size_t) { return jsi::String::createFromAscii(rt, brand); }));
}

}  // namespace

// WebGPU knows just these two reason strings, so whatever is not an explicit destroy reads as
// "unknown".
const char* lostReasonText(wgpu::DeviceLostReason reason) {
  return reason == wgpu::DeviceLostReason::Destroyed ? "destroyed" : "unknown";
}

void GPUDeviceLostInfo::definePrototype(jsi::Runtime& runtime, jsi::Object& proto) {
  defineBrand(runtime, proto, CLASS_NAME);
  installGetter<GPUDeviceLostInfo>(runtime, proto, "reason", [](jsi::Runtime& rt, GPUDeviceLostInfo& info) {
    return jsi::Value(jsi::String::createFromAscii(rt, lostReasonText(info.reason())));
  });
  // The message is free text and goes through UTF-8, while the reason is one of two ASCII
  // literals.
  installGetter<GPUDeviceLostInfo>(runtime, proto, "message", [](jsi::Runtime& rt, GPUDeviceLostInfo& info) {
    return jsi::Value(jsi::String::createFromUtf8(rt, info.message()));
  });
}

void GPUUncapturedErrorEvent::definePrototype(jsi::Runtime& runtime, jsi::Object& proto) {
  defineBrand(runtime, proto, CLASS_NAME);
  installGetter<GPUUncapturedErrorEvent>(runtime, proto, "type", [](jsi::Runtime& rt, GPUUncapturedErrorEvent&) {
    return jsi::Value(jsi::String::createFromAscii(rt, kUncapturedError));
  });
  installGetter<GPUUncapturedErrorEvent>(runtime, proto, "error",
                                         [](jsi::Runtime& rt, GPUUncapturedErrorEvent& event) { return event.error(rt); });
}

// Made on the first read and kept, so listeners that share one event, or read it twice, see the
// same error object.
jsi::Value GPUUncapturedErrorEvent::error(jsi::Runtime& runtime) {
  if (!error_) error_.emplace(makeGpuError(runtime, type_, message_));
  return jsi::Value(runtime, *error_);
}

// ---- GPUDevice -------------------------------------------------------------------------------------------

GPUDevice::GPUDevice(wgpu::Device device, std::shared_ptr<async::RuntimeContext> context, std::string label)
    : NativeObject(CLASS_NAME),
      device_(std::move(device)),
      serial_(device_ ? device_.serial() : 0),
      context_(std::move(context)),
      label_(std::move(label)) {}

GPUDevice::~GPUDevice() {
  std::lock_guard lock(gRegistryLock);
  auto it = registry().find(serial_);
  // While the destructor runs, the device's own weak entry has normally expired already. An entry
  // that still leads to another live device under the same serial is left in place.
  if (it != registry().end() && (it->second.expired() || it->second.lock().get() == this)) registry().erase(it);
}

// A later device with the same serial replaces the earlier entry.
void GPUDevice::registerDevice(const std::shared_ptr<GPUDevice>& device) {
  std::lock_guard lock(gRegistryLock);
  registry()[device->serial_] = device;
}

std::shared_ptr<GPUDevice> GPUDevice::lookup(uint64_t serial) {
  std::lock_guard lock(gRegistryLock);
  auto it = registry().find(serial);
  // Gives null both for an unknown serial and for a device that is already gone but whose entry
  // has not been erased yet.
  return it == registry().end() ? nullptr : it->second.lock();
}

// For callers that cannot go on without a device: where fromValue gives null, this throws.
std::shared_ptr<GPUDevice> GPUDevice::fromJs(jsi::Runtime& runtime, const jsi::Value& value) {
  std::shared_ptr<GPUDevice> device = fromValue(runtime, value);
  if (!device) throw std::runtime_error(kNotADevice);
  return device;
}

// Undefined before wrap has run, and again once the JavaScript object has been collected.
jsi::Value GPUDevice::jsObject(jsi::Runtime& runtime) {
  return self_ ? self_->lock(runtime) : jsi::Value::undefined();
}

// Turns dawn.node's device object into the program's device: the same object is returned, with own
// properties added. The device must hold a real object in device_. Until runtime_ is set here,
// deliverUncapturedError has nowhere to call listeners and drops the error.
jsi::Value GPUDevice::wrap(jsi::Runtime& runtime, const std::shared_ptr<GPUDevice>& device) {
  jsi::Object object = device->device_.value().getObject(runtime);
  device->runtime_ = &runtime;
  attach(runtime, object, device);
  cacheWrapper(runtime, device.get(), object);
  // Weak, so that the native device does not keep its own JavaScript object from being collected.
  device->self_ = std::make_unique<jsi::WeakObject>(runtime, object);

  // A getter, so the promise is not made until the program first reads it.
  defineGetter(runtime, object, "lost",
               deviceHostFunction(runtime, "get_lost", 0,
                            [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value*, size_t) {
                              return deviceOf(rt, self)->getLost(rt, self.getObject(rt));
                            }));
  // Set on the object itself, where it is found before a method of the same name on the prototype.
  object.setProperty(runtime, "destroy",
                     deviceHostFunction(runtime, "destroy", 0,
                                  [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value*, size_t) {
                                    auto device = deviceOf(rt, self);
                                    // The GPU side is destroyed first, then the loss is recorded
                                    // as "destroyed". If a loss was recorded earlier, its reason
                                    // and message stay, since notifyDeviceLost ignores later
                                    // reports.
                                    device->device_.destroy();
                                    device->notifyDeviceLost(wgpu::DeviceLostReason::Destroyed, kDestroyedMessage);
                                    return jsi::Value::undefined();
                                  }));
  object.setProperty(runtime, "forceLossForTesting",
                     deviceHostFunction(runtime, "forceLossForTesting", 0,
                                  [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value*, size_t) {
                                    // Through the path a loss from Dawn takes, so the player counts and warns.
                                    deviceOf(rt, self)->device_.forceLoss(kForcedLossMessage);
                                    return jsi::Value::undefined();
                                  }));
  object.setProperty(runtime, "addEventListener",
                     deviceHostFunction(runtime, "addEventListener", 2,
                                  [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args, size_t count) {
                                    deviceOf(rt, self)->addListener(rt, args, count);
                                    return jsi::Value::undefined();
                                  }));
  object.setProperty(runtime, "removeEventListener",
                     deviceHostFunction(runtime, "removeEventListener", 2,
                                  [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args, size_t count) {
                                    deviceOf(rt, self)->removeListener(rt, args, count);
                                    return jsi::Value::undefined();
                                  }));
  // The handler attribute is one more listener, so that its errors come in later tasks as the listeners' do.
  jsi::Object handler(runtime);
  handler.setProperty(runtime, "get",
                      deviceHostFunction(runtime, "get_onuncapturederror", 0,
                                         [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value*, size_t) {
                                           auto device = deviceOf(rt, self);
                                           std::lock_guard lock(device->lock_);
                                           return device->onUncapturedError_ ? jsi::Value(rt, *device->onUncapturedError_)
                                                                             : jsi::Value::null();
                                         }));
  handler.setProperty(
      runtime, "set",
      deviceHostFunction(runtime, "set_onuncapturederror", 1,
                         [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args, size_t count) {
                           auto device = deviceOf(rt, self);
                           std::shared_ptr<jsi::Function> set;
                           // Anything but a function, null included, leaves `set` empty and so
                           // removes the handler. The argument is read before lock_ is taken.
                           if (count > 0 && args[0].isObject() && args[0].getObject(rt).isFunction(rt))
                             set = std::make_shared<jsi::Function>(args[0].getObject(rt).getFunction(rt));
                           std::lock_guard lock(device->lock_);
                           device->onUncapturedError_ = std::move(set);
                           return jsi::Value::undefined();
                         }));
  // Lets the attribute be defined again on the same object; defineProperty throws when a fixed
  // accessor is given different functions.
  handler.setProperty(runtime, "configurable", true);
  runtime.global()
      .getPropertyAsObject(runtime, "Object")
      .getPropertyAsFunction(runtime, "defineProperty")
      .call(runtime, object, jsi::String::createFromAscii(runtime, kOnUncapturedError), handler);
  object.setProperty(runtime, "importExternalTexture",
                     deviceHostFunction(runtime, "importExternalTexture", 1,
                                  [](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) -> jsi::Value {
                                    // Nothing here makes video frames: every source counts as absent.
                                    throw std::runtime_error(kExternalSourceRequired);
                                  }));
  return jsi::Value(runtime, object);
}

// Gives the promise behind `device.lost`: the cached one if there is one, an already resolved one
// if the device is lost, otherwise a pending one that notifyDeviceLost settles later.
jsi::Value GPUDevice::getLost(jsi::Runtime& runtime, const jsi::Object& self) {
  // Without the cache two reads of `device.lost` would give two different promises.
  jsi::Value existing = self.getProperty(runtime, kLostPromise);
  if (existing.isObject()) return existing;
  std::shared_ptr<GPUDeviceLostInfo> info;
  {
    // The info is copied out under the lock, and the JavaScript work happens after it is released.
    std::lock_guard lock(lock_);
    if (lost_) info = lostInfo_;
  }
  jsi::Function promiseClass = runtime.global().getPropertyAsFunction(runtime, "Promise");
  jsi::Value promise;
  if (info) {
    promise = promiseClass.getPropertyAsFunction(runtime, "resolve")
                  .callWithThis(runtime, promiseClass, GPUDeviceLostInfo::create(runtime, info));
  } else {
    // The Promise constructor runs the executor before it returns, so the slot already holds the
    // resolve function when it is stored on the promise below.
    auto slot = std::make_shared<jsi::Value>();
    jsi::Function executor = deviceHostFunction(
        runtime, "lostExecutor", 2, [slot](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
          if (count >= 1) *slot = jsi::Value(rt, args[0]);
          return jsi::Value::undefined();
        });
    promise = promiseClass.callAsConstructor(runtime, executor);
    jsi::Object promiseObject = promise.getObject(runtime);
    defineHiddenProperty(runtime, promiseObject, kLostResolve, *slot);
    // Losses are delivered through the context's scheduler, so a promise is registered only if
    // there is one and the promise belongs to the context's own runtime.
    if (context_ && context_->scheduler() && context_->runtime() == &runtime) {
      std::shared_ptr<GPUDeviceLostInfo> arrived;
      {
        std::lock_guard lock(lock_);
        // Checked a second time because the loss may have arrived since the first look.
        // notifyDeviceLost has then already emptied pendingLost_ and will not do so again, so a
        // promise added now would never be settled; it is resolved directly instead.
        if (lost_) {
          arrived = lostInfo_;
        } else {
          pendingLost_.push_back({&runtime, std::make_shared<jsi::WeakObject>(runtime, promiseObject)});
        }
      }
      // Calling resolve enters JavaScript, so it waits until lock_ is released.
      if (arrived && slot->isObject()) {
        slot->getObject(runtime).asFunction(runtime).call(runtime, GPUDeviceLostInfo::create(runtime, arrived));
      }
    }
  }
  defineHiddenProperty(runtime, self, kLostPromise, promise);
  return promise;
}

bool GPUDevice::isLost() {
  std::lock_guard lock(lock_);
  return lost_;
}

// Zero stands for "not read yet": the limit is asked for once and kept. Without a device the
// answer stays 0.
uint32_t GPUDevice::maxTextureSide() {
  if (maxTextureSide_ == 0 && device_) maxTextureSide_ = uint32_t(device_.limit("maxTextureDimension2D"));
  return maxTextureSide_;
}

// The first loss wins. Under the lock it is recorded and the waiting promises are taken in one
// step, so getLost either registers in time to be among them or sees lost_ set.
void GPUDevice::notifyDeviceLost(wgpu::DeviceLostReason reason, std::string message) {
  std::shared_ptr<GPUDeviceLostInfo> info;
  std::vector<PendingLostPromise> waiting;
  {
    std::lock_guard lock(lock_);
    if (lost_) return;
    lost_ = true;
    lostInfo_ = info = std::make_shared<GPUDeviceLostInfo>(reason, std::move(message));
    waiting.swap(pendingLost_);
  }
  // With no promise waiting there is nothing to run: a later read of `lost` finds lostInfo_ and
  // resolves at once.
  if (waiting.empty() || !context_ || !context_->scheduler()) return;
  context_->scheduler()->invokeAsync([waiting = std::move(waiting), info](jsi::Runtime&) mutable {
    for (auto& entry : waiting) {
      jsi::Runtime& rt = *entry.runtime;
      jsi::Value promise = entry.promise->lock(rt);
      // The promise was held weakly; if the program let go of it and it was collected, there is
      // nobody left to tell.
      if (!promise.isObject()) continue;
      jsi::Value resolve = promise.getObject(rt).getProperty(rt, kLostResolve);
      if (resolve.isObject() && resolve.getObject(rt).isFunction(rt))
        resolve.getObject(rt).getFunction(rt).call(rt, GPUDeviceLostInfo::create(rt, info));
    }
    // Releases the weak JavaScript references inside the task, while the runtime is at hand, and
    // not whenever the scheduler destroys the function.
    waiting.clear();
  });
}

// Queues the error for the listeners. The queue is bounded: once kWaitingErrors are waiting, a new
// error is counted and its text discarded, so the oldest ones are those delivered.
void GPUDevice::notifyUncapturedError(wgpu::ErrorType type, std::string message) {
  if (!context_ || !context_->scheduler()) return;
  std::lock_guard lock(lock_);
  if (waitingErrors_.size() >= kWaitingErrors) {
    ++errorsDropped_;
    return;
  }
  waitingErrors_.push_back({type, std::move(message)});
  // At most one delivery task is outstanding. If the scheduler does not take it the flag stays
  // false, and the next error tries again.
  if (!errorTaskQueued_) errorTaskQueued_ = scheduleNextError();
}

bool GPUDevice::scheduleNextError() {
  // Weak: a waiting task keeps neither the device nor what it holds in the runtime.
  std::weak_ptr<GPUDevice> weak = std::static_pointer_cast<GPUDevice>(shared_from_this());
  // Both callers hold lock_ here, and deliverNextError takes it again, so invokeAsync must queue
  // the task and not run it in place.
  return context_->scheduler()->invokeAsync([weak](jsi::Runtime&) {
    if (auto device = weak.lock()) device->deliverNextError();
  });
}

// Delivers one error per task, so three waiting errors take three tasks and other work can run
// between them.
void GPUDevice::deliverNextError() {
  UncapturedError error;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(lock_);
    if (waitingErrors_.empty()) {
      // Clearing the flag lets the next notifyUncapturedError start a task again.
      errorTaskQueued_ = false;
      return;
    }
    error = std::move(waitingErrors_.front());
    waitingErrors_.pop_front();
    // Queued before the handlers run, so that an error they make comes after those already waiting.
    errorTaskQueued_ = !waitingErrors_.empty() && scheduleNextError();
    // Takes the count and resets it to 0 under the lock, so a dropped error is reported once. Two
    // errors refused by a full queue print "2 uncaptured errors were dropped: too many were
    // waiting" before the next delivery.
    std::swap(dropped, errorsDropped_);
  }
  if (dropped > 0) std::fprintf(stderr, kErrorsDroppedFormat, static_cast<unsigned long long>(dropped));
  deliverUncapturedError(error);
}

void GPUDevice::deliverUncapturedError(const UncapturedError& error) {
  // A copy, because listeners are called without the lock and may add or remove listeners
  // themselves. Such a change applies from the next error on, and the shared pointers keep a
  // function alive even if it is removed during this round.
  std::vector<std::shared_ptr<jsi::Function>> listeners;
  {
    std::lock_guard lock(lock_);
    auto it = listeners_.find(kUncapturedError);
    if (it != listeners_.end()) listeners = it->second;
    // The handler attribute comes last, whenever it was set.
    if (onUncapturedError_) listeners.push_back(onUncapturedError_);
  }
  if (listeners.empty() || !runtime_) return;
  jsi::Runtime& rt = *runtime_;
  jsi::Value event =
      GPUUncapturedErrorEvent::create(rt, std::make_shared<GPUUncapturedErrorEvent>(error.type, error.message));
  for (const auto& listener : listeners) {
    // An exception from one listener goes to standard error and the remaining listeners still run.
    try {
      listener->call(rt, event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, kListenerErrorFormat, e.what());
    }
  }
}

// Arguments that are not a string and a function are ignored without an error. Listeners of any
// type are stored, but "uncapturederror" is the one that gets delivered. A function added twice is
// stored twice.
void GPUDevice::addListener(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  if (count < 2 || !args[0].isString() || !args[1].isObject() || !args[1].getObject(runtime).isFunction(runtime))
    return;
  auto listener = std::make_shared<jsi::Function>(args[1].getObject(runtime).getFunction(runtime));
  std::lock_guard lock(lock_);
  listeners_[args[0].getString(runtime).utf8(runtime)].push_back(std::move(listener));
}

void GPUDevice::removeListener(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  if (count < 2 || !args[0].isString() || !args[1].isObject() || !args[1].getObject(runtime).isFunction(runtime))
    return;
  jsi::Object target = args[1].getObject(runtime);
  std::lock_guard lock(lock_);
  auto it = listeners_.find(args[0].getString(runtime).utf8(runtime));
  if (it == listeners_.end()) return;
  // Compares the JavaScript functions themselves, since each jsi::Function is a separate native
  // handle even for the same function. All matching entries go, so one call also removes a
  // function that was added twice.
  std::erase_if(it->second, [&](const auto& listener) { return jsi::Object::strictEquals(runtime, *listener, target); });
}

// Ends in an exception on each path, and the order of the checks decides which. A null descriptor
// or a zero handle is reported first, then an unknown type: "foo" gives "unsupported fence type
// 'foo'" and the list of accepted ones. A valid handle with "sync-fd" gets the message about the
// null import.
std::shared_ptr<GPUSharedFence> GPUDevice::importSharedFence(const SharedFenceDescriptor* descriptor) {
  if (!descriptor || descriptor->handle == 0) throw std::runtime_error(kFenceHandleRequired);
  const std::string& type = descriptor->type;
  if (type != "mtl-shared-event" && type != "sync-fd" && type != "vk-semaphore-opaque-fd")
    throw std::runtime_error(kFenceTypePrefix + type + kFenceTypeSuffix);
  // dawn.node offers no fence import: Dawn's answer is null, as on a device without the feature.
  throw std::runtime_error(kFenceImportNull);
}

// A missing handle is reported before the platform, so a caller with a bad descriptor learns of
// that first; a usable descriptor still ends in the unsupported-platform error.
void GPUDevice::importSharedTextureMemory(const SharedTextureMemoryDescriptor* descriptor) {
  if (!descriptor || descriptor->handle == 0) throw std::runtime_error(kMemoryHandleRequired);
  throw std::runtime_error(kMemoryUnsupported);
}

}  // namespace rnwgpu
