// The drawing context of display-list replay, one for one WebGPU device at a time. Drawing happens on the CPU
// (cairo, and pixman where cairo lacks) into rasters the size of the target textures; what a replay drew is
// uploaded into its target through the device's queue and submitted without waiting for the GPU. The
// context is made for the device of the first replay and replaced when a replay names another device or
// the device is lost. JS thread only; no locks.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/PlayerTextureReadback.h"
#include "webgpu/WebGpu.h"

namespace rnwgpu {
class GPUDevice;
}

namespace tavrin::player::display {

using tavrin::player::PixelBytes;

// A raster the size of one target texture that a replay draws on: premultiplied, in cairo's ARGB32. After the
// snap that takes it, its bytes are the upload's (in the target's byte order), not words to draw on.
class DrawSurface {
 public:
  ~DrawSurface();
  DrawSurface(const DrawSurface&) = delete;
  DrawSurface& operator=(const DrawSurface&) = delete;

  cairo_surface_t* raster() const { return raster_; }
  const wgpu::Texture& target() const { return target_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool bgra() const { return bgra_; }
  // The raster holds what the target does, as words: it is the raster of the target's last upload and
  // nothing can have written the target since, so the target need not be read back to draw over it.
  bool holdsTarget() const { return holdsTarget_; }

 private:
  friend class DrawRecorder;
  DrawSurface(wgpu::Texture target, std::uint32_t width, std::uint32_t height, bool bgra, cairo_surface_t* raster,
              bool holdsTarget)
      : target_(std::move(target)), width_(width), height_(height), bgra_(bgra), holdsTarget_(holdsTarget),
        raster_(raster) {}

  wgpu::Texture target_;
  std::uint32_t width_, height_;
  bool bgra_;
  bool holdsTarget_;
  cairo_surface_t* raster_;
};

// What one snap of a recorder holds: each surface drawn since the snap before, as the bytes of its target's
// format, ready for upload.
struct DrawRecording {
  struct Upload {
    wgpu::Texture target;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    // Rows of width × 4 bytes, bytesPerRow apart; owned by the upload, handed to the queue without a copy.
    std::shared_ptr<facebook::jsi::MutableBuffer> bytes;
    cairo_surface_t* raster = nullptr;  // whose bytes they are; the bytes hold a reference
    bool bgra = false;
  };
  std::uint64_t context = 0;  // the context whose recorder made it
  std::vector<Upload> uploads;
};

// Makes the surfaces of one context and snaps what was drawn on them.
class DrawRecorder {
 public:
  // What the recorder keeps of surfaces between snaps: a canvas drawn every frame would otherwise fault in
  // and zero a new raster each time.
  static constexpr std::size_t kMostKeptRasters = 8;
  static constexpr std::size_t kMostKeptBytes = std::size_t{256} << 20;

  explicit DrawRecorder(std::uint64_t context) : context_(context) {}
  ~DrawRecorder();
  DrawRecorder(const DrawRecorder&) = delete;
  DrawRecorder& operator=(const DrawRecorder&) = delete;

  // Whether makeSurface takes a target of that format and size.
  static bool drawable(std::string_view format, std::uint32_t width, std::uint32_t height);

  // A surface for the target texture of that format; null for a format other than "rgba8unorm" and
  // "bgra8unorm", an empty size, or a raster that cannot be had. Without an owner the raster is new and
  // transparent. With one, it may be the raster of that owner's last surface of the same size, holding
  // whatever it held then, so the caller must write every pixel before drawing unless the surface holds its
  // target: it is kept while the owner lives, until the owner asks for another size, or until newer ones push
  // it past the bounds above.
  std::shared_ptr<DrawSurface> makeSurface(const wgpu::Texture& target, std::string_view format, std::uint32_t width,
                                           std::uint32_t height, const std::weak_ptr<const void>& owner = {});
  // Every surface made since the last snap, as uploads; the recorder lets go of them. The upload of a kept
  // raster is its bytes, so it is to be submitted before its owner's next surface is drawn on.
  std::unique_ptr<DrawRecording> snap();
  // Lets go of every surface made since the last snap, uploading none.
  void discard() { surfaces_.clear(); }
  // After the recording's uploads were submitted: each kept raster among them holds what its target does
  // until anything may write a texture (wgpu::textureWrites() moves) or the raster is drawn on again.
  void uploaded(const DrawRecording& recording);
  // What the owner's target holds, as tightly packed RGBA rows (as a read-back of it gives them), from the
  // raster of its last upload when that is known to be what the target holds; false otherwise. rgba is
  // written over when it has the size already.
  bool readUploaded(const std::weak_ptr<const void>& owner, std::uint32_t width, std::uint32_t height,
                    PixelBytes& rgba) const;

  std::size_t keptRasters() const { return kept_.size(); }
  std::size_t keptBytes() const;

 private:
  struct Kept {
    std::weak_ptr<const void> owner;
    cairo_surface_t* raster;  // one reference of the recorder's
    std::uint64_t used;       // the makeSurface call that last took it
    // Its bytes are its target's, in the target's order, while wgpu::textureWrites() answers this.
    std::optional<std::uint64_t> uploadedAt;
    bool bgra = false;
  };
  // Sets holdsTarget when the raster is its last upload and holds what the target does.
  cairo_surface_t* keptRaster(const std::weak_ptr<const void>& owner, std::uint32_t width, std::uint32_t height,
                              bool bgra, bool& holdsTarget);
  void keep(const std::weak_ptr<const void>& owner, cairo_surface_t* raster);
  void release(std::size_t index);

  std::uint64_t context_;
  std::vector<std::shared_ptr<DrawSurface>> surfaces_;
  std::vector<Kept> kept_;
  std::uint64_t calls_ = 0;
};

// Premultiplied ARGB32 words to the bytes of an 8-bit RGBA or BGRA texture; the same exchange turns such bytes
// back into words.
void packTexels(const std::uint32_t* words, std::size_t count, bool bgra, std::uint8_t* out);

class PlayerDrawContext {
 public:
  using NewContextFunction = std::function<void()>;

  PlayerDrawContext();
  ~PlayerDrawContext();
  PlayerDrawContext(const PlayerDrawContext&) = delete;
  PlayerDrawContext& operator=(const PlayerDrawContext&) = delete;

  // The recorder of the context for device, made now when there is none, when the context was made for
  // another device, or when its device is lost; onNewContext runs before a context that existed is let go.
  // Null, with message set, when no context can be made; the next call tries again.
  // Nothing here waits for GPU callbacks, so unlike a GPU back end the context needs no WebGPU instance.
  DrawRecorder* acquire(const std::shared_ptr<rnwgpu::GPUDevice>& device, const NewContextFunction& onNewContext,
                        std::string& message);
  // Uploads what the recording holds into its targets and submits, without waiting. False with message set
  // when there is no context or recording, the recording is of another context, or the queue refuses it.
  bool submit(std::unique_ptr<DrawRecording> recording, std::string& message);
  // Lets go of the recorder, then the context, then the device; the count stays.
  void reset();
  std::uint64_t contextsCreated() const { return contextsCreated_; }
  // The recorder of the context for device when there is one and the device is not lost; null otherwise.
  const DrawRecorder* recorderFor(const std::shared_ptr<rnwgpu::GPUDevice>& device) const;
  const std::shared_ptr<rnwgpu::GPUDevice>& device() const { return device_; }

 private:
  class Context;

  std::shared_ptr<rnwgpu::GPUDevice> device_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<DrawRecorder> recorder_;
  std::uint64_t contextsCreated_ = 0;
};

}  // namespace tavrin::player::display
