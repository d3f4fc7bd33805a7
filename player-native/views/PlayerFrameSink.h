#pragma once
// Frame sharing with the host's preview: the channel that calls the host's sink, the target of one attached
// frame-sink view, the probe pattern and the process-wide frame-sink counters.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/PlayerRecords.h"
#include "tavrin_player.h"

namespace tavrin::player {

class PlayerFrameBuffers;

inline constexpr uint32_t kFrameFourccAb24 = 0x34324241;  // "AB24": R, G, B, A in memory order

struct LinuxFrameSinkCounters {
  std::atomic<uint64_t> views{0};
  std::atomic<uint64_t> attachedViews{0};
  std::atomic<uint64_t> pools{0};
  std::atomic<uint64_t> slots{0};
  std::atomic<uint64_t> vulkanDevices{0};
  std::atomic<uint64_t> vulkanImages{0};
  std::atomic<uint64_t> poolsMade{0};
  std::atomic<uint64_t> probes{0};
};

// Any thread.
LinuxFrameSinkCounters& linuxFrameSinkCounters();
// Each counter read on its own, in the order of the struct.
std::array<uint64_t, 8> linuxFrameSinkStats();

// Sixteen colours, each a u32 whose bytes in memory are R, G, B, A.
std::array<uint32_t, 16> frameProbeColours();
// A 4 × 4 grid of the probe colours, rows packed top to bottom; a zero side gives no pixels.
std::vector<uint8_t> fillFrameProbe(uint32_t width, uint32_t height);

// Calls the host's sink. Every call holds the channel's lock while the host runs, so the host's callbacks
// must not call back into the same channel. Any thread.
class FrameSinkChannel {
 public:
  explicit FrameSinkChannel(FrameSinkOffer offer);

  const FrameSinkOffer& offer() const { return offer_; }
  void added(const TavrinPlayerFrameBuffer& buffer);
  void removed(uint32_t bufferId);
  // False, without calling the host, once the channel is closed.
  bool ready(const TavrinPlayerFrameReady& frame);
  // Removes every announced buffer in the order of announcement; nothing reaches the host afterwards.
  void close();
  // Takes no lock: the frame buffers ask under their own lock, while a host called from inside `close` may
  // be waiting for that lock to release a buffer.
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  const FrameSinkOffer offer_;
  mutable std::mutex mutex_;
  std::atomic<bool> open_{true};  // cleared under mutex_
  std::vector<uint32_t> announced_;
};

// One per attached frame-sink view, shared by the view and the presenter.
struct PlayerFrameSinkTarget {
  std::shared_ptr<FrameSinkChannel> channel;
  std::shared_ptr<PlayerFrameBuffers> buffers;
  // The view's frame in device pixels; written by the view whenever it is placed.
  std::atomic<int32_t> x{0};
  std::atomic<int32_t> y{0};
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  // Posts one event line to the host; set by the view's host before the first present.
  std::function<void(const std::string&)> event;
  // JS thread only from here on.
  bool chosen = false;
  TavrinPlayerFrameRoute route = TAVRIN_PLAYER_ROUTE_COPY;
  bool failed = false;
};

}  // namespace tavrin::player
