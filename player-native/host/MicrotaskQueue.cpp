/*
 * Installs a queueMicrotask that checks its argument and hands the callback to the runtime's own
 * queue. It keeps no native state, so the function needs no weak hold and works as long as the
 * runtime does.
 */
#include "host/MicrotaskQueue.h"

#include "host/TypedError.h"

namespace tavrin::player {

namespace {

constexpr const char* kName = "queueMicrotask";
constexpr const char* kNotAFunction = "TypeError: queueMicrotask expects a function as its first argument";

bool isFunction(jsi::Runtime& runtime, const jsi::Value& value) {
  return value.isObject() && value.getObject(runtime).isFunction(runtime);
}

}  // namespace

void defineQueueMicrotask(jsi::Runtime& runtime) {
  jsi::Function queue = jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, kName), 1,
      [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) -> jsi::Value {
        // Checking here makes a bad argument throw at the program's own call, where the stack
        // shows the culprit, and the count test keeps args[0] from being read when nothing was
        // passed.
        if (count < 1 || !isFunction(rt, args[0])) throw typedError(rt, kNotAFunction);
        rt.queueMicrotask(args[0].getObject(rt).getFunction(rt));
        return jsi::Value::undefined();
      });
  jsi::Object descriptor(runtime);
  descriptor.setProperty(runtime, "value", queue);
  descriptor.setProperty(runtime, "writable", true);
  descriptor.setProperty(runtime, "enumerable", false);
  descriptor.setProperty(runtime, "configurable", true);
  jsi::Object object = runtime.global().getPropertyAsObject(runtime, "Object");
  object.getPropertyAsFunction(runtime, "defineProperty")
      .callWithThis(runtime, object, runtime.global(), jsi::String::createFromAscii(runtime, kName), descriptor);
}

}  // namespace tavrin::player
