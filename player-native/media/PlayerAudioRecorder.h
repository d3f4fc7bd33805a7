#pragma once
// A short capture of one engine's output, armed by the host and filled on the audio thread from the first
// sound it hears. The audio binding calls afterRead for every engine block it reads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin::player {

class PlayerAudioRecorder {
 public:
  static constexpr uint32_t kMaxFrames = 192'000;
  enum State : uint32_t { kIdle = 0, kArmed = 1, kClaiming = 2, kRecording = 3, kDone = 4 };

  // Host threads. False for a count outside 1..kMaxFrames or while armed or recording.
  bool arm(uint32_t frames);
  // Host threads. With a finished recording, fills bytes with the left doubles, then the right ones.
  bool finished(std::vector<uint8_t>& bytes) const;

  // Audio thread: planes[0] left and planes[1] right, either may be null. The engine is only compared.
  void afterRead(const void* engine, const double* const* planes, uint32_t count);

  // Any thread.
  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

 private:
  std::atomic<uint32_t> state_{kIdle};
  mutable std::mutex mutex_;  // serialises arm and the copy of a finished recording, never the audio thread
  std::vector<double> left_;
  std::vector<double> right_;
  uint64_t wanted_ = 0;
  uint64_t written_ = 0;           // audio thread while recording
  const void* engine_ = nullptr;   // audio thread while recording
};

}  // namespace tavrin::player
