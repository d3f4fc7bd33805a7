#pragma once
// Publishing the presented frames to the host's publish sinks, one slot per target ("spout", "syphon",
// "ndi"). The live sources own the publisher; the presentation publishes through the same one.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tavrin_player.h"

namespace tavrin::player {

struct PublishState {
  TavrinPlayerPublishTarget target = 0;
  uint32_t mode = 0;  // 0 read-back, 1 shared
  uint64_t published = 0;
  uint64_t skipped = 0;
  uint64_t failed = 0;
  int32_t first = -1;
  int32_t second = -1;
};

std::string_view toString(TavrinPlayerPublishTarget target);

// Whether this build can import a shared texture of that kind.
bool importsSharedTexture(TavrinPlayerSharedTextureKind kind);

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
  // JS thread: offers the presented texture to the sinks whose frame is due.
  void publish(void* device, void* texture, uint64_t timeNs);
  // Any thread; calls the sinks' state callbacks on the caller's thread.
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

  mutable std::mutex mutex_;
  Slots slots_;  // guarded by mutex_
};

}  // namespace tavrin::player
