/*
 * Moves tagged blocks of floats from producers to one consumer through arrays sized once at
 * construction. A push copies its block in under the mutex, publishes the loss count and
 * `hasData_` as atomics, and unparks the consumer once the lock is released. A pop looks at the
 * atomic first and then copies out under the mutex. The stored blocks are the `filled_` slots from
 * `read_` on, wrapping at the end, and a block's tag, length and samples share one slot index.
 */
#include "audio_bridge/ring.h"

#include <algorithm>
#include <limits>

namespace tavrin::shell::audio_bridge {

SharedRing::SharedRing(size_t slots, size_t values_per_slot)
    : tags_(slots), lengths_(slots), samples_(slots * values_per_slot), slotValues_(values_per_slot) {}

bool SharedRing::push(uint64_t tag, std::span<const float> values) {
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) {
    busyMisses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool stored = push_held(tag, values);
  guard.unlock();
  if (stored) {
    // Done after the unlock, so the woken consumer does not run into a mutex that this push still
    // holds.
    if (Parker* consumer = consumer_.load(std::memory_order_acquire)) consumer->unpark();
  }
  return stored;
}

bool SharedRing::push_held(uint64_t tag, std::span<const float> values) {
  const size_t slots = tags_.size();
  bool stored = false;
  if (slots != 0 && values.size() <= slotValues_) {
    // Wrapping by comparison: a division per push would cost about as much as a short block's copy.
    if (filled_ == slots) {
      read_ = read_ + 1 == slots ? 0 : read_ + 1;
      filled_ = slots - 1;
      if (overwritten_ != std::numeric_limits<uint64_t>::max()) overwritten_++;
    }
    // One subtraction is enough, as both terms are below `slots`. A full ring of 4 with `read_` 0
    // first moves to `read_` 1 and `filled_` 3, so index 4 wraps to 0, the slot just given up.
    size_t index = read_ + filled_;
    if (index >= slots) index -= slots;
    std::copy(values.begin(), values.end(), samples_.begin() + static_cast<std::ptrdiff_t>(index * slotValues_));
    lengths_[index] = values.size();
    tags_[index] = tag;
    filled_++;
    stored = true;
  }
  overwrittenSeen_.store(overwritten_, std::memory_order_relaxed);
  hasData_.store(filled_ != 0, std::memory_order_release);
  return stored;
}

std::optional<uint64_t> SharedRing::pop_into(std::vector<float>& buffer) {
  if (!hasData_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard guard(mutex_);
  if (filled_ == 0) {
    hasData_.store(false, std::memory_order_release);
    return std::nullopt;
  }
  const size_t index = read_;
  const auto begin = samples_.begin() + static_cast<std::ptrdiff_t>(index * slotValues_);
  buffer.assign(begin, begin + static_cast<std::ptrdiff_t>(lengths_[index]));
  read_ = index + 1 == tags_.size() ? 0 : index + 1;
  filled_--;
  hasData_.store(filled_ != 0, std::memory_order_release);
  return tags_[index];
}

void SharedRing::wake(std::shared_ptr<Parker> consumer) {
  std::call_once(consumerOnce_, [&] {
    // The shared pointer is stored first and stays for the ring's life, which keeps the raw
    // pointer that producers load valid.
    consumerOwner_ = std::move(consumer);
    consumer_.store(consumerOwner_.get(), std::memory_order_release);
  });
}

uint64_t SharedRing::overwritten() {
  std::lock_guard guard(mutex_);
  return overwritten_;
}

}  // namespace tavrin::shell::audio_bridge
