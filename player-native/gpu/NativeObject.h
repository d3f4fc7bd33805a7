#pragma once
// The binding's JavaScript-visible native objects: each is reached through a wrapper object that carries it
// as its native state. With a release scheduler set for the runtime, the wrapper's last reference hands the
// object's release to the scheduler (the player runs it on the JS thread after the task); without one the
// object goes wherever the engine drops the wrapper. Every destroyed object reports its class name to the
// process-wide destroyed hook.

#include <jsi/jsi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace rnwgpu {

namespace jsi = facebook::jsi;

using ReleaseAction = std::function<void()>;
// Any thread.
using ReleaseSchedulerFunction = std::function<void(ReleaseAction)>;

struct ReleaseSchedulerData {
  ReleaseSchedulerFunction scheduler;
};

// JS thread. The function must not be empty.
void setReleaseScheduler(jsi::Runtime& runtime, ReleaseSchedulerFunction scheduler);
std::shared_ptr<ReleaseSchedulerData> releaseSchedulerOf(jsi::Runtime& runtime);

using DestroyedHook = void (*)(const char* className);
// Process-wide; stores are exchanges.
std::atomic<DestroyedHook>& nativeObjectDestroyedHook();

class NativeObjectBase : public jsi::NativeState {
 public:
  explicit NativeObjectBase(const char* className) : className_(className) {}
  ~NativeObjectBase() override;
  const char* className() const { return className_; }
  // The runtime the object was last wrapped in.
  jsi::Runtime* runtime() const { return runtime_; }

 protected:
  // Gives the JavaScript object this native state, through the runtime's release scheduler when it has one.
  static void attach(jsi::Runtime& runtime, jsi::Object& object, const std::shared_ptr<NativeObjectBase>& native);
  // The wrapper kept for this object in the runtime, or undefined.
  static jsi::Value cachedWrapper(jsi::Runtime& runtime, const void* native);
  static void cacheWrapper(jsi::Runtime& runtime, const void* native, const jsi::Object& wrapper);
  // The prototype of a class in this runtime, made once by `define`.
  static jsi::Object prototypeFor(jsi::Runtime& runtime, const char* className,
                                  const std::function<void(jsi::Runtime&, jsi::Object&)>& define);

  const char* className_;
  jsi::Runtime* runtime_ = nullptr;
};

template <class T>
class NativeObject : public NativeObjectBase, public std::enable_shared_from_this<T> {
 public:
  using NativeObjectBase::NativeObjectBase;

  // The wrapper of the object: the live one when it exists, else a new one. JS thread.
  static jsi::Value create(jsi::Runtime& runtime, const std::shared_ptr<T>& native) {
    if (!native) return jsi::Value::null();
    jsi::Value cached = cachedWrapper(runtime, native.get());
    if (cached.isObject()) return cached;
    jsi::Object wrapper(runtime);
    native->runtime_ = &runtime;
    attach(runtime, wrapper, native);
    jsi::Object proto = prototypeFor(runtime, T::CLASS_NAME, &T::definePrototype);
    runtime.global()
        .getPropertyAsObject(runtime, "Object")
        .getPropertyAsFunction(runtime, "setPrototypeOf")
        .call(runtime, wrapper, proto);
    cacheWrapper(runtime, native.get(), wrapper);
    return jsi::Value(runtime, wrapper);
  }

  // The native object behind a wrapper of this class, or empty.
  static std::shared_ptr<T> fromValue(jsi::Runtime& runtime, const jsi::Value& value) {
    if (!value.isObject()) return nullptr;
    jsi::Object object = value.getObject(runtime);
    if (!object.hasNativeState(runtime)) return nullptr;
    return std::dynamic_pointer_cast<T>(object.getNativeState(runtime));
  }
};

// Method and getter helpers for prototypes: the native object comes from `this`; a call on anything else
// throws a TypeError-like error naming the class.
template <class T>
void installMethod(jsi::Runtime& runtime, jsi::Object& proto, const char* name, unsigned params,
                   std::function<jsi::Value(jsi::Runtime&, T&, const jsi::Value&, const jsi::Value*, size_t)> body) {
  proto.setProperty(
      runtime, name,
      jsi::Function::createFromHostFunction(
          runtime, jsi::PropNameID::forAscii(runtime, name), params,
          [body = std::move(body)](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args,
                                   size_t count) -> jsi::Value {
            std::shared_ptr<T> native = NativeObject<T>::fromValue(rt, self);
            if (!native) throw jsi::JSError(rt, std::string("Illegal invocation: not a ") + T::CLASS_NAME);
            return body(rt, *native, self, args, count);
          }));
}

// Defines an accessor with Object.defineProperty (enumerable and configurable, as the prototypes' own).
void defineGetter(jsi::Runtime& runtime, jsi::Object& target, const char* name, jsi::Function getter);

template <class T>
void installGetter(jsi::Runtime& runtime, jsi::Object& proto, const char* name,
                   std::function<jsi::Value(jsi::Runtime&, T&)> body) {
  defineGetter(runtime, proto, name,
               jsi::Function::createFromHostFunction(
                   runtime, jsi::PropNameID::forAscii(runtime, (std::string("get_") + name).c_str()), 0,
                   [body = std::move(body)](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value*,
                                            size_t) -> jsi::Value {
                     std::shared_ptr<T> native = NativeObject<T>::fromValue(rt, self);
                     if (!native) throw jsi::JSError(rt, std::string("Illegal invocation: not a ") + T::CLASS_NAME);
                     return body(rt, *native);
                   }));
}

// Object.defineProperty(object, name, {value, enumerable: false, writable: false, configurable: false}).
void defineHiddenProperty(jsi::Runtime& runtime, const jsi::Object& object, const char* name, const jsi::Value& value);

}  // namespace rnwgpu
