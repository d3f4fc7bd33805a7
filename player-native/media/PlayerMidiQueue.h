#pragma once
// A single-producer single-consumer ring of MIDI messages between an audio or MIDI thread and the JS thread.
// Constant time, lock-free and allocation-free after construction.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/PlayerMidiMessage.h"

namespace tavrin::player {

class PlayerMidiQueue {
 public:
  explicit PlayerMidiQueue(size_t capacity);

  PlayerMidiQueue(const PlayerMidiQueue&) = delete;
  PlayerMidiQueue& operator=(const PlayerMidiQueue&) = delete;

  // Producer thread. Refuses a negative time, null data or a length outside 1..3.
  bool push(int64_t time, const uint8_t* data, size_t length, bool engineClock);
  // Producer thread: stores the message as given.
  bool pushSlot(const PlayerMidiMessage& message);
  // Producer thread: a transport-jump marker at the new engine position.
  bool pushJump(int64_t position);

  // Consumer thread: hands every message queued when it starts to fn, in order; returns the count.
  template <typename Fn>
  size_t drain(Fn&& fn) {
    const uint64_t end = write_.load(std::memory_order_acquire);
    uint64_t read = read_.load(std::memory_order_relaxed);
    size_t count = 0;
    for (; read != end; ++count) {
      fn(static_cast<const PlayerMidiMessage&>(slots_[read % slotCount_]));
      read_.store(++read, std::memory_order_release);
    }
    delivered_.fetch_add(count, std::memory_order_relaxed);
    return count;
  }
  // Consumer thread.
  bool peek(PlayerMidiMessage& out) const;
  void pop();

  // Any thread.
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  const size_t slotCount_;  // capacity + 1: one slot stays empty to tell full from empty
  std::unique_ptr<PlayerMidiMessage[]> slots_;
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> overflows_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace tavrin::player
