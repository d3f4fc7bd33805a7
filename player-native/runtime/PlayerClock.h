#pragma once
// The player's own frame pacer: asks the JS thread for a frame every 16,667,000 ns and, between frames,
// polls every 2 ms so that pending MIDI reaches the program without waiting for the next frame. With nothing
// to poll for and no frame to ask for (paused, or not ticking) it sleeps until that changes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin::player {

class JsThread;

class PlayerClock {
 public:
  static constexpr int64_t kFramePeriodNs = 16'667'000;
  static constexpr int64_t kPollIntervalNs = 2'000'000;

  // The poll runs on the clock thread under its mutex: it must not block for long or call back into the clock.
  PlayerClock(JsThread& thread, bool ticking, std::function<bool()> poll);
  // Wakes the thread at once and joins it.
  ~PlayerClock();

  PlayerClock(const PlayerClock&) = delete;
  PlayerClock& operator=(const PlayerClock&) = delete;

  // Any thread. A paused clock keeps polling but requests no frames.
  void setPaused(bool paused);
  // Any thread: whether anything can set what the poll looks for (the external host's audio, once it is
  // prepared); a clock that polls for nothing wakes only for its frames. Polling to begin with.
  void setPolling(bool polling);
  // Any thread.
  bool paused() const { return paused_.load(); }
  bool ticking() const { return ticking_; }
  uint64_t ticks() const { return ticks_.load(); }

 private:
  void loop();

  JsThread& thread_;
  const bool ticking_;
  const std::function<bool()> poll_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // under mutex_
  bool polling_ = true;   // under mutex_
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> ticks_{0};
  std::thread worker_;
};

}  // namespace tavrin::player
