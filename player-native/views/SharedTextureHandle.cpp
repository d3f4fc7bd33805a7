/*
 * Refuses shared textures on this platform: reading a record serves only to choose the error text,
 * and the copy and access calls fail without touching the device, the texture or the callback.
 */
#include "views/SharedTextureHandle.h"

#include "runtime/PlayerRecords.h"

namespace tavrin::player {

bool importsSharedTexture(TavrinPlayerSharedTextureKind) { return false; }

// The record is read before the refusal so that a caller can tell a malformed record, which it can
// correct, from a well-formed one that this build cannot take.
std::shared_ptr<SharedTextureHandle> SharedTextureHandle::hold(const TavrinPlayerSharedTexture* record,
                                                               std::string& error) {
  const auto read = PlayerSharedTextureIn::read(record);
  if (!read) {
    error = kSharedTextureMalformed;
    return nullptr;
  }
  // Importing dma-buf or opaque descriptors would need the device's shared-texture-memory imports, which this
  // GPU layer does not offer.
  error = kSharedTextureKindNotImported;
  return nullptr;
}

bool SharedTextureHandle::copyInto(const wgpu::Device&, const wgpu::Texture&, std::string& error) {
  error = kSharedTextureNotImported;
  return false;
}

bool SharedTextureHandle::copyFrom(const wgpu::Device&, const wgpu::Texture&, std::string& error) {
  error = kSharedTextureNotImported;
  return false;
}

bool SharedTextureHandle::access(const wgpu::Device&, std::string& error,
                                 const std::function<void(const wgpu::Texture&)>&) {
  error = kSharedTextureNotImported;
  return false;
}

}  // namespace tavrin::player
