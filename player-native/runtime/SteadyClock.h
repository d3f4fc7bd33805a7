#pragma once
// The steady (monotonic) clock in nanoseconds: the clock of tavrin_player_clock_ns, on which the host stamps
// MIDI, live audio and frames.

#include <chrono>
#include <cstdint>

namespace tavrin::player {

inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavrin::player
