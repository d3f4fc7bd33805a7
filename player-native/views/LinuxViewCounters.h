#pragma once
// Process-wide counters of the X11 views, read by tests and diagnostics.

#include <atomic>
#include <cstdint>

namespace tavrin::player {

struct LinuxViewCounters {
  // Live LinuxPlayerView objects.
  std::atomic<uint64_t> views{0};
  // Live LinuxXcbWindow objects (a window outlives its view while a surface holds it).
  std::atomic<uint64_t> windows{0};
  // Attached X11 views.
  std::atomic<uint64_t> attached{0};
  // Ticks paced by X Present notifications.
  std::atomic<uint64_t> presentTicks{0};
  // Ticks of display-clock timer threads.
  std::atomic<uint64_t> timerTicks{0};
  // X events read by every view's event thread.
  std::atomic<uint64_t> events{0};
  // Whether the clock of the view attached last uses X Present.
  std::atomic<bool> presentInUse{false};
};

LinuxViewCounters& linuxViewCounters();

// A snapshot, each counter read on its own.
struct LinuxViewStats {
  uint64_t views = 0;
  uint64_t windows = 0;
  uint64_t attached = 0;
  uint64_t presentTicks = 0;
  uint64_t timerTicks = 0;
  uint64_t events = 0;
  bool presentInUse = false;
};

LinuxViewStats linuxPlayerViewStats();

}  // namespace tavrin::player
