// Carries a kernel's state through state slots: at the start of a block the host adopts the slots'
// committed values when the run is not continuous or a slot changed; at the end it publishes its state
// for the next block. Used by kernel nodes and by the region programs that run kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernels/Kernel.h"
#include "state/StateSlot.h"

namespace tavrin::kernels {

template <Kernel K>
class KernelHost {
 public:
  static constexpr std::size_t kSlots = K::kStateComponents.size();
  using Slots = std::array<std::shared_ptr<StateSlot>, kSlots>;

  // Called on the audio thread before the kernel runs in block `epoch`.
  void enter(typename K::State& state, const Slots& slots, std::uint64_t epoch) noexcept {
    const bool continuous = entered_ && epoch == lastEpoch_ + 1;
    for (std::size_t c = 0; c < kSlots; ++c) {
      const StateSlot* before = previous_[c];
      StateSlot* slot = slots[c].get();
      previous_[c] = slot;
      if (slot == nullptr) continue;
      slot->rollOver(epoch);
      if (slot->valid && (!continuous || slot != before)) state.*K::kStateComponents[c] = slot->value;
    }
  }

  // Called on the audio thread after the kernel ran in block `epoch`.
  void exit(const typename K::State& state, const Slots& slots, std::uint64_t epoch) noexcept {
    for (std::size_t c = 0; c < kSlots; ++c) {
      if (slots[c]) slots[c]->publish(state.*K::kStateComponents[c]);
    }
    lastEpoch_ = epoch;
    entered_ = true;
  }

 private:
  // Only compared, never followed: the slot a component used in the previous block.
  std::array<const StateSlot*, kSlots> previous_{};
  std::uint64_t lastEpoch_ = 0;
  bool entered_ = false;
};

}  // namespace tavrin::kernels
