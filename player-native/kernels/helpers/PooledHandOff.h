// Hands objects that the control thread prepares (delay lines and the like) to the audio thread, through
// the runtime's pooled hand-over; unlike it, a full ring refuses the object, which goes back to the pool
// unused, instead of keeping it for a later flush.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "elem/PooledHandOver.h"

namespace tavrin::kernels {

template <class T>
class PooledHandOff {
 public:
  PooledHandOff(std::size_t poolSize, std::size_t ringSlots) : handOver_(poolSize, ringSlots) {}

  // Control thread: an object no other thread holds (the pool grows when none is free).
  std::shared_ptr<T> acquire() { return handOver_.prepare(); }

  // Control thread: fn(T&) on every object no other thread holds, e.g. to let go of its memory.
  template <class Fn>
  void forEachFree(Fn&& fn) {
    handOver_.forEachFree(std::forward<Fn>(fn));
  }

  // Control thread: queues the object; false when the ring is full and the object stays unused.
  bool publish(std::shared_ptr<T> object) {
    handOver_.publish(std::move(object));
    if (!handOver_.hasPending()) return true;
    handOver_.discardStaged();
    return false;
  }

  // Audio thread: adopts the newest queued object; true when one was taken (possibly the very object
  // let go of just before, refilled by the control thread meanwhile).
  bool take() noexcept {
    bool took = false;
    handOver_.adopt(&took);
    return took;
  }

  // Audio thread: the adopted object, null before the first take.
  [[nodiscard]] T* active() const noexcept { return handOver_.adopted(); }

  // Either thread: objects waiting in the ring now.
  [[nodiscard]] std::size_t queued() const noexcept { return handOver_.queued(); }
  // Control thread: objects the pool ever made.
  [[nodiscard]] std::size_t pooled() const noexcept { return handOver_.pooled(); }

 private:
  elem::PooledHandOver<T> handOver_;
};

}  // namespace tavrin::kernels
