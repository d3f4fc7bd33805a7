#pragma once
// Paces the frames of one X11 view: on X Present's notifications at each new media stream counter value of
// the view's window, or, without Present (or with TAVRIN_PLAYER_NO_PRESENT in the environment), on a timer
// thread at about 60 Hz.

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin::player {

inline constexpr std::chrono::nanoseconds kTimerPeriod{16'667'000};

// The timer's deadline after the tick of `deadline`, read at `now`: one period on, or one period after `now`
// when that would already be past, so that missed ticks are skipped instead of made up in a burst.
std::chrono::steady_clock::time_point nextTimerDeadline(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point now);

class LinuxDisplayClock {
 public:
  // The connection and window are the view's and outlive the clock. The environment is read here, once.
  LinuxDisplayClock(xcb_connection_t* connection, xcb_window_t window, std::function<void()> tick);
  ~LinuxDisplayClock();
  LinuxDisplayClock(const LinuxDisplayClock&) = delete;
  LinuxDisplayClock& operator=(const LinuxDisplayClock&) = delete;

  bool usesPresent() const { return presentOpcode_ != 0; }

  // Any thread (the view calls it with its own mutex held); waits for a tick in progress.
  void setRunning(bool running);

  // Called on the view's event thread with every event it reads; true when the event is one of this clock's
  // Present events, which the caller then passes nowhere else. May tick on the calling thread.
  bool handle(const xcb_generic_event_t* event);

 private:
  // Mutex held.
  void requestNotify();
  void timerLoop();

  xcb_connection_t* connection_;
  xcb_window_t window_;
  std::function<void()> tick_;
  uint8_t presentOpcode_ = 0;
  uint32_t presentEventId_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stopping_ = false;
  bool notifyPending_ = false;
  uint32_t serial_ = 0;
  std::thread timer_;
};

}  // namespace tavrin::player
