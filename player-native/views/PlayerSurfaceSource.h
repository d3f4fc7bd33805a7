#pragma once
// What a view offers the presenter to present on. Copies share the owned parts.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin::player {

struct PlayerFrameSinkTarget;

struct PlayerSurfaceViewport {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
};

struct PlayerSurfaceSource {
  static constexpr uint32_t kX11Window = 2;
  static constexpr uint32_t kFrameSink = 3;

  // The default, kind 2 with no window, means nothing to present on.
  uint32_t kind = kX11Window;
  uint64_t window = 0;
  const char* displayName = nullptr;  // owned by `owner`
  std::shared_ptr<void> owner;
  // Written by the view's threads; a missing flag counts as not presentable.
  std::shared_ptr<std::atomic<bool>> shown;
  std::shared_ptr<PlayerSurfaceViewport> viewport;
  std::shared_ptr<PlayerFrameSinkTarget> frameSinkTarget;
};

}  // namespace tavrin::player
