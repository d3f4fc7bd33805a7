// Newest-wins hand-over of one value between a producer thread and a consumer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::shell::frames {

// A slot that holds at most one value: a new offer replaces a value nobody took (and counts it), so a
// slow consumer never holds the producer up. Shared by its producer and its consumer.
template <class T>
class Latest {
 public:
  // Producer thread. Never waits; also stores after close.
  void offer(T value) {
    // The dropped value is freed here, after the lock is let go: a frame can be large.
    replace(std::move(value));
  }

  // As `offer`, handing back the unread value it dropped, for a producer that reuses its storage.
  std::optional<T> replace(T value) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (slot_) {
        dropped = std::move(slot_);
        ++replaced_;
      }
      slot_ = std::move(value);
    }
    ready_.notify_one();
    return dropped;
  }

  // Consumer thread. Waits until a value is there, the slot is closed or the time-out has passed, then
  // empties the slot: a value that waits when the slot closes is still handed out.
  template <class Rep, class Period>
  std::optional<T> take(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Compared in floating seconds, so that a time-out as long as hours::max() cannot overflow.
    using Seconds = std::chrono::duration<double>;
    const bool forever = Seconds(timeout) >= Seconds(Clock::time_point::max() - start);
    const auto deadline =
        forever ? Clock::time_point::max() : start + std::chrono::duration_cast<Clock::duration>(timeout);
    std::unique_lock lock(mutex_);
    while (!slot_ && !closed_ && Clock::now() < deadline) ready_.wait_until(lock, deadline);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  // Any thread, usually the owner. Wakes every taker; the flag is never cleared.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Any thread.
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Any thread: values dropped for a newer one since the slot was made.
  uint64_t replaced() const {
    std::lock_guard lock(mutex_);
    return replaced_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> slot_;
  uint64_t replaced_ = 0;
  bool closed_ = false;
};

}  // namespace tavrin::shell::frames
