/*
 * Records a fixed number of stereo frames as doubles, starting at the first non-zero sample. arm
 * prepares the buffers, afterRead fills them block by block on the audio thread, and finished
 * copies them out. The atomic state decides which side may touch the buffers, so the audio thread
 * takes no lock.
 */
#include "media/PlayerAudioRecorder.h"

#include <algorithm>
#include <cstring>

namespace tavrin::player {

bool PlayerAudioRecorder::arm(uint32_t frames) {
  if (frames < 1 || frames > kMaxFrames) return false;
  std::lock_guard lock(mutex_);
  const uint32_t current = state_.load(std::memory_order_acquire);
  if (current == kArmed || current == kClaiming || current == kRecording) return false;
  // Both planes start as zeros, so a side whose plane is null in afterRead stays silent.
  left_.assign(frames, 0.0);
  right_.assign(frames, 0.0);
  wanted_ = frames;
  written_ = 0;
  engine_ = nullptr;
  // Stored last with release, so a thread that sees kArmed also sees the buffers and counts set
  // above.
  state_.store(kArmed, std::memory_order_release);
  return true;
}

bool PlayerAudioRecorder::finished(std::vector<uint8_t>& bytes) const {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_acquire) != kDone) return false;
  const size_t half = left_.size() * sizeof(double);
  bytes.resize(half * 2);
  std::memcpy(bytes.data(), left_.data(), half);
  std::memcpy(bytes.data() + half, right_.data(), half);
  return true;
}

void PlayerAudioRecorder::afterRead(const void* engine, const double* const* planes, uint32_t count) {
  const double* left = planes ? planes[0] : nullptr;
  const double* right = planes ? planes[1] : nullptr;
  uint32_t start = 0;
  uint32_t current = state_.load(std::memory_order_acquire);
  if (current == kArmed) {
    if (!left && !right) return;
    // NaN is sound too: only an exact zero is silence.
    auto silent = [](const double* plane, uint32_t i) { return !plane || plane[i] == 0.0; };
    while (start < count && silent(left, start) && silent(right, start)) ++start;
    if (start == count) return;
    // Only one caller wins this exchange; engine_ is written under kClaiming, before kRecording
    // lets others compare against it.
    if (!state_.compare_exchange_strong(current, kClaiming, std::memory_order_acq_rel)) return;
    engine_ = engine;
    state_.store(kRecording, std::memory_order_release);
    current = kRecording;
  }
  if (current != kRecording || engine != engine_) return;
  // With 1000 frames wanted and sound at frame 100 of a 512-frame block, 412 are taken, then 512,
  // then the last 76.
  const uint64_t take = std::min<uint64_t>(wanted_ - written_, count - start);
  if (left) std::copy_n(left + start, take, left_.data() + written_);
  if (right) std::copy_n(right + start, take, right_.data() + written_);
  written_ += take;
  if (written_ == wanted_) state_.store(kDone, std::memory_order_release);
}

}  // namespace tavrin::player
