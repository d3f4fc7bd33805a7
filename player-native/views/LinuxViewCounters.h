#pragma once
// Process-wide counters of the X11 views, read by tests and diagnostics.

#include <atomic>
#include <cstdint>

namespace tavrin::player {

struct LinuxViewCounters {
  // Ticks paced by X Present notifications.
  std::atomic<uint64_t> presentTicks{0};
  // Ticks of display-clock timer threads.
  std::atomic<uint64_t> timerTicks{0};
};

LinuxViewCounters& linuxViewCounters();

}  // namespace tavrin::player
