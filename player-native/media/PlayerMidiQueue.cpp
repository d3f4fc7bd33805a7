/*
 * Passes messages from one producer thread to one consumer through a fixed ring indexed by two
 * counters that only grow. push and pushJump build a message for pushSlot, the only code that
 * moves write_; pop and drain move read_.
 */
#include "media/PlayerMidiQueue.h"

#include <algorithm>

namespace tavrin::player {

// Capacity 0 becomes 1, so two slots. slotCount_ must stay declared before slots_, because it
// sizes the array.
PlayerMidiQueue::PlayerMidiQueue(size_t capacity)
    : slotCount_(std::max<size_t>(capacity, 1) + 1), slots_(new PlayerMidiMessage[slotCount_]) {}

bool PlayerMidiQueue::push(int64_t time, const uint8_t* data, size_t length, bool engineClock) {
  if (time < 0 || data == nullptr || length < 1 || length > 3) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  PlayerMidiMessage message;
  message.time = time;
  message.length = static_cast<uint8_t>(length);
  std::copy_n(data, length, message.data);
  message.clock = engineClock ? 1 : 0;
  return pushSlot(message);
}

bool PlayerMidiQueue::pushSlot(const PlayerMidiMessage& message) {
  const uint64_t write = write_.load(std::memory_order_relaxed);
  // With capacity 4, write 9 and read 5 mean full: the new message is dropped and the queued ones
  // stay.
  if (write - read_.load(std::memory_order_acquire) >= slotCount_ - 1) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  slots_[write % slotCount_] = message;
  // Publishing after the slot is filled keeps the consumer from reading a half-written message.
  write_.store(write + 1, std::memory_order_release);
  return true;
}

bool PlayerMidiQueue::pushJump(int64_t position) {
  PlayerMidiMessage marker;
  marker.time = std::max<int64_t>(0, position);
  marker.clock = 1;
  marker.jump = 1;
  return pushSlot(marker);
}

bool PlayerMidiQueue::peek(PlayerMidiMessage& out) const {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  if (read == write_.load(std::memory_order_acquire)) return false;
  out = slots_[read % slotCount_];
  return true;
}

void PlayerMidiQueue::pop() {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  if (read == write_.load(std::memory_order_acquire)) return;
  read_.store(read + 1, std::memory_order_release);
  delivered_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tavrin::player
