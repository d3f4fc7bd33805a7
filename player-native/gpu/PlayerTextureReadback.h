#pragma once
// Copies a GPU texture into memory as tightly packed 8-bit RGBA rows, top to bottom. JS thread only; blocks
// until the copy is mapped, at most a minute.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "webgpu/WebGpu.h"

namespace tavrin::player {

class PlayerGpu;

// Bytes that are written whole right after they are allocated, so never filled first: a vector's resize
// constructs them one by one, which at a sanitizer's -O0 took two seconds for an 8,192² canvas in one step.
class PixelBytes {
 public:
  PixelBytes() = default;
  explicit PixelBytes(size_t size) : bytes_(size ? new uint8_t[size] : nullptr), size_(size) {}
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t& operator[](size_t at) { return bytes_[at]; }
  const uint8_t& operator[](size_t at) const { return bytes_[at]; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

struct PlayerTextureBytes {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelBytes bytes;  // width × height × 4
};

inline constexpr const char* kReadbackFormatError = "only an 8-bit RGBA or BGRA target can be read back";
inline constexpr const char* kReadbackFailed = "the target could not be read back";
inline constexpr uint64_t kReadbackTimeoutNs = 60'000'000'000ull;
inline constexpr const char* kReadbackStopped = "the read-back stopped at the time limit";

// The staging buffer's bytes per row: a multiple of the 256-byte copy alignment.
uint64_t readbackRowPitch(uint32_t width);

// A read-back's mapped rows, `pitch` bytes apart and in the texture's own channel order; valid only during the
// call that receives them.
struct PlayerTextureRows {
  const uint8_t* data = nullptr;
  uint64_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool bgra = false;
  // Of a band: the texture row that data starts at, and the texture's own height.
  uint32_t top = 0;
  uint32_t fullHeight = 0;
};

// A staging buffer kept by a reader that reads the same size again and again, so it pays the buffer's creation
// and zero fill once. Belongs to one device; JS thread only.
struct PlayerReadbackStaging {
  wgpu::Buffer buffer;
  uint64_t size = 0;
  wgpu::Device device;
  ~PlayerReadbackStaging();
};

bool isReadableTextureFormat(const std::string& format);

// Copies `pixels` RGBA pixels, exchanging red and blue when `swapRedBlue` (then also in place: `to` may be
// `from`).
void copyPixelRow(const uint8_t* from, uint8_t* to, size_t pixels, bool swapRedBlue);

// Copies `height` rows of `width` pixels, `pitch` bytes apart, into tightly packed rows, as copyPixelRow does.
void copyPixelRows(const uint8_t* from, uint64_t pitch, uint8_t* to, uint32_t width, uint32_t height,
                   bool swapRedBlue);

// The buffer size a device that does not say allows (WebGPU's default maxBufferSize).
inline constexpr uint64_t kReadbackDefaultMaxBuffer = 256ull << 20;

// How many rows of `pitch` bytes one read-back buffer of at most maxBufferSize holds: at least one, at most
// height.
uint32_t readbackBandRows(uint64_t pitch, uint32_t height, uint64_t maxBufferSize);

// Hands the texture's mapped rows to `use` band by band, top to bottom, each band as many rows as fit one buffer
// of the device's maxBufferSize, or of bandBytes when that is smaller and not 0 (the whole texture when it
// fits). `staging`, when given, is reused and kept. `stopped`, when given, is asked before every band after
// the first: once it answers true the read fails with kReadbackStopped. Waiting for the GPU (the work queued
// before the read) counts against the runtime's time limit and ends once it passes, with kReadbackStopped.
bool readPlayerTextureBands(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture,
                            PlayerReadbackStaging* staging, const std::function<void(const PlayerTextureRows&)>& use,
                            std::string& error, uint64_t bandBytes = 0,
                            const std::function<bool()>& stopped = nullptr);

// Hands the texture's mapped rows to `use` in one call, without copying them anywhere first. A zero-sized
// texture reads as no rows (`use` is not called); one that needs more than one buffer fails. `staging`, when
// given, is reused and kept.
bool readPlayerTextureRows(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture,
                           PlayerReadbackStaging* staging, const std::function<void(const PlayerTextureRows&)>& use,
                           std::string& error);

// The texture's bytes as RGBA rows; red and blue change places while the rows are copied out of the map.
// With `stopped` (the caller's time limit), the rows come in bands of kReadbackStoppableBand bytes and the read
// gives up between two once it answers true: a whole 16,384² canvas is seconds of copying on a software device.
inline constexpr uint64_t kReadbackStoppableBand = 32ull << 20;
std::optional<PlayerTextureBytes> readPlayerTexture(PlayerGpu& gpu, const wgpu::Device& device,
                                                    const wgpu::Texture& texture, std::string& error,
                                                    PlayerReadbackStaging* staging = nullptr,
                                                    const std::function<bool()>& stopped = nullptr);

}  // namespace tavrin::player
