/*
 * Sets up a V8 runtime, runs the fixture script in it once, and then evaluates expressions and
 * converts between JavaScript and engine values. Globals that the script defines stay available to
 * later calls on the same object.
 */
#pragma once

// A runtime with the values fixture loaded, and helpers that convert what an expression yields.

#include <jsi/jsi.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <elem/Value.h>

#include "binding/BindingError.h"
#include "binding/EngineValues.h"
#include "binding/JsiValues.h"
#include "tavrin/js/V8Runtime.h"
#include "TestPaths.h"

namespace tavrin::binding::testing {

namespace jsi = facebook::jsi;

// What a conversion gave: the value, or the message of its BindingError.
struct Outcome {
  std::optional<elem::js::Value> value;
  std::string error;
};

class ValuesRuntime {
 public:
  // The default heap limit is 512 MiB, well above the 64 MiB value budget that the largest cases
  // fill.
  explicit ValuesRuntime(std::uint64_t heapLimit = 512ull << 20)
      : rt_(js::V8Runtime::create(js::V8RuntimeConfig::hardened("values", heapLimit))) {
    std::ifstream file(tavrin::test::testPath(TAVRIN_VALUES_FIXTURE));
    std::stringstream text;
    text << file.rdbuf();
    eval(text.str());
  }

  js::V8Runtime& runtime() { return *rt_; }

  jsi::Value eval(const std::string& code) {
    return rt_->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "values-test.js");
  }

  Outcome convert(const std::string& expression, const std::string& path = "value") {
    // The parentheses make {b: 1, a: 'x'} an object literal; bare, it would be parsed as a block.
    const jsi::Value value = eval("(" + expression + ")");
    return convertValue(value, path);
  }

  Outcome convertValue(const jsi::Value& value, const std::string& path = "value") {
    const JsiTypes types(*rt_);
    const JsiValueAccessor accessor(types, value);
    try {
      // Only a BindingError becomes an outcome. Other exceptions, such as a JavaScript error from
      // the runtime, pass through to the test.
      return {toEngineValue(accessor, path), {}};
    } catch (const BindingError& e) {
      return {std::nullopt, e.what()};
    }
  }

  // Builds the engine value in JavaScript.
  jsi::Value build(const elem::js::Value& value) {
    const JsiTypes types(*rt_);
    JsiValueBuilder builder(types);
    const auto handle = toJavaScriptValue(builder, value);
    return builder.take(handle);
  }

 private:
  std::unique_ptr<js::V8Runtime> rt_;
};

}  // namespace tavrin::binding::testing
