#include "gpu/PlayerTextureReadback.h"

#include <immintrin.h>

#include <algorithm>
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

PlayerReadbackStaging::~PlayerReadbackStaging() {
  if (!buffer) return;
  try {
    buffer.destroy();
  } catch (...) {
    // The runtime is already going; its buffers go with it.
  }
}

bool isReadableTextureFormat(const std::string& format) {
  return format == "rgba8unorm" || format == "rgba8unorm-srgb" || format == "bgra8unorm" ||
         format == "bgra8unorm-srgb";
}

namespace {

uint32_t swappedPixel(uint32_t pixel) {
  return (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
}

// Eight pixels at a time in plain SSE2 operations, the rest one by one.
size_t swapPixelsSse2(const uint8_t* from, uint8_t* to, size_t pixels) {
  using Pixels = uint32_t __attribute__((vector_size(32)));
  size_t x = 0;
  for (; x + 8 <= pixels; x += 8) {
    Pixels v;
    std::memcpy(&v, from + x * 4, sizeof v);
    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(to + x * 4, &v, sizeof v);
  }
  return x;
}

// One byte shuffle per eight pixels: the shifts and masks above take about three times a copy of the same
// bytes, this about one. The build targets plain x86-64, so it is chosen at run time.
__attribute__((target("avx2"))) size_t swapPixelsAvx2(const uint8_t* from, uint8_t* to, size_t pixels) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4,
                                         7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t x = 0;
  for (; x + 8 <= pixels; x += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + x * 4),
                        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + x * 4)), order));
  return x;
}

bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

void swapPixels(const uint8_t* from, uint8_t* to, size_t pixels) {
  size_t x = hasAvx2() ? swapPixelsAvx2(from, to, pixels) : swapPixelsSse2(from, to, pixels);
  for (; x < pixels; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, from + x * 4, 4);
    pixel = swappedPixel(pixel);
    std::memcpy(to + x * 4, &pixel, 4);
  }
}

}  // namespace

void copyPixelRow(const uint8_t* from, uint8_t* to, size_t pixels, bool swapRedBlue) {
  if (pixels == 0) return;
  if (!swapRedBlue) {
    std::memcpy(to, from, pixels * 4);
    return;
  }
  swapPixels(from, to, pixels);
}

void copyPixelRows(const uint8_t* from, uint64_t pitch, uint8_t* to, uint32_t width, uint32_t height,
                   bool swapRedBlue) {
  const size_t rowBytes = size_t(width) * 4;
  if (!swapRedBlue && pitch == rowBytes) {
    std::memcpy(to, from, rowBytes * height);
    return;
  }
  for (uint32_t row = 0; row < height; ++row) copyPixelRow(from + row * pitch, to + row * rowBytes, width, swapRedBlue);
}

namespace {

// Copies rows [top, top + rows.height) of the texture into the buffer and maps it; the mapped rows in rows.data.
bool readBand(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture, wgpu::Buffer& buffer,
              uint64_t size, PlayerTextureRows& rows, std::string& error) {
  wgpu::CommandEncoder encoder = device.createCommandEncoder();
  encoder.copyTextureToBuffer({texture, 0, {0, rows.top, 0}}, {buffer, 0, uint32_t(rows.pitch), rows.height},
                              {rows.width, rows.height, 1});
  {
    // A copy out of the texture changes no texture.
    wgpu::UncountedSubmits uncounted;
    device.getQueue().submit({encoder.finish()});
  }
  auto state = std::make_shared<MapState>();
  wgpu::Future future = buffer.mapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::AllowProcessEvents,
                                        [state](wgpu::MapAsyncStatus status, std::string_view message) {
                                          state->mapped = status == wgpu::MapAsyncStatus::Success;
                                          if (!state->mapped) state->message = message;
                                        });
  rows.data = nullptr;
  const bool settled = gpu.waitWithinLimit(future, kReadbackTimeoutNs);
  if (settled && state->mapped) rows.data = buffer.getConstMappedRange(0, size);
  if (!rows.data) {
    error = !settled && gpu.timeLimitPassed() ? kReadbackStopped
            : state->message.empty()          ? kReadbackFailed
                                              : state->message;
  }
  return rows.data != nullptr;
}

}  // namespace

uint32_t readbackBandRows(uint64_t pitch, uint32_t height, uint64_t maxBufferSize) {
  if (pitch == 0) return height;
  return uint32_t(std::clamp<uint64_t>(maxBufferSize / pitch, 1, std::max<uint32_t>(height, 1)));
}

bool readPlayerTextureBands(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture,
                            PlayerReadbackStaging* staging, const std::function<void(const PlayerTextureRows&)>& use,
                            std::string& error, uint64_t bandBytes, const std::function<bool()>& stopped) {
  const std::string format = texture.format();
  if (!isReadableTextureFormat(format)) {
    error = kReadbackFormatError;
    return false;
  }
  PlayerTextureRows band;
  band.width = texture.width();
  band.fullHeight = texture.height();
  band.bgra = format == "bgra8unorm" || format == "bgra8unorm-srgb";
  band.pitch = readbackRowPitch(band.width);
  if (band.pitch * band.fullHeight == 0) return true;
  // A texture whose rows do not fit one buffer goes through one of as many rows as fit, band after band.
  const double deviceLimit = device.limit("maxBufferSize");
  uint64_t maxBufferSize = deviceLimit >= 1 ? uint64_t(deviceLimit) : kReadbackDefaultMaxBuffer;
  if (bandBytes != 0) maxBufferSize = std::min(maxBufferSize, bandBytes);
  const uint32_t bandRows = readbackBandRows(band.pitch, band.fullHeight, maxBufferSize);
  const uint64_t size = band.pitch * bandRows;

  wgpu::Buffer buffer;
  if (staging && staging->buffer && staging->size == size && staging->device.is(device)) {
    buffer = staging->buffer;
  } else {
    buffer = device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, size, false});
    if (staging) {
      if (staging->buffer) staging->buffer.destroy();
      staging->buffer = buffer;
      staging->size = size;
      staging->device = device;
    }
  }
  // A failed read leaves no broken buffer behind for the next one.
  auto drop = [&] {
    buffer.destroy();
    if (staging) *staging = {};
  };
  for (uint32_t top = 0; top < band.fullHeight; top += bandRows) {
    if (top != 0 && stopped && stopped()) {
      error = kReadbackStopped;
      drop();
      return false;
    }
    band.top = top;
    band.height = std::min(bandRows, band.fullHeight - top);
    if (!readBand(gpu, device, texture, buffer, band.pitch * band.height, band, error)) {
      drop();
      return false;
    }
    try {
      use(band);
    } catch (...) {
      drop();
      throw;
    }
    buffer.unmap();
  }
  if (!staging) buffer.destroy();
  return true;
}

bool readPlayerTextureRows(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture,
                           PlayerReadbackStaging* staging, const std::function<void(const PlayerTextureRows&)>& use,
                           std::string& error) {
  bool whole = true;
  const bool read = readPlayerTextureBands(gpu, device, texture, staging, [&](const PlayerTextureRows& rows) {
    // Readers of whole textures only: one that needs more than a buffer is not read.
    if (rows.height != rows.fullHeight) {
      whole = false;
      return;
    }
    use(rows);
  }, error);
  if (read && !whole) error = kReadbackFailed;
  return read && whole;
}

std::optional<PlayerTextureBytes> readPlayerTexture(PlayerGpu& gpu, const wgpu::Device& device,
                                                    const wgpu::Texture& texture, std::string& error,
                                                    PlayerReadbackStaging* staging,
                                                    const std::function<bool()>& stopped) {
  PlayerTextureBytes result;
  const bool read = readPlayerTextureBands(gpu, device, texture, staging, [&](const PlayerTextureRows& rows) {
    const size_t rowBytes = size_t(rows.width) * 4;
    // One pass over the bytes: the rows are not zero-filled first, and red and blue of BGRA change places on
    // the way out of the map.
    if (rows.top == 0) result.bytes = PixelBytes(rowBytes * rows.fullHeight);
    copyPixelRows(rows.data, rows.pitch, result.bytes.data() + rowBytes * rows.top, rows.width, rows.height,
                  rows.bgra);
  }, error, stopped ? kReadbackStoppableBand : 0, stopped);
  if (!read) return std::nullopt;
  result.width = texture.width();
  result.height = texture.height();
  return result;
}

}  // namespace tavrin::player
