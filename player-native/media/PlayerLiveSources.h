#pragma once
// The newest frame of each live video source the shell feeds in (camera, screen, NDI...), copied and fitted
// to 2048 pixels, for the program to take. At most four sources at once. Owns the player's publisher.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::player {

class PlayerPublish;
class SharedTextureHandle;

enum class LiveSourceKind : uint32_t { camera = 0, screen = 1, ndi = 2, spout = 3, syphon = 4 };
constexpr uint32_t kLiveSourceKinds = 5;

const char* toString(LiveSourceKind kind);
// Exactly the lower-case names, or a number below 5.
std::optional<LiveSourceKind> readLiveSourceKind(std::string_view text);
std::optional<LiveSourceKind> readLiveSourceKind(double number);

struct LiveFrameView {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerRow = 0;
  const uint8_t* pixels = nullptr;
  uint32_t sourceWidth = 0;   // 0: width
  uint32_t sourceHeight = 0;  // 0: height
};

// Immutable once stored: the program and publication may hold it while newer frames arrive.
struct LiveFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sourceWidth = 0;
  uint32_t sourceHeight = 0;
  uint64_t sequence = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows packed, RGBA
};

struct LiveSourceState {
  LiveSourceKind kind = LiveSourceKind::camera;
  uint32_t slot = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frames = 0;
  uint64_t replaced = 0;
  uint64_t taken = 0;
  uint64_t shared = 0;
  bool newestIsShared = false;
};

struct FittedSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
FittedSize fitLiveFrame(uint32_t width, uint32_t height, uint32_t maxSide);
LiveFrame copyLiveFrame(const LiveFrameView& view, uint32_t maxSide);

class PlayerLiveSources {
 public:
  static constexpr uint32_t kMaxSources = 4;
  static constexpr uint32_t kMaxSlot = 15;
  static constexpr uint32_t kMaxSide = 2048;
  static constexpr uint32_t kMaxSize = 65535;
  enum Result { kStored = 0, kInvalid = 1, kNoFreeSource = 2 };

  explicit PlayerLiveSources(std::shared_ptr<PlayerPublish> publish);

  // Shell media threads; the copy runs outside the lock.
  Result frameIn(LiveSourceKind kind, uint32_t slot, const LiveFrameView& view);
  Result textureIn(LiveSourceKind kind, uint32_t slot, std::shared_ptr<SharedTextureHandle> texture);
  // JS thread: the newest content, moved out of the slot.
  std::shared_ptr<const LiveFrame> take(LiveSourceKind kind, uint32_t slot);
  std::shared_ptr<SharedTextureHandle> takeShared(LiveSourceKind kind, uint32_t slot);
  // Any thread: true when a source was removed; its place among the four is free again.
  bool stop(LiveSourceKind kind, uint32_t slot);
  // Any thread.
  void noteShared(std::string reason);
  std::string sharedReason() const;
  std::vector<LiveSourceState> states() const;
  const std::shared_ptr<PlayerPublish>& publish() const { return publish_; }

 private:
  struct Slot {
    LiveSourceState state;
    std::shared_ptr<const LiveFrame> frame;
    std::shared_ptr<SharedTextureHandle> texture;
  };

  Slot* find(LiveSourceKind kind, uint32_t slot);  // under the mutex
  Slot* bind(LiveSourceKind kind, uint32_t slot);  // under the mutex

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::string sharedReason_;
  const std::shared_ptr<PlayerPublish> publish_;
};

}  // namespace tavrin::player
