#pragma once
// A texture the player made for the program (a canvas's current texture). Its JavaScript object is
// dawn.node's own texture object, which carries no native state of ours: the native side keeps the
// JavaScript object, never the reverse, so dropping this lets the texture go.

#include <jsi/jsi.h>

#include <memory>
#include <string>

#include "gpu/NativeObject.h"
#include "webgpu/WebGpu.h"

namespace rnwgpu {

class GPUTexture : public NativeObject<GPUTexture> {
 public:
  static constexpr const char* CLASS_NAME = "GPUTexture";
  GPUTexture(wgpu::Texture texture, std::string label)
      : NativeObject(CLASS_NAME), texture_(std::move(texture)), label_(std::move(label)) {}

  const wgpu::Texture& texture() const { return texture_; }
  const std::string& label() const { return label_; }
  // JS thread: the binding's object for the texture.
  jsi::Value jsObject() const { return texture_ ? texture_.value() : jsi::Value::null(); }

  // JS thread. Dawn answers nothing about a destroyed texture (a copy out of it reads zeros), so the
  // texture's own `destroy` is replaced by one that notes it here first.
  static void watchDestroy(const std::shared_ptr<GPUTexture>& texture);
  bool destroyed() const { return destroyed_; }
  // JS thread: destroys the texture and tells the engine its memory is gone.
  void destroy();

 private:
  wgpu::Texture texture_;
  std::string label_;
  bool destroyed_ = false;
};

}  // namespace rnwgpu
