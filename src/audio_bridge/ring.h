// A ring of fixed slots of f32 values between producers that must not wait (audio threads) and one consumer
// thread. Every array is allocated when the ring is made; a push only tries the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio_bridge/park.h"

namespace tavrin::shell::audio_bridge {

class SharedRing {
 public:
  SharedRing(size_t slots, size_t values_per_slot);

  // False when the lock is held elsewhere (a miss is counted) or the values do not fit a slot. A full ring
  // loses its oldest slot. Wakes the registered consumer. Allocates nothing.
  bool push(uint64_t tag, std::span<const float> values);
  // The oldest slot's values into the buffer (replacing its contents) and its tag; none when empty.
  std::optional<uint64_t> pop_into(std::vector<float>& buffer);
  // The consumer that successful pushes wake; the first registration stays.
  void wake(std::shared_ptr<Parker> consumer);

  size_t values_per_slot() const { return valuesPerSlot_; }
  uint64_t overwritten() const { return overwritten_.load(std::memory_order_relaxed); }
  uint64_t busy_misses() const { return busyMisses_.load(std::memory_order_relaxed); }

 private:
  const size_t slots_;
  const size_t valuesPerSlot_;
  std::mutex mutex_;
  std::vector<float> values_;     // slots × valuesPerSlot, guarded by mutex_
  std::vector<uint64_t> tags_;    // guarded by mutex_
  std::vector<size_t> lengths_;   // guarded by mutex_
  size_t head_ = 0;               // oldest slot, guarded by mutex_
  size_t count_ = 0;              // guarded by mutex_
  std::atomic<uint64_t> overwritten_{0};
  std::atomic<uint64_t> busyMisses_{0};
  std::once_flag consumerOnce_;
  std::shared_ptr<Parker> consumerOwner_;      // written once, under consumerOnce_
  std::atomic<Parker*> consumer_{nullptr};     // read by producers without a lock
};

}  // namespace tavrin::shell::audio_bridge
