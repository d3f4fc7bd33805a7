/*
 * Answers for a platform without video: opening always fails with one fixed reason. The binding
 * reaches those answers through a table of function pointers that can be swapped atomically. The
 * other functions stand alone: they check frame sizes, word refusals, move pixels into textures
 * and write video bytes to temporary files, whose names draw on one process-wide counter.
 */
#include "media/PlayerVideo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace tavrin::player::media {
namespace {

constexpr const char* kUnavailable =
    "the player plays no video on Linux, which has no system video decoder it uses, so each video shows a "
    "placeholder (plan 0018 invariant 9's gap 1)";
// Names already taken (by files or planted links) are skipped; past this many, something else is wrong.
constexpr int kTemporaryAttempts = 64;

std::atomic<uint64_t> nextTemporary{1};
const VideoPlatform kSystemPlatform{};
std::atomic<const VideoPlatform*> currentPlatform{&kSystemPlatform};

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0) {
      // A signal that interrupts the call before any byte is written is no failure, so the same
      // range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take less than asked: if 60 of 100 bytes go out, the next round starts at byte
    // 60 with 40 left.
    bytes += wrote;
    size -= size_t(wrote);
  }
  return true;
}

}  // namespace

bool platformVideoAvailable() { return false; }

std::string platformVideoUnavailableReason() { return kUnavailable; }

std::unique_ptr<PlatformVideo> openPlatformVideo(const std::filesystem::path&, PlayerGpu&, std::string& error) {
  error = kUnavailable;
  return nullptr;
}

const VideoPlatform& videoPlatform() { return *currentPlatform.load(); }

// Only the pointer is kept, so the caller's table must outlive its use here.
void setVideoPlatform(const VideoPlatform* platform) { currentPlatform.store(platform ? platform : &kSystemPlatform); }

std::string checkVideoLimits(int64_t width, int64_t height) {
  // The sides are checked first, so a negative value never reaches the unsigned casts. 4096 by
  // 2160 is exactly 8847360 pixels and passes; 4096 by 4096 has allowed sides but 16777216 pixels,
  // and is refused.
  if (width >= 1 && width <= kVideoMaxSide && height >= 1 && height <= kVideoMaxSide &&
      uint64_t(width) * uint64_t(height) <= kVideoMaxPixels)
    return {};
  return "the video is " + std::to_string(width) + " by " + std::to_string(height) +
         " pixels, and the player decodes at most " + std::to_string(kVideoMaxSide) + " pixels a side and " +
         std::to_string(kVideoMaxPixels) + " a frame";
}

std::string unsupportedVideoReason(std::string_view detail) {
  std::string text = "the system cannot play this video's format";
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return text;
}

void uploadVideoFrame(const wgpu::Device& device, const uint8_t* pixels, size_t bytesPerRow, uint32_t width,
                      uint32_t height, const wgpu::Texture& texture) {
  // Clipping keeps the top-left part of a frame larger than the texture. The stride test below
  // then uses the clipped width, since only that many pixels are read from each row.
  width = std::min(width, texture.width());
  height = std::min(height, texture.height());
  if (!pixels || width == 0 || height == 0 || bytesPerRow < size_t(width) * 4) return;
  const size_t rowBytes = size_t(width) * 4;
  std::vector<uint8_t> packed(rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    // The source advances by its own stride and the copy by the packed one, which drops any
    // padding at the end of rows.
    const uint8_t* from = pixels + size_t(y) * bytesPerRow;
    uint8_t* to = packed.data() + size_t(y) * rowBytes;
    for (size_t x = 0; x < rowBytes; x += 4) {
      // Swaps blue and red and keeps green and alpha: bytes 10, 20, 30, 255 become 30, 20, 10,
      // 255.
      to[x] = from[x + 2];
      to[x + 1] = from[x + 1];
      to[x + 2] = from[x];
      to[x + 3] = from[x + 3];
    }
  }
  wgpu::TexelCopyTextureInfo destination;
  destination.texture = texture;
  device.getQueue().writeTexture(destination, packed.data(), packed.size(), uint32_t(rowBytes), height,
                                 wgpu::Extent3D{width, height, 1});
}

void copyVideoTexture(const wgpu::Device& device, const wgpu::Texture& source, const wgpu::Texture& destination) {
  // One format on both sides, no flip, no colour conversion and premultiplied alpha on both: a plain copy.
  const wgpu::Extent3D extent{std::min(source.width(), destination.width()),
                              std::min(source.height(), destination.height()), 1};
  if (extent.width == 0 || extent.height == 0) return;
  const wgpu::CommandEncoder encoder = device.createCommandEncoder();
  facebook::jsi::Runtime& rt = encoder.runtime();
  const auto copyOf = [&rt](const wgpu::Texture& texture) {
    facebook::jsi::Object info(rt);
    info.setProperty(rt, "texture", texture.value());
    info.setProperty(rt, "mipLevel", 0);
    return info;
  };
  facebook::jsi::Object size(rt);
  size.setProperty(rt, "width", double(extent.width));
  size.setProperty(rt, "height", double(extent.height));
  size.setProperty(rt, "depthOrArrayLayers", 1);
  // Called as a JS method with the encoder's own object as `this`. It only records the copy; the
  // submit below makes it run.
  encoder.js().getPropertyAsFunction(rt, "copyTextureToTexture")
      .callWithThis(rt, encoder.js(), copyOf(source), copyOf(destination), size);
  device.getQueue().submit({encoder.finish()});
}

std::string videoExtension(std::string_view name) {
  // The last dot counts, so "a.tar.mp4" gives ".mp4", while "clip." and a name without a dot give
  // an empty string.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view tail = name.substr(dot + 1);
  if (tail.empty() || tail.size() > 8) return {};
  for (const char c : tail) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Refusing everything but letters and digits also keeps path separators out of a file name
    // built from the result.
    if (!alnum) return {};
  }
  return "." + std::string(tail);
}

std::optional<std::filesystem::path> writeVideoTemporary(const std::filesystem::path& folder,
                                                         std::string_view extension, const uint8_t* bytes,
                                                         size_t size, uint64_t clockNs) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    // Each attempt uses up a counter value, even a failed one, so a retry gets a new name and
    // concurrent calls never share one.
    const uint64_t counter = nextTemporary.fetch_add(1);
    std::filesystem::path path = folder / ("tavrin-player-video-" + std::to_string(clockNs) + "-" +
                                           std::to_string(counter) + std::string(extension));
    // Exclusive and not through links: a name planted by someone else is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another attempt. Other errors, such as a missing folder, would
      // meet the next name as well.
      if (errno == EEXIST || errno == ELOOP) continue;
      return std::nullopt;
    }
    const bool written = writeAll(fd, bytes, size);
    ::close(fd);  // a failed close alone is not a failed write
    // The descriptor is already closed here, and the partial file is removed so that a failed call
    // leaves nothing behind.
    if (!written) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

uint64_t peekVideoTemporaryCounter() { return nextTemporary.load(); }

}  // namespace tavrin::player::media
