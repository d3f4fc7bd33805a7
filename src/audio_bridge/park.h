// A thread's park token: `unpark` from any thread (an audio thread too: it never blocks) makes the next or the
// current `park_for` return at once; otherwise `park_for` sleeps until its time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrin::shell::audio_bridge {

class Parker {
 public:
  // The owning thread only.
  void park_for(std::chrono::nanoseconds timeout);
  // Any thread; one atomic store and, when the owner may sleep, one futex wake.
  void unpark();

 private:
  std::atomic<uint32_t> token_{0};
};

}  // namespace tavrin::shell::audio_bridge
