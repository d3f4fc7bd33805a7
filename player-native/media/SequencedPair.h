#pragma once
// Two int64 values that one writer thread publishes together and any thread reads consistently, without a
// lock: the writer makes the sequence odd while it stores, readers retry until they see the same even count.

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace tavrin::player {

class SequencedPair {
 public:
  SequencedPair(int64_t first, int64_t second) : first_(first), second_(second) {}

  // The one writer thread (an audio thread).
  void write(int64_t first, int64_t second) {
    const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    first_.store(first, std::memory_order_relaxed);
    second_.store(second, std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  // Any thread; yields while a write is in progress.
  std::pair<int64_t, int64_t> read() const {
    for (;;) {
      const uint64_t before = sequence_.load(std::memory_order_acquire);
      if (before & 1) {
        sched_yield();
        continue;
      }
      const int64_t first = first_.load(std::memory_order_relaxed);
      const int64_t second = second_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) return {first, second};
    }
  }

 private:
  std::atomic<uint64_t> sequence_{0};
  std::atomic<int64_t> first_;
  std::atomic<int64_t> second_;
};

}  // namespace tavrin::player
