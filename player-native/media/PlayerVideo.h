#pragma once
// Video playback by the operating system, as `__tavrinVideo` drives it. This Linux build has no system video
// decoder it uses, so the platform layer reports itself unavailable and opens nothing; the helpers below are
// what a platform back end builds on (limits, texts, frame upload and texture copy).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webgpu/WebGpu.h"

namespace tavrin::player {

class PlayerGpu;

namespace media {

struct VideoState {
  int32_t status = 0;  // 0 loading, 1 ready, 2 failed
  std::string reason;
  int32_t width = 0;
  int32_t height = 0;
  double duration = 0;
  double currentTime = 0;
  bool playing = false;
  bool seeking = false;
  bool settled = false;
  bool muted = false;
  uint64_t frames = 0;
  std::optional<double> frameTime;
  int32_t importPath = 0;  // 0 none, 1 shared, 2 upload
};

// One opened video of the platform layer. JS thread.
class PlatformVideo {
 public:
  virtual ~PlatformVideo() = default;
  virtual VideoState state() = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void seek(double seconds) = 0;
  // Whether a frame was drawn into the texture.
  virtual bool draw(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture) = 0;
};

inline constexpr uint32_t kVideoMaxSide = 4096;
inline constexpr uint64_t kVideoMaxPixels = 8847360;  // 4096 x 2160
inline constexpr uint64_t kVideoMaxBytes = 67108864;

bool platformVideoAvailable();
std::string platformVideoUnavailableReason();
// None when the platform cannot play the file; `error` may then say why.
std::unique_ptr<PlatformVideo> openPlatformVideo(const std::filesystem::path& path, PlayerGpu& gpu,
                                                 std::string& error);

// The platform layer the binding goes through: the functions above unless a test puts its own in place.
struct VideoPlatform {
  bool (*available)() = &platformVideoAvailable;
  std::string (*unavailableReason)() = &platformVideoUnavailableReason;
  std::unique_ptr<PlatformVideo> (*open)(const std::filesystem::path&, PlayerGpu&, std::string&) = &openPlatformVideo;
};
const VideoPlatform& videoPlatform();
// Null restores the system's layer. Set it while no runtime uses the binding.
void setVideoPlatform(const VideoPlatform* platform);

// Empty when the size is within the limits, else the sentence saying why not.
std::string checkVideoLimits(int64_t width, int64_t height);
std::string unsupportedVideoReason(std::string_view detail);

// Writes BGRA rows (clipped to the texture) into mip level 0 of an RGBA texture. JS thread.
void uploadVideoFrame(const wgpu::Device& device, const uint8_t* pixels, size_t bytesPerRow, uint32_t width,
                      uint32_t height, const wgpu::Texture& texture);
// Copies the common extent of two textures of one format. JS thread.
void copyVideoTexture(const wgpu::Device& device, const wgpu::Texture& source, const wgpu::Texture& destination);

// ".ext" when the name ends in a dot and 1 to 8 ASCII letters or digits, else empty.
std::string videoExtension(std::string_view name);

// Creates a new file only this user can read in `folder`, named "tavrin-player-video-<clock>-<counter><ext>",
// and writes the bytes. A name that exists already (a file or a planted link) is never opened: the next
// counter value is tried. None when no file could be made or written (nothing is left behind then).
std::optional<std::filesystem::path> writeVideoTemporary(const std::filesystem::path& folder,
                                                         std::string_view extension, const uint8_t* bytes,
                                                         size_t size, uint64_t clockNs);
// The counter value the next temporary file name will try first.
uint64_t peekVideoTemporaryCounter();

}  // namespace media
}  // namespace tavrin::player
