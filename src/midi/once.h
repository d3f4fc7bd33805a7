// A cell filled at most once, by whichever caller first manages to make its value.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "player/result.h"

namespace tavrin::shell::midi {

template <class T>
class OnceCell {
 public:
  T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  template <class U, class Init>
  friend player::Result<U*> get_or_try_init(OnceCell<U>& cell, std::mutex& lock, Init init);

  std::unique_ptr<T> owned_;  // written once, under the caller's lock
  std::atomic<T*> value_{nullptr};
};

// The cell's value, or init's error text: `init` (answering Result<std::unique_ptr<T>>) runs under `lock`
// while the cell is empty, and a failure leaves it empty for the next call to try again.
template <class T, class Init>
player::Result<T*> get_or_try_init(OnceCell<T>& cell, std::mutex& lock, Init init) {
  if (T* value = cell.get()) return value;
  std::lock_guard guard(lock);
  if (T* value = cell.get()) return value;
  auto made = init();
  if (!made) return player::Error{made.error()};
  cell.owned_ = std::move(*made);
  cell.value_.store(cell.owned_.get(), std::memory_order_release);
  return cell.owned_.get();
}

}  // namespace tavrin::shell::midi
