#pragma once
// Publishing the presented frames to the host's publish sinks, one slot per target ("spout", "syphon",
// "ndi"). The live sources own the publisher; the presentation publishes through the same one. A due frame
// is read back without stalling the JS thread: the map settles through the runtime's GPU event pump, one
// read-back in flight per sink.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/PlayerTextureReadback.h"
#include "tavrin_player.h"
#include "views/SharedTextureHandle.h"
#include "webgpu/WebGpu.h"

namespace rnwgpu::async {
class RuntimeContext;
}

namespace tavrin::player {

struct PublishState {
  TavrinPlayerPublishTarget target = 0;
  uint32_t mode = 0;  // 0 read-back ("cpu"), 1 shared; 0 once a shared sink fell back
  uint64_t published = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
  int32_t first = -1;   // the receivers' program tally
  int32_t second = -1;  // the receivers' preview tally
};

std::string_view toString(TavrinPlayerPublishTarget target);

// A presented canvas as publication sees it.
struct PublishCanvas {
  using Done = std::function<void(const PlayerTextureRows* rows)>;
  std::string format;
  uint32_t width = 0;
  uint32_t height = 0;
  wgpu::Device device;
  wgpu::Texture texture;
  // JS thread: starts reading the canvas back. `done` runs exactly once, later and on the JS thread, with the
  // rows (null when the read failed); the rows are valid only during that call.
  std::function<void(Done done)> read;
};

// The GPU's read-back of a canvas: a staging buffer mapped asynchronously, settled by the context's pump.
PublishCanvas gpuPublishCanvas(const wgpu::Device& device, const wgpu::Texture& texture,
                               std::shared_ptr<rnwgpu::async::RuntimeContext> context);

class PlayerPublish {
 public:
  static constexpr size_t kTargets = 3;

  PlayerPublish() = default;
  ~PlayerPublish();

  // Any thread. 1 for a target above 2 or a sink that fails its checks, 4 for a shared texture this build
  // cannot import, else replaces the target's sink and answers 0.
  TavrinPlayerStatus attach(TavrinPlayerPublishTarget target, const TavrinPlayerPublishSink& sink);
  // Any thread. 1 for a target above 2, else empties the slot (0 also when it was empty).
  TavrinPlayerStatus detach(TavrinPlayerPublishTarget target);
  // Any thread.
  bool attached() const;
  // JS thread: offers the presented canvas to the sinks whose frame is due.
  void publish(const PublishCanvas& canvas, uint64_t timeNs);
  // Any thread; calls the sinks' tally callbacks on the caller's thread.
  std::vector<PublishState> states() const;
  // Any thread.
  void clear();
  // Any thread: the view stopped being shown, so read-backs begun before now are dropped.
  void noteHidden();

  // The next due time: one interval after the last, never earlier than half an interval after now.
  static uint64_t nextDue(uint64_t due, uint64_t interval, uint64_t now);

 private:
  struct Sink;
  using Slots = std::array<std::shared_ptr<Sink>, kTargets>;

  Slots snapshot() const;
  // Under mutex_; the caller drops the sink after letting go of the lock, since dropping it may call the host.
  std::shared_ptr<Sink> take(size_t target);
  static bool copyShared(Sink& sink, const PublishCanvas& canvas, uint64_t timeNs);
  void readBack(const std::shared_ptr<Sink>& sink, const PublishCanvas& canvas, uint64_t timeNs);

  mutable std::mutex mutex_;
  Slots slots_;  // guarded by mutex_
  const std::shared_ptr<std::atomic<uint64_t>> hidden_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace tavrin::player
