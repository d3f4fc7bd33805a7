// The display clock's timer cadence, without an X server.
#include <gtest/gtest.h>

#include "views/LinuxDisplayClock.h"

namespace tavrin::player {
namespace {

TEST(DisplayClockDeadline, ALateWakeMovesTheCadenceInsteadOfCatchingUp) {
  using namespace std::chrono_literals;
  // A fixed point an hour after the epoch, so no real clock is read and the results are exact.
  const auto d = std::chrono::steady_clock::time_point{} + 1h;
  const struct {
    const char* name;
    std::chrono::nanoseconds late;
    std::chrono::steady_clock::time_point expected;
  } cases[] = {
      {"on time", 0ns, d + 16'667'000ns},
      {"10 ms late keeps the cadence", 10ms, d + 16'667'000ns},
      {"exactly one period late keeps it", 16'667'000ns, d + 16'667'000ns},
      {"20 ms late restarts from the time read", 20ms, d + 20ms + 16'667'000ns},
      {"a second late skips the missed ticks", 1s, d + 1s + 16'667'000ns},
  };
  // Exactly one period late gives d + 16.667 ms, which is the time just read, so that tick is due
  // at once. At 20 ms late the result is d + 36.667 ms.
  for (const auto& c : cases) EXPECT_EQ(nextTimerDeadline(d, d + c.late), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin::player
