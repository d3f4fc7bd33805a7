/*
 * Keeps one set of counters for the whole process, created on first use, and copies it into a
 * plain snapshot.
 */
#include "views/LinuxViewCounters.h"

namespace tavrin::player {

LinuxViewCounters& linuxViewCounters() {
  static LinuxViewCounters counters;
  return counters;
}

LinuxViewStats linuxPlayerViewStats() {
  const LinuxViewCounters& c = linuxViewCounters();
  return {c.views.load(), c.windows.load(), c.attached.load(), c.presentTicks.load(),
          c.timerTicks.load(), c.events.load(), c.presentInUse.load()};
}

}  // namespace tavrin::player
