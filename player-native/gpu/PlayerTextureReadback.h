#pragma once
// Copies a GPU texture into memory as tightly packed 8-bit RGBA rows, top to bottom. JS thread only; blocks
// until the copy is mapped, at most a minute.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "webgpu/WebGpu.h"

namespace tavrin::player {

class PlayerGpu;

struct PlayerTextureBytes {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;  // width × height × 4
};

inline constexpr const char* kReadbackFormatError = "only an 8-bit RGBA or BGRA target can be read back";
inline constexpr const char* kReadbackFailed = "the target could not be read back";
inline constexpr uint64_t kReadbackTimeoutNs = 60'000'000'000ull;

// The staging buffer's bytes per row: a multiple of the 256-byte copy alignment.
uint64_t readbackRowPitch(uint32_t width);

std::optional<PlayerTextureBytes> readPlayerTexture(PlayerGpu& gpu, const wgpu::Device& device,
                                                    const wgpu::Texture& texture, std::string& error);

}  // namespace tavrin::player
