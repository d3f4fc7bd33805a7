#pragma once
// A one-shot rendezvous between a host thread that waits for the program's answer and the JS-thread work
// that gives it, possibly later through a promise. Shared by both sides; whoever lets go last frees it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tavrin_player.h"

namespace tavrin::player {

class Answer {
 public:
  // Without a destination the answer keeps its own copy of the bytes.
  Answer() = default;
  // The bytes are copied into the caller's buffer only when exactly `length` of them come.
  Answer(uint8_t* destination, size_t length) : destination_(destination), destinationLength_(length) {}

  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // The waiting host thread. Gives up with 6 at the time-out; a later settle then copies nothing.
  TavrinPlayerStatus wait(uint32_t timeoutMs);
  // JS thread. Only the first settle counts.
  void settle(TavrinPlayerStatus status, const uint8_t* bytes, size_t length);
  // JS thread: 7 unless an answer came already.
  void fail() { settle(TAVRIN_PLAYER_FAILED, nullptr, 0); }

  // The waiting thread, after wait() answered 0.
  const std::string& bytes() const { return bytes_; }

 private:
  std::mutex mutex_;
  std::condition_variable settledSignal_;
  bool settled_ = false;
  bool abandoned_ = false;
  TavrinPlayerStatus status_ = TAVRIN_PLAYER_FAILED;
  uint8_t* const destination_ = nullptr;
  const size_t destinationLength_ = 0;
  std::string bytes_;
};

}  // namespace tavrin::player
