#pragma once
// The surface a view offers the presenter. dawn.node makes no window surfaces, so the X11 view surface is
// our own: a GPU texture of the configured size that each present reads back and puts into the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "views/PlayerSurfaceSource.h"
#include "webgpu/WebGpu.h"

namespace tavrin::player {

class PlayerGpu;

enum class SurfaceTextureStatus { SuccessOptimal, SuccessSuboptimal, Timeout, Outdated, Lost, Error };

struct SurfaceCapabilities {
  std::vector<std::string> formats;
  uint32_t usages = 0;
};

struct SurfaceConfiguration {
  wgpu::Device device;
  std::string format;
  uint32_t usage = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// JS thread only.
class PlayerViewSurface {
 public:
  virtual ~PlayerViewSurface() = default;
  virtual bool capabilities(const wgpu::Device& device, SurfaceCapabilities& out) = 0;
  virtual bool configure(const SurfaceConfiguration& configuration) = 0;
  virtual void unconfigure() = 0;
  // The texture to draw the next frame into, when the status is one of the two successes.
  virtual SurfaceTextureStatus currentTexture(wgpu::Texture& texture) = 0;
  virtual void present() = 0;
};

// Makes the surface of a source; tests put their own in its place.
using PlayerSurfaceFactory =
    std::function<std::unique_ptr<PlayerViewSurface>(const std::shared_ptr<PlayerGpu>& gpu, const PlayerSurfaceSource&)>;

// A kind-2 source with a window and a display name, on the calling thread's display of that name; none when
// Xlib, the display, the window or a supported visual is missing.
std::unique_ptr<PlayerViewSurface> createLinuxPlayerSurface(const std::shared_ptr<PlayerGpu>& gpu,
                                                            const PlayerSurfaceSource& source);
// Synchronises the source's display with the server (kind 2 with a display name).
void finishLinuxPlayerSurface(const PlayerSurfaceSource& source);

}  // namespace tavrin::player
