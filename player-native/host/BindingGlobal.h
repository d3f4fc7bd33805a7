#pragma once
// How a binding puts itself on the global object, and host functions that hold the binding's state weakly so
// that a function kept by the program past the binding's life throws instead of reaching freed state.

#include <jsi/jsi.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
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
                               const std::shared_ptr<State>& state, std::string outlived, Body body) {
  return jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, name), params,
      [weak = std::weak_ptr<State>(state), outlived = std::move(outlived), body = std::move(body)](
          jsi::Runtime& rt, const jsi::Value& thisValue, const jsi::Value* args, size_t count) -> jsi::Value {
        const std::shared_ptr<State> held = weak.lock();
        if (!held) throw typedError(rt, outlived);
        return body(rt, *held, thisValue, args, count);
      });
}

// The weak hold on a binding's state for bodies that read and check their arguments before they need the
// state: calling it locks the state then, or throws `outlived`.
template <class State>
class WeakHold {
 public:
  WeakHold(const std::shared_ptr<State>& state, std::string outlived)
      : state_(state), outlived_(std::move(outlived)) {}
  std::shared_ptr<State> operator()(jsi::Runtime& runtime) const {
    std::shared_ptr<State> held = state_.lock();
    if (!held) throw typedError(runtime, outlived_);
    return held;
  }

 private:
  std::weak_ptr<State> state_;
  std::string outlived_;
};

// As weakHostFunction, but the body decides when to lock: body(runtime, const WeakHold<State>&, thisValue,
// args, count), so a call that fails its checks reports them even after the state is gone.
template <class State, class Body>
jsi::Function lateWeakHostFunction(jsi::Runtime& runtime, const char* name, unsigned params,
                                   const std::shared_ptr<State>& state, std::string outlived, Body body) {
  return jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, name), params,
      [hold = WeakHold<State>(state, std::move(outlived)), body = std::move(body)](
          jsi::Runtime& rt, const jsi::Value& thisValue, const jsi::Value* args, size_t count) -> jsi::Value {
        return body(rt, hold, thisValue, args, count);
      });
}

// A method `name` of the binding global `global`, as weakHostFunction with the outlived text
// "Error: <global>.<name> outlived its player". Script errors leave the body unchanged; any other standard
// exception reaches the program as an Error "<global>.<name>: " + its text, so it can tell which call failed.
template <class State, class Body>
jsi::Function bindingMethod(jsi::Runtime& runtime, std::string_view global, const char* name, unsigned params,
                            const std::shared_ptr<State>& state, Body body) {
  std::string prefix = "Error: " + std::string(global) + "." + name;
  std::string outlived = prefix + " outlived its player";
  return weakHostFunction(
      runtime, name, params, state, std::move(outlived),
      [prefix = std::move(prefix), body = std::move(body)](jsi::Runtime& rt, State& held, const jsi::Value& self,
                                                            const jsi::Value* args, size_t count) -> jsi::Value {
        try {
          return body(rt, held, self, args, count);
        } catch (const jsi::JSIException&) {
          throw;
        } catch (const std::exception& e) {
          throw typedError(rt, prefix + ": " + e.what());
        }
      });
}

}  // namespace tavrin::player
