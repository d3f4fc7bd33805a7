#include "views/LinuxViewCounters.h"

namespace tavrin::player {

LinuxViewCounters& linuxViewCounters() {
  static LinuxViewCounters counters;
  return counters;
}

}  // namespace tavrin::player
