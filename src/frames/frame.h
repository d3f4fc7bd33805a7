// What the frames hub hands around: RGBA8 frames, shared GPU textures, and the hooks that route one opened
// source into a player slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::shell::frames {

// Packed RGBA8 rows: width × height × 4 bytes; the source size is the image's before the hub fitted it.
struct Frame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
};

// A GPU texture shared between processes (Spout, Syphon; none exists on Linux).
struct SharedTexture {
  uint64_t handle = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t kind = 0;
  uint8_t further = 0;  // the producer's own byte, passed on unchanged
  uint8_t sync_kind = 0;
};

// The hooks of one source opened into a player slot. `deliver` runs for every frame first (true: the player
// took it, the web UI does not get it); `stop` runs once after the source closed.
struct PlayerRoute {
  struct Shared {
    std::function<bool(const SharedTexture&)> texture;
    std::optional<std::pair<uint32_t, uint32_t>> adapter;
  };
  std::function<bool(const Frame&)> deliver;
  std::function<void()> stop;
  std::optional<Shared> shared;
};

}  // namespace tavrin::shell::frames
