// A ring of fixed slots of f32 values between producers that must not wait (audio and network threads) and one
// consumer thread. Every array is allocated when the ring is made; a push only tries the lock, so a producer
// never waits for the consumer: a busy lock loses the block (counted) and a full ring loses its oldest block
// (counted).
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
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;

  // Any thread, never waits, allocates nothing. False when the lock is held elsewhere (a busy miss is counted)
  // or the block does not fit a slot (nothing is counted). A full ring loses its oldest block. A stored block
  // wakes the consumer.
  bool push(uint64_t tag, std::span<const float> values);
  // The consumer thread only: the oldest block's values into the buffer (replacing its contents; it grows only
  // when too small) and its tag; none when empty. Takes no lock while `has_data` is false.
  std::optional<uint64_t> pop_into(std::vector<float>& buffer);
  // The consumer that stored blocks wake; the first one recorded stays.
  void wake(std::shared_ptr<Parker> consumer);

  size_t slots() const { return tags_.size(); }
  size_t values_per_slot() const { return slotValues_; }
  // Lock-free readings for the consumer's loss reports.
  uint64_t busy_misses() const { return busyMisses_.load(std::memory_order_relaxed); }
  uint64_t overwritten_seen() const { return overwrittenSeen_.load(std::memory_order_relaxed); }
  bool has_data() const { return hasData_.load(std::memory_order_acquire); }
  // Under the lock.
  uint64_t overwritten();

  // Holds the ring's lock for as long as the guard lives: tests use it to stand in for a consumer copying a
  // block out.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  bool push_held(uint64_t tag, std::span<const float> values);

  std::atomic<uint64_t> busyMisses_{0};
  std::atomic<uint64_t> overwrittenSeen_{0};
  std::atomic<bool> hasData_{false};
  std::once_flag consumerOnce_;
  std::shared_ptr<Parker> consumerOwner_;   // written once, under consumerOnce_
  std::atomic<Parker*> consumer_{nullptr};  // read by producers without the lock

  std::mutex mutex_;
  std::vector<uint64_t> tags_;    // guarded by mutex_ (its size never changes)
  std::vector<uint64_t> lengths_; // guarded by mutex_
  std::vector<float> samples_;    // slots × slotValues_, guarded by mutex_
  const size_t slotValues_;
  size_t read_ = 0;               // oldest stored slot, guarded by mutex_
  size_t filled_ = 0;             // guarded by mutex_
  uint64_t overwritten_ = 0;      // saturating, guarded by mutex_
};

}  // namespace tavrin::shell::audio_bridge
