// Arbitrary bytes offered as a script container: the reader and V8's code-cache check must refuse
// whatever is not a container this build made, without crashing or reading outside the bytes.
#include <jsi/jsi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tavrin/js/ScriptPack.h"
#include "tavrin/js/V8Runtime.h"

namespace {

namespace jsi = facebook::jsi;
using tavrin::js::ScriptPackFault;

class CopiedBuffer : public jsi::Buffer {
 public:
  CopiedBuffer(const uint8_t* data, size_t size) : bytes_(new uint8_t[size ? size : 1]), size_(size) {
    if (size) std::copy(data, data + size, bytes_.get());
  }
  size_t size() const override { return size_; }
  const uint8_t* data() const override { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

tavrin::js::V8Runtime& runtime() {
  // Kept to the end of the process: the fuzzer exits without unwinding.
  static auto* rt = tavrin::js::V8Runtime::create(tavrin::js::V8RuntimeConfig::hardened("fuzz", 64ull << 20)).release();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tavrin::js::ScriptPackView view = tavrin::js::readScriptPack(data, size);
  // A view that passed the checks lies inside the bytes it was read from.
  if (view.fault == ScriptPackFault::none) {
    const auto* begin = reinterpret_cast<const char*>(data);
    if (view.source.data() < begin || view.source.data() + view.source.size() > begin + size) std::abort();
    if (view.cache.data() < data || view.cache.data() + view.cache.size() > data + size) std::abort();
  }
  const tavrin::js::ScriptPackLoad load =
      runtime().loadScriptPack(std::make_shared<CopiedBuffer>(data, size), "fuzz.js");
  // The runtime sees the same faults the reader does, and refuses a cache V8 did not accept.
  if (view.fault != ScriptPackFault::none && load.fault != view.fault) std::abort();
  if (load.fault == ScriptPackFault::none && !load.script) std::abort();
  return 0;
}
