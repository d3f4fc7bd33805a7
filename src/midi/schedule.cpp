/*
 * Keeps the locked byte count behind timed sends, and holds the scheduler's thread helpers.
 */
#include "midi/schedule.h"

#include <sys/prctl.h>

#include "webview/Panic.h"

namespace tavrin::shell::midi {

bool reserve(Budget& budget, size_t cost, size_t limit) {
  std::lock_guard guard(budget.lock);
  // Subtracting from `limit` cannot wrap as a sum could: with limit 100 and 60 waiting, 40 passes
  // and 41 is refused.
  if (cost > limit || budget.waiting > limit - cost) return false;
  budget.waiting += cost;
  return true;
}

void release(Budget& budget, size_t cost) {
  std::lock_guard guard(budget.lock);
  budget.waiting = cost > budget.waiting ? 0 : budget.waiting - cost;
}

size_t waiting(Budget& budget) {
  std::lock_guard guard(budget.lock);
  return budget.waiting;
}

// Counted in nanoseconds; 0 would restore the default slack.
void tighten_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

void thread_spawn_failed() { webview::panic("failed to spawn thread"); }

}  // namespace tavrin::shell::midi
