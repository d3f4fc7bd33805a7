/*
 * Ties native objects to their JavaScript wrappers. A wrapper holds its native object as native
 * state, and a per-runtime cache finds the wrapper again by the object's address, so one object
 * keeps one identity in JavaScript while that wrapper lives. When a release scheduler is set
 * before the wrapper is made, the end of the native state does not drop the reference on the spot
 * but passes it to the scheduler as an action.
 */
#include "gpu/NativeObject.h"

namespace rnwgpu {

namespace {

const jsi::UUID kReleaseSchedulerUUID{0x3b8f5d20, 0x91e4, 0x4c7a, 0xa2d6, 0x6f0e13c85b47};
const jsi::UUID kBindingCacheUUID{0x8c41e7a9, 0x2d36, 0x45f1, 0xb908, 0x1a7e5c3d9f62};

// Per runtime: the prototypes of the classes, and the live wrapper of each native object.
struct BindingCache {
  std::unordered_map<std::string, jsi::Object> prototypes;
  // Weak, so the cache keeps no wrapper alive. The key is a bare address: the entry of a collected
  // wrapper stays until cachedWrapper meets it or cacheWrapper overwrites it.
  std::unordered_map<const void*, jsi::WeakObject> wrappers;
};

BindingCache& cacheOf(jsi::Runtime& runtime) {
  auto cache = std::static_pointer_cast<BindingCache>(runtime.getRuntimeData(kBindingCacheUUID));
  if (!cache) {
    cache = std::make_shared<BindingCache>();
    runtime.setRuntimeData(kBindingCacheUUID, cache);
  }
  return *cache;
}

// Owns the native object's reference for a wrapper: when the wrapper's state goes, the reference is handed
// to the scheduler as a release action.
struct Finalizer {
  std::shared_ptr<NativeObjectBase> native;
  // Held here so that the scheduler can still be called after the runtime has dropped its own
  // data.
  std::shared_ptr<ReleaseSchedulerData> scheduler;
};

// The deleter of the pointer made in attach, run on whichever thread drops the last reference.
// Both members are moved out before the delete, so the action owns the native reference by itself,
// whether the scheduler runs it at once or later.
void finalize(Finalizer* finalizer) {
  ReleaseAction action = [native = std::move(finalizer->native)]() mutable { native.reset(); };
  std::shared_ptr<ReleaseSchedulerData> scheduler = std::move(finalizer->scheduler);
  delete finalizer;
  scheduler->scheduler(std::move(action));
}

}  // namespace

void setReleaseScheduler(jsi::Runtime& runtime, ReleaseSchedulerFunction scheduler) {
  runtime.setRuntimeData(kReleaseSchedulerUUID,
                         std::make_shared<ReleaseSchedulerData>(ReleaseSchedulerData{std::move(scheduler)}));
}

std::shared_ptr<ReleaseSchedulerData> releaseSchedulerOf(jsi::Runtime& runtime) {
  return std::static_pointer_cast<ReleaseSchedulerData>(runtime.getRuntimeData(kReleaseSchedulerUUID));
}

std::atomic<DestroyedHook>& nativeObjectDestroyedHook() {
  static std::atomic<DestroyedHook> hook{nullptr};
  return hook;
}

NativeObjectBase::~NativeObjectBase() {
  // The derived part is already gone here, so the name comes from the stored pointer, which must
  // outlive the object, as a CLASS_NAME constant does.
  if (DestroyedHook hook = nativeObjectDestroyedHook().load()) hook(className_);
}

void NativeObjectBase::attach(jsi::Runtime& runtime, jsi::Object& object,
                              const std::shared_ptr<NativeObjectBase>& native) {
  if (auto scheduler = releaseSchedulerOf(runtime)) {
    std::shared_ptr<Finalizer> owner(new Finalizer{native, std::move(scheduler)}, &finalize);
    // The aliasing constructor shows the engine the native object but shares the Finalizer's
    // count. Dropping the last such reference therefore runs finalize, and a pointer got back
    // through getNativeState delays it as well.
    object.setNativeState(runtime, std::shared_ptr<jsi::NativeState>(owner, native.get()));
  } else {
    object.setNativeState(runtime, native);
  }
}

jsi::Value NativeObjectBase::cachedWrapper(jsi::Runtime& runtime, const void* native) {
  BindingCache& cache = cacheOf(runtime);
  auto it = cache.wrappers.find(native);
  if (it == cache.wrappers.end()) return jsi::Value::undefined();
  // lock gives undefined once the wrapper was collected; the stale entry is then erased and the
  // caller makes a new wrapper.
  jsi::Value wrapper = it->second.lock(runtime);
  if (!wrapper.isObject()) cache.wrappers.erase(it);
  return wrapper;
}

void NativeObjectBase::cacheWrapper(jsi::Runtime& runtime, const void* native, const jsi::Object& wrapper) {
  BindingCache& cache = cacheOf(runtime);
  cache.wrappers.insert_or_assign(native, jsi::WeakObject(runtime, wrapper));
}

jsi::Object NativeObjectBase::prototypeFor(jsi::Runtime& runtime, const char* className,
                                           const std::function<void(jsi::Runtime&, jsi::Object&)>& define) {
  BindingCache& cache = cacheOf(runtime);
  auto it = cache.prototypes.find(className);
  if (it == cache.prototypes.end()) {
    jsi::Object proto(runtime);
    define(runtime, proto);
    // Added after `define` has returned, so a `define` that throws leaves no half-filled prototype
    // behind.
    it = cache.prototypes.emplace(className, std::move(proto)).first;
  }
  return jsi::Value(runtime, it->second).getObject(runtime);
}

void defineGetter(jsi::Runtime& runtime, jsi::Object& target, const char* name, jsi::Function getter) {
  jsi::Object descriptor(runtime);
  descriptor.setProperty(runtime, "get", getter);
  descriptor.setProperty(runtime, "enumerable", true);
  descriptor.setProperty(runtime, "configurable", true);
  runtime.global()
      .getPropertyAsObject(runtime, "Object")
      .getPropertyAsFunction(runtime, "defineProperty")
      .call(runtime, target, jsi::String::createFromAscii(runtime, name), descriptor);
}

void defineHiddenProperty(jsi::Runtime& runtime, const jsi::Object& object, const char* name, const jsi::Value& value) {
  jsi::Object descriptor(runtime);
  descriptor.setProperty(runtime, "value", value);
  descriptor.setProperty(runtime, "enumerable", false);
  descriptor.setProperty(runtime, "writable", false);
  descriptor.setProperty(runtime, "configurable", false);
  runtime.global()
      .getPropertyAsObject(runtime, "Object")
      .getPropertyAsFunction(runtime, "defineProperty")
      .call(runtime, object, jsi::String::createFromAscii(runtime, name), descriptor);
}

}  // namespace rnwgpu
