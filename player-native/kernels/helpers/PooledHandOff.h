// Hands objects that the control thread prepares (delay lines and the like) to the audio thread.
// Objects come from a pool that keeps a reference to each one, so the audio thread only ever drops
// counts and never frees; a full ring refuses the object, which goes back to the pool unused.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "elem/HandOver.h"
#include "elem/RefCountedPool.h"
#include "elem/SingleWriterSingleReaderQueue.h"

namespace tavrin::kernels {

template <class T>
class PooledHandOff {
 public:
  PooledHandOff(std::size_t poolSize, std::size_t ringSlots) : pool_(poolSize), ring_(ringSlots) {}

  // Control thread: an object no other thread holds (the pool grows when none is free).
  std::shared_ptr<T> acquire() { return pool_.allocate(); }

  // Control thread: fn(T&) on every object no other thread holds, e.g. to let go of its memory.
  template <class Fn>
  void forEachFree(Fn&& fn) {
    pool_.forEachFree(std::forward<Fn>(fn));
  }

  // Control thread: queues the object; false when the ring is full and the object stays unused.
  bool publish(std::shared_ptr<T> object) {
    if (ring_.push(std::move(object))) return true;
    elem::releaseToPool(object);
    return false;
  }

  // Audio thread: adopts the newest queued object; true when one was taken.
  bool take() noexcept {
    bool took = false;
    std::shared_ptr<T> next;
    while (ring_.pop(next)) {
      elem::releaseToPool(active_);
      active_ = std::move(next);
      took = true;
    }
    return took;
  }

  // Audio thread: the adopted object, null before the first take.
  [[nodiscard]] T* active() const noexcept { return active_.get(); }

  // Either thread: objects waiting in the ring now.
  [[nodiscard]] std::size_t queued() const noexcept { return ring_.size(); }
  // Control thread: objects the pool ever made.
  [[nodiscard]] std::size_t pooled() const noexcept { return pool_.size(); }

 private:
  elem::RefCountedPool<T> pool_;
  elem::SingleWriterSingleReaderQueue<std::shared_ptr<T>> ring_;
  // Audio thread only.
  std::shared_ptr<T> active_;
};

}  // namespace tavrin::kernels
