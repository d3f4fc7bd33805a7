// The state slots of one prepared engine, found by (identity, sub-key). The registry holds slots weakly:
// a slot lives exactly as long as some node holds it, so it outlives a graph rebuild whose new nodes name
// the same identities while the old ones still play, but not a new preparation (a new registry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "state/StateSlot.h"

namespace tavrin {

class StateRegistry {
 public:
  static constexpr std::size_t kMinimumSweepThreshold = 64;
  static constexpr long kSubKeysPerIdentity = 16;

  StateRegistry();
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Control thread only. The live slot of (identity, subKey), or a new zeroed one entered under it.
  // identity is a legacy node hash (0 to 2^53 - 1) and subKey is below 16, so keys never collide.
  std::shared_ptr<StateSlot> acquire(long identity, long subKey);

  // Rendering thread: the engine core calls it once before it processes each block.
  void advanceBlockEpoch() noexcept { ++blockEpoch_; }

  // Rendering thread: the epoch of the block being processed, for StateSlot::rollOver.
  std::uint64_t blockEpoch() const noexcept { return blockEpoch_; }

  // Control thread only: entries in the map, live and dead.
  std::size_t entryCount() const noexcept { return slots_.size(); }

  // Control thread only: the entry count at which making a slot sweeps dead entries.
  std::size_t sweepThreshold() const noexcept { return sweepThreshold_; }

 private:
  void sweep();

  std::unordered_map<std::uint64_t, std::weak_ptr<StateSlot>> slots_;  // control thread only
  std::size_t sweepThreshold_ = kMinimumSweepThreshold;                // control thread only
  std::uint64_t blockEpoch_ = 1;                                       // rendering thread only
};

}  // namespace tavrin
