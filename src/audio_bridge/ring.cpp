#include "audio_bridge/ring.h"

#include <algorithm>
#include <limits>

namespace tavrin::shell::audio_bridge {

SharedRing::SharedRing(size_t slots, size_t values_per_slot)
    : slots_(slots),
      valuesPerSlot_(values_per_slot),
      values_(slots * values_per_slot),
      tags_(slots),
      lengths_(slots) {}

bool SharedRing::push(uint64_t tag, std::span<const float> values) {
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) {
    busyMisses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (values.size() > valuesPerSlot_ || slots_ == 0) return false;
  if (count_ == slots_) {
    head_ = (head_ + 1) % slots_;
    count_--;
    uint64_t seen = overwritten_.load(std::memory_order_relaxed);
    if (seen != std::numeric_limits<uint64_t>::max()) overwritten_.store(seen + 1, std::memory_order_relaxed);
  }
  const size_t slot = (head_ + count_) % slots_;
  std::copy(values.begin(), values.end(), values_.begin() + static_cast<std::ptrdiff_t>(slot * valuesPerSlot_));
  lengths_[slot] = values.size();
  tags_[slot] = tag;
  count_++;
  guard.unlock();
  if (Parker* consumer = consumer_.load(std::memory_order_acquire)) consumer->unpark();
  return true;
}

std::optional<uint64_t> SharedRing::pop_into(std::vector<float>& buffer) {
  std::lock_guard guard(mutex_);
  if (count_ == 0) return std::nullopt;
  const size_t slot = head_;
  const auto begin = values_.begin() + static_cast<std::ptrdiff_t>(slot * valuesPerSlot_);
  buffer.assign(begin, begin + static_cast<std::ptrdiff_t>(lengths_[slot]));
  head_ = (head_ + 1) % slots_;
  count_--;
  return tags_[slot];
}

void SharedRing::wake(std::shared_ptr<Parker> consumer) {
  std::call_once(consumerOnce_, [&] {
    consumerOwner_ = std::move(consumer);
    consumer_.store(consumerOwner_.get(), std::memory_order_release);
  });
}

}  // namespace tavrin::shell::audio_bridge
