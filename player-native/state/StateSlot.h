// One cell of kernel state that nodes share by identity, so that a rebuilt node continues from the state
// its predecessor left.
#pragma once

#include <cstdint>

namespace tavrin {

// Made zeroed on the control thread; afterwards its contents are touched only on the rendering thread,
// which receives the slot inside a node's staged data.
struct StateSlot {
  double value = 0.0;           // the state users see during the current block
  double published = 0.0;       // what the last writer left for the next block
  std::uint64_t stamp = 0;      // block epoch of the last roll-over
  bool valid = false;           // value holds state
  bool publishedValid = false;  // published holds state

  // Rendering thread, at a user's first use of the slot in a block. Later users in the same block find the
  // stamp equal and leave the slot alone, so every user of a block sees what was written before it.
  void rollOver(std::uint64_t blockEpoch) noexcept {
    if (stamp == blockEpoch) return;
    value = published;
    valid = publishedValid;
    stamp = blockEpoch;
  }

  // Rendering thread, at the end of a user's block; the last write of a block wins.
  void publish(double state) noexcept {
    published = state;
    publishedValid = true;
  }
};

}  // namespace tavrin
