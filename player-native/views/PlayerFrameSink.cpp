/*
 * Builds the sixteen-colour probe picture and passes buffer announcements and finished frames on
 * to the host's sink callbacks. The channel makes its host calls under one mutex and remembers
 * which buffer ids are still announced, so that closing can withdraw them before the open flag
 * falls. The counters are one process-wide set of atomics.
 */
#include "views/PlayerFrameSink.h"

#include <algorithm>

namespace tavrin::player {

LinuxFrameSinkCounters& linuxFrameSinkCounters() {
  static LinuxFrameSinkCounters counters;
  return counters;
}

std::array<uint64_t, 8> linuxFrameSinkStats() {
  const LinuxFrameSinkCounters& c = linuxFrameSinkCounters();
  return {c.views.load(), c.attachedViews.load(), c.pools.load(), c.slots.load(),
          c.vulkanDevices.load(), c.vulkanImages.load(), c.poolsMade.load(), c.probes.load()};
}

std::array<uint32_t, 16> frameProbeColours() {
  std::array<uint32_t, 16> colours{};
  for (uint32_t k = 0; k < 16; ++k) {
    // For k = 5 this gives red 85, green 170 and blue 85; the extremes are 0 and 255, so a channel
    // fits its byte.
    const uint32_t red = 17 * k;
    const uint32_t green = 255 - 17 * k;
    const uint32_t blue = 85 * (k % 4);
    // Bytes in memory R, G, B, A, whatever the machine's order.
    const uint8_t bytes[4] = {uint8_t(red), uint8_t(green), uint8_t(blue), 255};
    uint32_t word = 0;
    static_assert(sizeof(word) == sizeof(bytes));
    std::copy(bytes, bytes + 4, reinterpret_cast<uint8_t*>(&word));
    colours[k] = word;
  }
  return colours;
}

std::vector<uint8_t> fillFrameProbe(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::array<uint32_t, 16> colours = frameProbeColours();
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  uint8_t* out = pixels.data();
  for (uint64_t y = 0; y < height; ++y) {
    // Integer scaling picks the cell: a height of 6 maps y = 0 to 5 onto rows 0, 0, 1, 2, 2, 3.
    // The 64-bit y keeps 4 * y from wrapping.
    const uint64_t row = std::min<uint64_t>(4 * y / height, 3);
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t column = std::min<uint64_t>(4 * x / width, 3);
      const uint32_t colour = colours[4 * row + column];
      std::copy_n(reinterpret_cast<const uint8_t*>(&colour), 4, out);
      out += 4;
    }
  }
  return pixels;
}

FrameSinkChannel::FrameSinkChannel(FrameSinkOffer offer) : offer_(std::move(offer)) {}

void FrameSinkChannel::added(const TavrinPlayerFrameBuffer& buffer) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  announced_.push_back(buffer.id);
  offer_.bufferAdded(offer_.user, &buffer);
}

void FrameSinkChannel::removed(uint32_t bufferId) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  const auto it = std::find(announced_.begin(), announced_.end(), bufferId);
  // An id that is not announced is ignored, so the host gets no removal without an earlier
  // addition.
  if (it == announced_.end()) return;
  announced_.erase(it);
  offer_.bufferRemoved(offer_.user, bufferId);
}

bool FrameSinkChannel::ready(const TavrinPlayerFrameReady& frame) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  offer_.frameReady(offer_.user, &frame);
  return true;
}

void FrameSinkChannel::close() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  for (const uint32_t id : announced_) offer_.bufferRemoved(offer_.user, id);
  announced_.clear();
  open_.store(false, std::memory_order_release);
}

}  // namespace tavrin::player
