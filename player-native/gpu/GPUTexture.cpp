#include "gpu/GPUTexture.h"

namespace rnwgpu {

void GPUTexture::watchDestroy(const std::shared_ptr<GPUTexture>& texture) {
  if (!texture || !texture->texture_) return;
  jsi::Runtime& rt = texture->texture_.runtime();
  // Weak: the texture object holding its owner would keep both alive for good.
  std::weak_ptr<GPUTexture> weak = texture;
  texture->texture_.js().setProperty(
      rt, "destroy",
      jsi::Function::createFromHostFunction(rt, jsi::PropNameID::forAscii(rt, "destroy"), 0,
                                            [weak](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                              // Gone means already destroyed by whoever let it go.
                                              if (auto held = weak.lock()) held->destroy();
                                              return jsi::Value::undefined();
                                            }));
}

void GPUTexture::destroy() {
  if (destroyed_ || !texture_) return;
  destroyed_ = true;
  texture_.destroy();
  texture_.js().setExternalMemoryPressure(texture_.runtime(), 0);
}

}  // namespace rnwgpu
