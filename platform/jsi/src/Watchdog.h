#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin::js {

// A thread that calls `expire` when an armed deadline passes. Started on the first arm. `expire` answers
// after how many milliseconds it is to be called again (0: not again until the next arm).
class Watchdog {
 public:
  explicit Watchdog(std::function<uint32_t()> expire) : expire_(std::move(expire)) {}
  ~Watchdog();

  // Called on the runtime's owner thread.
  void arm(uint32_t milliseconds);
  // Called on the owner thread; true when the deadline passed since the last arm.
  bool disarm();
  // Called on the owner thread, in pairs that may nest: in between the deadline stands still, and moves on
  // by the time held once the last hold is let go.
  void hold();
  void release();

 private:
  void run();

  std::function<uint32_t()> expire_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false;
  bool fired_ = false;
  bool stopping_ = false;
  uint32_t holds_ = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point heldSince_;
  Clock::time_point deadline_;
  // When the thread will next look without being woken; the latest time point while it waits unarmed.
  Clock::time_point sleepsUntil_ = Clock::time_point::max();
  std::thread thread_;
};

}  // namespace tavrin::js
