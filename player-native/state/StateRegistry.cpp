#include "state/StateRegistry.h"

#include <iterator>

namespace tavrin {

StateRegistry::StateRegistry() { slots_.max_load_factor(1.0f); }

std::shared_ptr<StateSlot> StateRegistry::acquire(long identity, long subKey) {
  // Unsigned arithmetic: an out-of-contract identity must not be undefined behaviour.
  const std::uint64_t key = static_cast<std::uint64_t>(identity) * static_cast<std::uint64_t>(kSubKeysPerIdentity) +
                            static_cast<std::uint64_t>(subKey);
  std::weak_ptr<StateSlot>& entry = slots_[key];
  if (auto live = entry.lock()) return live;

  auto slot = std::make_shared<StateSlot>();
  entry = slot;
  // Only here: finding a live slot never pays for a sweep. The new slot is held, so it survives.
  if (slots_.size() >= sweepThreshold_) sweep();
  return slot;
}

void StateRegistry::sweep() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    it = it->second.expired() ? slots_.erase(it) : std::next(it);
  }
  const std::size_t doubled = 2 * slots_.size();
  sweepThreshold_ = doubled > kMinimumSweepThreshold ? doubled : kMinimumSweepThreshold;
}

}  // namespace tavrin
