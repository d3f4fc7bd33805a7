#pragma once
// The player's frame pools for frame sinks, shared by the player and every frame-sink target. A pool is three
// buffers of one size, device and route lent in turn to one sink; the copy route's buffers are shared-memory
// files written by the processor. The routes through shared GPU memory need imports that this GPU layer does
// not offer, so their pools are refused at the first missing capability (seen by the sink as "unsupported").
//
// Lock order: this object's lock may be held while a channel's lock is taken, never the reverse; the sink's
// callbacks run without this object's lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/PlayerTextureReadback.h"
#include "tavrin_player.h"
#include "views/PlayerFrameSink.h"
#include "views/ViewMessages.h"
#include "webgpu/WebGpu.h"

namespace tavrin::player {

class PlayerGpu;

struct FrameSlot {
  uint32_t id = 0;  // 0 until the pool is complete
  TavrinPlayerFrameBuffer buffer{};
  bool lent = false;
  bool freed = false;     // picked for freeing: never lent again, never matches a release
  int releaseFence = -1;  // from the sink's last release
  bool resourcesReleased = false;
  int fd = -1;  // the memfd on the copy route
  uint8_t* mapping = nullptr;
  size_t mappedLength = 0;
};

class FramePool {
 public:
  FramePool(std::shared_ptr<FrameSinkChannel> channel, TavrinPlayerFrameRoute route, uint32_t width,
            uint32_t height, wgpu::Device device, std::shared_ptr<PlayerGpu> gpu);
  // Frees what the slots still hold without waiting for the device.
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // At most once per slot.
  void freeResources(FrameSlot& slot);
  // Waits for the device's submitted work; the copy route's buffers are never touched by the GPU.
  void waitIdle();

  const std::shared_ptr<FrameSinkChannel> channel;
  const TavrinPlayerFrameRoute route;
  const uint32_t width;
  const uint32_t height;
  const wgpu::Device device;
  const std::shared_ptr<PlayerGpu> gpu;
  // The copy route's read-back buffer, kept for the pool's size.
  PlayerReadbackStaging staging;
  bool syncFileFences = false;
  bool sinkWaits = false;
  std::array<FrameSlot, 3> slots;
  // Guarded by the frame buffers' lock.
  bool retired = false;
  bool probed = false;
  // JS thread.
  uint32_t cursor = 0;
};

// Why a present was skipped.
enum class PresentSkip : uint32_t { NoPool = 0, DrawFailed = 3, NoFreeBuffer = 4 };

// Reads the player's environment; tests set their own. An unset variable is empty.
using FrameSinkEnvironment = std::function<std::optional<std::string>(const char* name)>;
void setFrameSinkEnvironment(FrameSinkEnvironment read);
std::optional<std::string> readFrameSinkEnvironment(const char* name);

// A canvas read for the copy route: `result` is 0 with packed RGBA pixels, 1 to skip the frame, 2 when the route
// cannot draw this canvas.
struct FrameCanvasRead {
  int result = 0;
  PlayerTextureBytes pixels;
};
using FrameCanvasReader = std::function<FrameCanvasRead(FramePool& pool, const wgpu::Texture& canvas)>;

class PlayerFrameBuffers {
 public:
  static constexpr int kPresented = 0;
  static constexpr int kSkipped = 1;
  static constexpr int kNotShown = 2;
  static constexpr int kDrawn = 0;
  static constexpr int kDrawSkip = 1;
  static constexpr int kDrawFailed = 2;

  PlayerFrameBuffers() = default;
  // Drops the pools without calling the sink; `destroy` is the teardown that tells it.
  ~PlayerFrameBuffers() = default;

  // JS thread. 0 handed to the sink, 1 skipped (reason in `skip`), 2 nothing shown.
  int present(PlayerFrameSinkTarget& target, const wgpu::Device& device, const std::shared_ptr<PlayerGpu>& gpu,
              const wgpu::Texture& canvas, PresentSkip& skip);
  // JS thread: fixes the target's route once and reports it with a "frameRoute" event.
  std::shared_ptr<FramePool> choose(PlayerFrameSinkTarget& target, const wgpu::Device& device,
                                    const std::shared_ptr<PlayerGpu>& gpu, uint32_t width, uint32_t height);
  // JS thread. Empty when the pool cannot be made; strict asks every capability of the route up front.
  std::shared_ptr<FramePool> makePool(PlayerFrameSinkTarget& target, TavrinPlayerFrameRoute route, bool strict,
                                      const wgpu::Device& device, const std::shared_ptr<PlayerGpu>& gpu,
                                      uint32_t width, uint32_t height);
  // JS thread: puts a new pool at the end of the list, then announces its slots to the sink in slot order.
  void adopt(const std::shared_ptr<FramePool>& pool);
  // JS thread: frees the slots not yet freed and, unless `all`, not lent.
  void freeSlots(FramePool& pool, bool all);
  // JS thread: draws the canvas into a slot. 0 drawn, 1 skip this frame, 2 the route failed.
  int draw(FramePool& pool, size_t slotIndex, int acquireFence, const wgpu::Texture& canvas,
           TavrinPlayerFrameReady& ready);
  // JS thread: the target's route failed.
  void fail(PlayerFrameSinkTarget& target, const std::shared_ptr<FramePool>& pool);
  // JS thread: the pool takes no more frames and its buffers are removed.
  void retire(FramePool& pool);
  // Any thread. Takes the fence descriptor in every case: 0 when the host held a buffer of that id, else the
  // descriptor is closed and the answer is 1.
  TavrinPlayerStatus release(uint32_t bufferId, int fenceFd);
  // JS thread: retires pools of closed channels and frees what the sinks gave back.
  void sweep();
  // JS thread: closes every channel and frees every pool, lent buffers included.
  void destroy();

  // JS thread, before the first present: reads canvases some other way than back from the pool's GPU (a
  // fixed image where no GPU can run). Presents then need no `PlayerGpu`.
  void setCanvasReader(FrameCanvasReader reader) { canvasReader_ = std::move(reader); }

  // Tests: the pools in list order.
  std::vector<std::shared_ptr<FramePool>> pools() const;

 private:
  std::shared_ptr<FramePool> livePool(const PlayerFrameSinkTarget& target);
  void sendRoute(PlayerFrameSinkTarget& target, std::optional<std::string_view> route,
                 std::optional<std::string_view> reason, const std::vector<FrameRouteSkip>& skipped);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FramePool>> pools_;
  uint32_t nextId_ = 1;
  FrameCanvasReader canvasReader_;
};

// Copies rows (a whole texture's, or one band of them, placed at the band's top) into a pool's packed RGBA
// buffer, of the same size or another: rows and columns beyond the source repeat its last row and column, and a
// larger source is cut.
void copyFrameRows(const PlayerTextureRows& source, uint8_t* destination, uint32_t width, uint32_t height);

}  // namespace tavrin::player
