/*
 * Builds the JavaScript error objects a program gets for WebGPU failures. The classes are written
 * in JavaScript, evaluated on first need and stored as runtime data, so a runtime keeps one set of
 * its own. toGpuError takes the type and message out of a dawn.node error and passes them to
 * makeGpuError, which picks the class and constructs it. gpuErrorClasses hands out the object that
 * holds the classes.
 */
#include "gpu/GpuErrors.h"

#include <memory>
#include <string>

#include "webgpu/WgslBounds.h"

namespace rnwgpu {

namespace {

const jsi::UUID kErrorClassesUUID{0x4d1a7c62, 0x0b3e, 0x4f85, 0x9e27, 0xc6a05d18f3b4};

// As the WebGPU standard has them: `GPUError` itself cannot be made, its kinds need a message. Each kind
// carries its name as `__brand`, as the binding's other objects do.
constexpr const char* kClassesSource = R"JS((() => {
  'use strict';
  class GPUError {
    #message;
    constructor(message) {
      if (new.target === GPUError) throw new TypeError('Illegal constructor');
      this.#message = `${message}`;
    }
    get message() { return this.#message; }
  }
  const kind = (name) => {
    const made = class extends GPUError {
      constructor(message) {
        if (arguments.length < 1)
          throw new TypeError(`Failed to construct '${name}': 1 argument required, but only 0 present.`);
        super(message);
      }
      get __brand() { return name; }
    };
    Object.defineProperty(made, 'name', { value: name });
    return made;
  };
  return {
    GPUError,
    GPUValidationError: kind('GPUValidationError'),
    GPUOutOfMemoryError: kind('GPUOutOfMemoryError'),
    GPUInternalError: kind('GPUInternalError'),
  };
})())JS";

struct ErrorClasses {
  // `all` has to stay the first member: members are initialized in declaration order, and the
  // three constructors are looked up on it.
  jsi::Object all;
  jsi::Function validation, outOfMemory, internal;

  explicit ErrorClasses(jsi::Runtime& rt, jsi::Object made)
      : all(std::move(made)),
        validation(all.getPropertyAsFunction(rt, "GPUValidationError")),
        outOfMemory(all.getPropertyAsFunction(rt, "GPUOutOfMemoryError")),
        internal(all.getPropertyAsFunction(rt, "GPUInternalError")) {}
};

// Made once per runtime, on first need: the binding makes errors in runtimes the installer never ran in.
ErrorClasses& classesOf(jsi::Runtime& rt) {
  if (auto found = std::static_pointer_cast<ErrorClasses>(rt.getRuntimeData(kErrorClassesUUID))) return *found;
  jsi::Object made =
      rt.evaluateJavaScript(std::make_shared<jsi::StringBuffer>(kClassesSource), "gpu-errors.js").asObject(rt);
  auto classes = std::make_shared<ErrorClasses>(rt, std::move(made));
  // Stored only once the classes are complete, so a script or lookup that throws leaves no entry
  // and the next call starts again.
  rt.setRuntimeData(kErrorClassesUUID, classes);
  return *classes;
}

}  // namespace

jsi::Object gpuErrorClasses(jsi::Runtime& runtime) {
  // A jsi::Object can't be copied, so the detour through a jsi::Value makes a second reference to
  // the same object and leaves the cached one in place.
  return jsi::Value(runtime, classesOf(runtime).all).getObject(runtime);
}

jsi::Value makeGpuError(jsi::Runtime& runtime, wgpu::ErrorType type, std::string_view dawnMessage) {
  ErrorClasses& classes = classesOf(runtime);
  const jsi::Function& cls = type == wgpu::ErrorType::Validation    ? classes.validation
                             : type == wgpu::ErrorType::OutOfMemory ? classes.outOfMemory
                                                                    : classes.internal;
  return cls.callAsConstructor(runtime, jsi::String::createFromUtf8(runtime, wgpu::programErrorMessage(dawnMessage)));
}

jsi::Value toGpuError(jsi::Runtime& runtime, const jsi::Value& dawnError) {
  const wgpu::ErrorType type = wgpu::errorTypeOf(runtime, dawnError);
  if (type == wgpu::ErrorType::Unknown) return jsi::Value(runtime, dawnError);
  // getObject demands an object, so this relies on errorTypeOf answering Unknown for null and
  // other primitives.
  jsi::Value message = dawnError.getObject(runtime).getProperty(runtime, "message");
  // A missing or non-string message is passed on as empty text instead of throwing.
  return makeGpuError(runtime, type, message.isString() ? message.getString(runtime).utf8(runtime) : std::string());
}

}  // namespace rnwgpu
