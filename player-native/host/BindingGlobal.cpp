/*
 * Defines globals through Object.defineProperty rather than a plain property set, because a set on
 * a new name would leave it enumerable and visible to a program that lists the global object.
 */
#include "host/BindingGlobal.h"

namespace tavrin::player {

void defineBindingGlobal(jsi::Runtime& runtime, const char* name, const jsi::Value& value) {
  jsi::Object descriptor(runtime);
  descriptor.setProperty(runtime, "configurable", true);
  descriptor.setProperty(runtime, "enumerable", false);
  descriptor.setProperty(runtime, "writable", true);
  descriptor.setProperty(runtime, "value", value);
  jsi::Object global = runtime.global();
  global.getPropertyAsObject(runtime, "Object")
      .getPropertyAsFunction(runtime, "defineProperty")
      .call(runtime, global, jsi::String::createFromAscii(runtime, name), descriptor);
}

}  // namespace tavrin::player
