#pragma once
// Textures that live outside the player: handed in by the host or named by a publish sink. This platform
// imports no kind of shared texture, so no handle is ever held and every copy fails with a fixed text; the
// callers turn that into status 4.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tavrin_player.h"
#include "webgpu/WebGpu.h"

namespace tavrin::player {

inline constexpr const char* kSharedTextureMalformed =
    "a shared texture names its handle, its size and how it is synchronised";
inline constexpr const char* kSharedTextureKindNotImported = "this system imports no shared texture of that kind";
inline constexpr const char* kSharedTextureNotImported = "this system imports no shared texture";

// Whether this build can import a shared texture of that kind.
bool importsSharedTexture(TavrinPlayerSharedTextureKind kind);

class SharedTextureHandle {
 public:
  // Checks the record; empty always here, with the error saying whether the record or the platform refused.
  static std::shared_ptr<SharedTextureHandle> hold(const TavrinPlayerSharedTexture* record, std::string& error);

  TavrinPlayerSharedTextureKind kind() const { return kind_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // Made by `hold` only where a kind can be imported; tests make one to see the copies refused.
  SharedTextureHandle(TavrinPlayerSharedTextureKind kind, uint32_t width, uint32_t height)
      : kind_(kind), width_(width), height_(height) {}

  // JS thread. Each fails with kSharedTextureNotImported; `access` never calls `use`.
  bool copyInto(const wgpu::Device& device, const wgpu::Texture& texture, std::string& error);
  bool copyFrom(const wgpu::Device& device, const wgpu::Texture& texture, std::string& error);
  bool access(const wgpu::Device& device, std::string& error, const std::function<void(const wgpu::Texture&)>& use);

 private:
  TavrinPlayerSharedTextureKind kind_;
  uint32_t width_;
  uint32_t height_;
};

}  // namespace tavrin::player
