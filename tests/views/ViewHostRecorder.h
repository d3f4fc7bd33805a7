/*
 * Gives a view a set of callbacks that store each call and wake any waiting test. The callbacks
 * hold the recorder's address, so it must stay in place and outlive every view built from its
 * host. One mutex covers all the lists: readers receive copies, and the wait functions run their
 * condition again after a recorded change.
 */
#pragma once
// A view host that records what a view asks of the player, from any thread, with the time of each call.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "views/PlayerView.h"

namespace tavrin::player::viewtesting {

using Clock = std::chrono::steady_clock;

struct ClockCall {
  bool running;
  Clock::time_point at;
};

class ViewHostRecorder {
 public:
  PlayerViewHost host(std::shared_ptr<PlayerFrameBuffers> buffers = {},
                      std::shared_ptr<PlayerAccessibility> tree = {}) {
    PlayerViewHost h;
    h.frame = [this](double) { record([&] { ++frames_; }); };
    h.postEvent = [this](std::string line) { record([&] { events_.push_back(std::move(line)); }); };
    h.postMessage = [this](std::string text) { record([&] { messages_.push_back(std::move(text)); }); };
    // The time is taken under the lock, so the stamps ascend in the order of the list.
    h.clockRunning = [this](bool running) { record([&] { clock_.push_back({running, Clock::now()}); }); };
    h.frameBuffers = std::move(buffers);
    h.accessibility = std::move(tree);
    return h;
  }

  std::vector<std::string> messages() const { return read(messages_); }
  std::vector<ClockCall> clockCalls() const { return read(clock_); }
  int frames() const { return read(frames_); }
  // Gives an empty string when nothing was posted, since back() on an empty vector is undefined.
  std::string lastMessage() const {
    std::lock_guard lock(mutex_);
    return messages_.empty() ? std::string() : messages_.back();
  }

  // Waits up to 20 s (only a hang runs into the bound).
  bool waitUntil(const std::function<bool(const ViewHostRecorder&)>& condition) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      // The condition calls readers such as clockCalls, which take this same non-recursive mutex,
      // so it would deadlock if the lock were still held. wait_for needs it held again on return.
      lock.unlock();
      const bool met = condition(*this);
      lock.lock();
      return met;
    });
  }
  bool waitForMessage(const std::string& text) const {
    return waitUntil([&](const ViewHostRecorder& r) {
      for (const std::string& m : r.messages())
        if (m == text) return true;
      return false;
    });
  }
  bool waitForClockCalls(size_t count) const {
    return waitUntil([&](const ViewHostRecorder& r) { return r.clockCalls().size() >= count; });
  }

 private:
  template <class F>
  void record(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <class T>
  T read(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::string> events_;
  std::vector<ClockCall> clock_;
  int frames_ = 0;
};

}  // namespace tavrin::player::viewtesting
