// The shell's microsecond clock: every timed MIDI send and input stamp of the shell reads it.
#pragma once

#include <cstdint>

namespace tavrin::shell::midi {

// Whole microseconds since the process-wide origin (fixed at the first call), saturating at the u64 maximum.
// Any thread; allocates nothing.
uint64_t clock_micros();

}  // namespace tavrin::shell::midi
