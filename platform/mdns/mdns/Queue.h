// A closable queue between the mDNS daemon and its callers: many writers, blocking readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tavrin::mdns {

template <class T>
class Queue {
 public:
  // False once closed. Any thread.
  bool push(T value) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_all();
    return true;
  }
  // What was pushed before stays readable. Any thread.
  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Nothing once closed and empty. Any thread.
  std::optional<T> receive() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [this] { return closed_ || !items_.empty(); });
    return take();
  }
  // Nothing when closed and empty, or at the time-out.
  std::optional<T> receive_for(std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, wait, [this] { return closed_ || !items_.empty(); });
    return take();
  }
  bool closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tavrin::mdns
