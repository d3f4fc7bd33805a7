/*
 * Hands the latest tempo between threads as a value plus a change count, so several changes
 * between two takes are reported as one.
 */
#include "media/PlayerTransport.h"

#include <cmath>
#include <limits>

namespace tavrin::player {

void PlayerTransport::noteTempo(double tempo) {
  const double used = std::isfinite(tempo) && tempo > 0 ? tempo : 0;
  if (used == noted_) return;
  noted_ = used;
  published_.store(used, std::memory_order_relaxed);
  changes_.fetch_add(1, std::memory_order_release);
}

bool PlayerTransport::takeTempo(double& tempo) {
  const uint64_t changes = changes_.load(std::memory_order_acquire);
  tempo = published_.load(std::memory_order_relaxed);
  const bool changed = changes != taken_;
  taken_ = changes;
  return changed;
}

// No real count gets this high, so the next take sees a difference.
void PlayerTransport::forget() { taken_ = std::numeric_limits<uint64_t>::max(); }

}  // namespace tavrin::player
