#include "midi/clock.h"

#include <chrono>
#include <limits>

namespace tavrin::shell::midi {

uint64_t clock_micros() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point origin = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
  if (elapsed <= 0) return 0;
  // A signed 64-bit count of microseconds always fits; the saturation only guards the conversion.
  if (static_cast<unsigned long long>(elapsed) > std::numeric_limits<uint64_t>::max()) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(elapsed);
}

}  // namespace tavrin::shell::midi
