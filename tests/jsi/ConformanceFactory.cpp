// JSI's own conformance suite (testlib.cpp from the fetched package) runs against our runtime. The
// suite calls eval, so its runtimes allow code generation from strings.
#include <jsi/test/testlib.h>

#include "tavrin/js/V8Runtime.h"

namespace facebook::jsi {

std::vector<RuntimeFactory> runtimeGenerators() {
  return {[] {
    auto config = tavrin::js::V8RuntimeConfig::hardened("conformance", 256ull << 20);
    config.allowCodeGenerationFromStrings = true;
    return std::shared_ptr<Runtime>(tavrin::js::V8Runtime::create(config));
  }};
}

}  // namespace facebook::jsi
