#include "player/Answer.h"

#include <chrono>
#include <cstring>

namespace tavrin::player {

TavrinPlayerStatus Answer::wait(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!settledSignal_.wait_until(lock, deadline, [this] { return settled_; })) {
    abandoned_ = true;
    return TAVRIN_PLAYER_TIMED_OUT;
  }
  return status_;
}

void Answer::settle(TavrinPlayerStatus status, const uint8_t* bytes, size_t length) {
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    status_ = status;
    // The caller's buffer is written only while its call still waits, so never after it returned; a success
    // that brings no bytes, or the wrong number of them, for a buffer is a failure.
    if (status == TAVRIN_PLAYER_OK && !abandoned_) {
      if (destination_) {
        if (bytes && length == destinationLength_) {
          std::memcpy(destination_, bytes, length);
        } else {
          status_ = TAVRIN_PLAYER_FAILED;
        }
      } else if (bytes) {
        try {
          bytes_.assign(reinterpret_cast<const char*>(bytes), length);
        } catch (...) {
          status_ = TAVRIN_PLAYER_FAILED;
        }
      }
    }
  }
  settledSignal_.notify_all();
}

}  // namespace tavrin::player
