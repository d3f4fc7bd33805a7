#include "Watchdog.h"

#include <pthread.h>

namespace tavrin::js {

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::arm(uint32_t milliseconds) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + std::chrono::milliseconds(milliseconds);
    // Armed inside a hold: the limit counts from the hold's end.
    heldSince_ = now;
    armed_ = true;
    fired_ = false;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
      pthread_setname_np(thread_.native_handle(), "js-watchdog");
    }
    // A runtime arms for every call: the thread is woken only when it would otherwise sleep past the deadline.
    wake = deadline_ < sleepsUntil_;
  }
  if (wake) wake_.notify_all();
}

bool Watchdog::disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
  const bool fired = fired_;
  fired_ = false;
  return fired;
}

void Watchdog::hold() {
  std::lock_guard lock(mutex_);
  if (holds_++ == 0) heldSince_ = std::chrono::steady_clock::now();
}

void Watchdog::release() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (holds_ == 0) return;
    if (--holds_ > 0) return;
    deadline_ += std::chrono::steady_clock::now() - heldSince_;
    wake = deadline_ < sleepsUntil_;
  }
  if (wake) wake_.notify_all();
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armed_ || holds_ > 0) {
      sleepsUntil_ = Clock::time_point::max();
      wake_.wait(lock);
      continue;
    }
    // A deadline moved later while it slept is only seen when it wakes, and it sleeps again.
    const Clock::time_point until = deadline_;
    sleepsUntil_ = until;
    if (wake_.wait_until(lock, until) == std::cv_status::timeout && armed_ && holds_ == 0 &&
        Clock::now() >= deadline_) {
      armed_ = false;
      fired_ = true;
      // Under the lock, so that a disarm that returns false is never followed by a late expiry.
      if (const uint32_t again = expire_()) {
        armed_ = true;
        deadline_ = Clock::now() + std::chrono::milliseconds(again);
      }
    }
  }
}

}  // namespace tavrin::js
