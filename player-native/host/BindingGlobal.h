#pragma once
// How a binding puts itself on the global object, and host functions that hold the binding's state weakly so
// that a function kept by the program past the binding's life throws instead of reaching freed state.

#include <jsi/jsi.h>

#include <memory>
#include <utility>

#include "host/TypedError.h"

namespace tavrin::player {

// Object.defineProperty(globalThis, name, {configurable: true, enumerable: false, writable: true, value}).
void defineBindingGlobal(jsi::Runtime& runtime, const char* name, const jsi::Value& value);

// A host function with that name and `length`. While `state` lives, a call runs
// body(runtime, state&, thisValue, args, count) with the state held; after, it throws `outlived` (a typedError
// text such as "Error: __tavrinYoga outlived its player").
template <class State, class Body>
jsi::Function weakHostFunction(jsi::Runtime& runtime, const char* name, unsigned params,
                               const std::shared_ptr<State>& state, const char* outlived, Body body) {
  return jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, name), params,
      [weak = std::weak_ptr<State>(state), outlived, body = std::move(body)](
          jsi::Runtime& rt, const jsi::Value& thisValue, const jsi::Value* args, size_t count) -> jsi::Value {
        const std::shared_ptr<State> held = weak.lock();
        if (!held) throw typedError(rt, outlived);
        return body(rt, *held, thisValue, args, count);
      });
}

}  // namespace tavrin::player
