/*
 * Paces frames from a worker thread that posts them to the JS thread, and can poll for outside
 * work between frames. The setters change flags under the mutex and wake the worker, which sleeps
 * without a deadline when it has neither frames nor polling to do.
 */
#include "runtime/PlayerClock.h"

#include <algorithm>
#include <chrono>

#include "runtime/JsThread.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {

using Clock = std::chrono::steady_clock;

PlayerClock::PlayerClock(JsThread& thread, bool ticking, std::function<bool()> poll)
    : thread_(thread), ticking_(ticking), poll_(std::move(poll)) {
  worker_ = std::thread([this] { loop(); });
}

PlayerClock::~PlayerClock() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void PlayerClock::setPaused(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_.store(paused);
  }
  wake_.notify_all();
}

void PlayerClock::setPolling(bool polling) {
  {
    std::lock_guard lock(mutex_);
    polling_ = polling;
  }
  wake_.notify_all();
}

void PlayerClock::loop() {
  nameThisThread("player-clock");
  const auto period = std::chrono::nanoseconds(kFramePeriodNs);
  const auto slice = std::chrono::nanoseconds(kPollIntervalNs);
  auto next = Clock::now() + period;
  std::unique_lock lock(mutex_);
  const auto framing = [this] { return ticking_ && !paused_.load(); };
  while (!stopped_) {
    if (!polling_ && !framing()) {
      wake_.wait(lock, [&] { return stopped_ || polling_ || framing(); });
      if (stopped_) return;
      next = Clock::now() + period;
      continue;
    }
    const auto sliceEnd = polling_ ? std::min(Clock::now() + slice, next) : next;
    // Spurious wake-ups wait again for the rest of the slice.
    if (wake_.wait_until(lock, sliceEnd, [this] { return stopped_; })) return;
    // The poll runs with mutex_ held, so it must not call setPaused or setPolling. The empty task
    // makes the JS thread run its after-task hook.
    if (poll_ && poll_()) thread_.post([] {});
    const auto now = Clock::now();
    if (now < next) continue;
    // With a period of 16 and a frame due at 100, waking at 105 gives 116, but waking at 130 gives
    // 146.
    next += period;
    // A late clock skips the missed frames instead of catching up.
    if (next <= now) next = now + period;
    if (ticking_ && !paused_.load()) {
      ticks_.fetch_add(1);
      thread_.postFrame(thread_.now());
    }
  }
}

}  // namespace tavrin::player
