// The audio bridge as the player host sees it: the player's output reaches the subscribers of every open
// tap of its channel count that the web UI does not feed itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tavrin::shell::audio_bridge {

struct OutputBatch {
  std::vector<float> samples;  // channel-major
  uint64_t tap = 0;
  uint32_t channels = 0;
  uint32_t frames = 0;
  uint64_t heard_at = 0;  // shell microseconds
};

using OutputSubscriber = std::function<void(const OutputBatch& batch)>;

class AudioBridge {
 public:
  // A tap of that channel count; its id.
  uint64_t open_tap(uint32_t channels);
  void close_tap(uint64_t tap);
  // The web UI pushed batches into this tap itself: the player's output no longer goes to it.
  void mark_fed(uint64_t tap);
  void subscribe(OutputSubscriber subscriber);

  // Nothing unless the channel count is not 0 and the samples are whole frames. Never fails.
  void push_output(uint64_t time, uint32_t channels, std::span<const float> samples);

 private:
  struct Tap {
    uint32_t channels = 0;
    bool fed = false;
  };
  std::mutex tapsMutex_;
  std::map<uint64_t, Tap> taps_;  // guarded by tapsMutex_
  uint64_t nextTap_ = 1;          // guarded by tapsMutex_
  std::mutex subscribersMutex_;
  std::vector<std::shared_ptr<OutputSubscriber>> subscribers_;  // guarded by subscribersMutex_
};

}  // namespace tavrin::shell::audio_bridge
