/*
 * Shows GPU frames in an X window by copying them: drawing goes into a texture made by configure,
 * and present reads it back and puts its rows into the window. The factory finds the display, the
 * window's format and a graphics context before it builds a surface. Once a call finds the window
 * unusable, lost_ stays set, even through a new configure, and nothing more is put.
 */
#include <cstring>

#include "gpu/PlayerTextureReadback.h"
#include "views/LinuxXlib.h"
#include "views/PlayerViewSurface.h"

namespace tavrin::player {

namespace {

constexpr const char* kX11SurfaceFormat = "bgra8unorm";
constexpr const char* kX11SurfaceLabel = "tavrin-player-view";

class LinuxX11Surface final : public PlayerViewSurface {
 public:
  LinuxX11Surface(std::shared_ptr<PlayerGpu> gpu, const PlayerSurfaceSource& source, XlibDisplay* display,
                  const LinuxWindowFormat& format, XlibGc gc)
      : gpu_(std::move(gpu)), owner_(source.owner), display_(display), window_(source.window), format_(format), gc_(gc) {}

  // owner_ is released after this body, so the surface's hold on the window lasts until the
  // graphics context is freed.
  ~LinuxX11Surface() override {
    unconfigure();
    linuxFreeGc(display_, gc_);
  }

  bool capabilities(const wgpu::Device&, SurfaceCapabilities& out) override {
    out.formats.clear();
    // A window that cannot take BGRA rows gets an empty format list, yet the call still succeeds.
    if (format_.takesBgraRows) out.formats.push_back(kX11SurfaceFormat);
    out.usages = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst |
                 wgpu::TextureUsage::TextureBinding;
    return true;
  }

  bool configure(const SurfaceConfiguration& configuration) override {
    if (configuration.format != kX11SurfaceFormat || !configuration.device || configuration.width == 0 ||
        configuration.height == 0)
      return false;
    // The arguments are checked before this, so a refused configuration leaves the old texture in
    // use. If creating the new one fails, the surface is left unconfigured.
    unconfigure();
    // Read back at every present, so it always allows copies out.
    texture_ = configuration.device.createTexture({kX11SurfaceLabel, configuration.usage | wgpu::TextureUsage::CopySrc,
                                                   {configuration.width, configuration.height, 1},
                                                   kX11SurfaceFormat,
                                                   {}});
    if (!texture_) return false;
    configuration_ = configuration;
    return true;
  }

  void unconfigure() override {
    if (texture_) texture_.destroy();
    texture_ = {};
    staging_ = std::make_unique<PlayerReadbackStaging>();
    configuration_ = {};
  }

  SurfaceTextureStatus currentTexture(wgpu::Texture& texture) override {
    if (!texture_) return SurfaceTextureStatus::Error;
    // One round trip, which also answers whether the window is still there.
    LinuxWindowFormat now;
    // lost_ is tested first, so a lost window costs no further round trips.
    if (lost_ || !linuxWindowFormat(display_, window_, now)) {
      lost_ = true;
      return SurfaceTextureStatus::Lost;
    }
    texture = texture_;
    return SurfaceTextureStatus::SuccessOptimal;
  }

  void present() override {
    if (!texture_ || lost_) return;
    std::string error;
    // A failed read-back drops this frame only; a lost device reaches the presenter through the canvas. A
    // texture larger than one read-back buffer is put band by band.
    readPlayerTextureBands(*gpu_, configuration_.device, texture_, staging_.get(),
                           [&](const PlayerTextureRows& rows) {
                             // Tested again for each band, so the first one that fails keeps the
                             // rest of the frame from being put.
                             if (!lost_ && !linuxPutBgraRows(display_, window_, gc_, format_, rows.top, rows.data,
                                                             rows.pitch, rows.width, rows.height))
                               lost_ = true;
                           },
                           error);
  }

 private:
  std::shared_ptr<PlayerGpu> gpu_;
  std::shared_ptr<void> owner_;  // keeps the window and its display name alive
  XlibDisplay* display_;
  uint64_t window_;
  LinuxWindowFormat format_;
  XlibGc gc_;
  SurfaceConfiguration configuration_;
  wgpu::Texture texture_;
  std::unique_ptr<PlayerReadbackStaging> staging_ = std::make_unique<PlayerReadbackStaging>();
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<PlayerViewSurface> createLinuxPlayerSurface(const std::shared_ptr<PlayerGpu>& gpu,
                                                            const PlayerSurfaceSource& source) {
  if (source.kind != PlayerSurfaceSource::kX11Window || source.window == 0 || !source.displayName || !gpu)
    return nullptr;
  // The surface borrows this display: neither the failure paths here nor its destructor close it.
  XlibDisplay* display = linuxSurfaceDisplay(source.displayName);
  if (!display) return nullptr;
  LinuxWindowFormat format;
  if (!linuxWindowFormat(display, source.window, format)) return nullptr;
  XlibGc gc = linuxCreateGc(display, source.window);
  if (!gc) return nullptr;
  return std::make_unique<LinuxX11Surface>(gpu, source, display, format, gc);
}

void finishLinuxPlayerSurface(const PlayerSurfaceSource& source) {
  if (source.kind == PlayerSurfaceSource::kX11Window && source.displayName)
    syncLinuxSurfaceDisplay(source.displayName);
}

}  // namespace tavrin::player
