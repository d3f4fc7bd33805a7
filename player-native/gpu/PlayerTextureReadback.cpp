#include "gpu/PlayerTextureReadback.h"

#include <cstring>
#include <memory>

#include "gpu/PlayerGpu.h"

namespace tavrin::player {

namespace {

// Shared with the map callback, which may arrive after the call gave up.
struct MapState {
  bool mapped = false;
  std::string message;
};

}  // namespace

uint64_t readbackRowPitch(uint32_t width) { return (uint64_t(width) * 4 + 255) / 256 * 256; }

std::optional<PlayerTextureBytes> readPlayerTexture(PlayerGpu& gpu, const wgpu::Device& device,
                                                    const wgpu::Texture& texture, std::string& error) {
  const std::string format = texture.format();
  const bool bgra = format == "bgra8unorm" || format == "bgra8unorm-srgb";
  if (!bgra && format != "rgba8unorm" && format != "rgba8unorm-srgb") {
    error = kReadbackFormatError;
    return std::nullopt;
  }
  PlayerTextureBytes result{texture.width(), texture.height(), {}};
  const uint64_t pitch = readbackRowPitch(result.width);
  const uint64_t size = pitch * result.height;
  if (size == 0) return result;

  wgpu::Buffer buffer = device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, size, false});
  wgpu::CommandEncoder encoder = device.createCommandEncoder();
  encoder.copyTextureToBuffer({texture, 0, {}}, {buffer, 0, uint32_t(pitch), result.height},
                              {result.width, result.height, 1});
  device.getQueue().submit({encoder.finish()});

  auto state = std::make_shared<MapState>();
  wgpu::Future future = buffer.mapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly,
                                        [state](wgpu::MapAsyncStatus status, std::string_view message) {
                                          state->mapped = status == wgpu::MapAsyncStatus::Success;
                                          if (!state->mapped) state->message = message;
                                        });
  const uint8_t* mapped = nullptr;
  if (gpu.wait(future, kReadbackTimeoutNs) && state->mapped) mapped = buffer.getConstMappedRange(0, size);
  if (!mapped) {
    buffer.destroy();
    error = state->message.empty() ? kReadbackFailed : state->message;
    return std::nullopt;
  }
  const size_t rowBytes = size_t(result.width) * 4;
  // Appended row by row: no zero fill, and each row is swapped while it is still in cache.
  result.bytes.reserve(rowBytes * result.height);
  for (uint32_t row = 0; row < result.height; ++row) {
    const uint8_t* in = mapped + row * pitch;
    result.bytes.insert(result.bytes.end(), in, in + rowBytes);
    if (!bgra) continue;
    uint8_t* out = result.bytes.data() + row * rowBytes;
    for (size_t x = 0; x < rowBytes; x += 4) {
      uint32_t pixel;
      std::memcpy(&pixel, out + x, 4);
      pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
      std::memcpy(out + x, &pixel, 4);
    }
  }
  buffer.unmap();
  buffer.destroy();
  return result;
}

}  // namespace tavrin::player
