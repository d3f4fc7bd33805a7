#pragma once
// The platform's video seam. Linux has no system video encoder or decoder: the seam says so and the export
// binding refuses videos before it would make an encoder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tavrin::player {

// Each field already held to its range by the export binding.
struct VideoEncoderOptions {
  uint32_t width = 0;
  uint32_t height = 0;
  double frameRate = 0;
  uint32_t bitrate = 0;
  uint32_t audioBitrate = 0;
  double sampleRate = 0;
  uint32_t audioChannels = 0;  // 0 to 2
};

// Writes one video file. JS thread only.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual void addAudio(std::vector<std::vector<float>> channels) = 0;
  // width × height × 4 bytes of RGBA.
  virtual void addFrame(const uint8_t* rgba, size_t length, double time) = 0;
  // Completes the file; throws when it cannot.
  virtual void finish() = 0;
};

// What the export binding and the seam say when a platform has no encoder.
inline constexpr const char* kNoVideoEncoder = "NotSupportedError: this platform has no system video encoder";

bool hasVideoEncoder();
// The largest AAC bitrate the platform's encoder takes for the rate and channel count; 0 without one.
uint32_t maxAacBitrate(double sampleRate, uint32_t channels);
// Throws std::runtime_error kNoVideoEncoder on Linux.
std::unique_ptr<VideoEncoder> createVideoEncoder(const std::filesystem::path& path, const VideoEncoderOptions& options);
// Throws std::runtime_error "NotSupportedError: this platform has no system video decoder" on Linux.
void decodeVideo(const std::filesystem::path& path);

}  // namespace tavrin::player
