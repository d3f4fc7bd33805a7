/*
 * Carries live input from producer threads to the audio render and hands the result to the device
 * and an optional tap. write appends to one ring per channel; on the device thread,
 * renderInterleaved pulls each ring into a scratch plane, processes a chunk, calls the tap and
 * interleaves the output. Producer and consumer share only atomics, with positions that count
 * frames since the start and are reduced modulo the ring size on access.
 */
#include "media/PlayerLiveAudio.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/PlayerAudio.h"

namespace tavrin::player {

PlayerLiveAudio::PlayerLiveAudio()
    : inputScratch_(new float[size_t{kChannels} * kChunkFrames]()), outputScratch_(new float[2 * kChunkFrames]()) {
  for (auto& ring : rings_) ring.samples.reset(new std::atomic<float>[kRingFrames]());
  // Both output planes share one block: the first starts at 0, the second at 1024.
  outputs_ = {outputScratch_.get(), outputScratch_.get() + kChunkFrames};
}

PlayerLiveAudio::~PlayerLiveAudio() = default;

bool PlayerLiveAudio::check(uint32_t slot, uint32_t channels, const float* data, uint32_t frames) {
  // Subtracting from kChannels avoids overflow in slot + channels: slot 14 takes 2 channels, but 3
  // are refused.
  if (slot > kChannels - 1 || channels == 0 || channels > kChannels - slot) return true;
  if (data) return frames < 1 || frames > kRingFrames;
  // Without data the call only deactivates rings, so a frame count other than zero is refused.
  return frames != 0;
}

TavrinPlayerStatus PlayerLiveAudio::write(uint32_t slot, uint32_t channels, const float* interleaved,
                                          uint32_t frames, uint64_t timeNs) {
  if (check(slot, channels, interleaved, frames)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  for (uint32_t i = 0; i < channels; ++i) {
    Ring& ring = rings_[slot + i];
    if (!interleaved) {
      ring.active.store(false, std::memory_order_release);
      continue;
    }
    for (uint32_t j = 0; j < frames; ++j) {
      ring.samples[(ring.written + j) % kRingFrames].store(interleaved[size_t{j} * channels + i],
                                                           std::memory_order_relaxed);
    }
    ring.written += frames;
    // Release publishes the samples stored above; pull's acquire load of this count makes them
    // readable.
    ring.writtenShared.store(ring.written, std::memory_order_release);
    ring.framesIn.fetch_add(frames, std::memory_order_relaxed);
    ring.lastTime.store(timeNs, std::memory_order_relaxed);
    ring.active.store(true, std::memory_order_release);
  }
  return TAVRIN_PLAYER_OK;
}

void PlayerLiveAudio::pull(uint32_t channel, uint32_t frames) {
  Ring& ring = rings_[channel];
  const uint64_t written = ring.writtenShared.load(std::memory_order_acquire);
  if (!ring.active.load(std::memory_order_acquire)) {
    // Skipping to the write position drops whatever was queued, so old sound is not played when
    // the channel becomes active again. The null plane tells process that the channel has no
    // input.
    ring.read.store(written, std::memory_order_release);
    inputs_[channel] = nullptr;
    return;
  }
  uint64_t start = ring.read.load(std::memory_order_relaxed);
  uint64_t available = written - start;
  if (available > kRingFrames) {
    // The ring keeps the newest 8192 frames: with 10000 waiting, 1808 are counted as overruns and
    // reading starts after them.
    ring.overruns.fetch_add(available - kRingFrames, std::memory_order_relaxed);
    start = written - kRingFrames;
    available = kRingFrames;
  }
  float* plane = inputScratch_.get() + size_t{channel} * kChunkFrames;
  const auto copied = static_cast<uint32_t>(std::min<uint64_t>(frames, available));
  for (uint32_t j = 0; j < copied; ++j) plane[j] = ring.samples[(start + j) % kRingFrames].load(std::memory_order_relaxed);
  // A short ring is padded with silence, and each padded frame counts as an underrun. With 300
  // frames waiting and 1024 asked for, that is 724.
  std::fill(plane + copied, plane + frames, 0.0f);
  if (copied < frames) ring.underruns.fetch_add(frames - copied, std::memory_order_relaxed);
  ring.read.store(start + copied, std::memory_order_release);
  inputs_[channel] = plane;
}

void PlayerLiveAudio::renderInterleaved(PlayerAudio& audio, float* interleaved, uint32_t frames,
                                        int64_t deviceTimeNs, double sampleRate) {
  for (uint32_t k = 0; k < frames; k += kChunkFrames) {
    const uint32_t n = std::min(kChunkFrames, frames - k);
    for (uint32_t c = 0; c < kChannels; ++c) pull(c, n);
    // Worked out from the period's start rather than added up, so rounding does not build up over
    // chunks. At 48000 Hz the second chunk starts 21333333 ns after the first.
    const int64_t chunkTime = deviceTimeNs + static_cast<int64_t>(k * 1e9 / sampleRate + 0.5);
    audio.setPresentationTime(chunkTime);
    audio.process(inputs_.data(), kChannels, outputs_.data(), 2, n);
    tapEntries_.fetch_add(1, std::memory_order_acq_rel);
    if (Tap* tap = tap_.load(std::memory_order_acquire)) {
      const float* const planes[2] = {outputs_[0], outputs_[1]};
      // The tap gets separate planes before they are interleaved, and they are overwritten by the
      // next chunk. Its time is unsigned, so a negative one becomes 0.
      tap->callback(tap->user, planes, 2, n, chunkTime < 0 ? 0 : static_cast<uint64_t>(chunkTime));
    }
    tapExits_.fetch_add(1, std::memory_order_acq_rel);
    for (uint32_t i = 0; i < n; ++i) {
      interleaved[2 * (k + i)] = outputs_[0][i];
      interleaved[2 * (k + i) + 1] = outputs_[1][i];
    }
  }
}

void PlayerLiveAudio::setTap(const TavrinPlayerOutputTap* record) {
  std::lock_guard lock(tapMutex_);
  std::unique_ptr<Tap> next;
  if (record && record->callback) next.reset(new Tap{record->user, record->callback});
  tap_.exchange(next.get(), std::memory_order_acq_rel);
  // Both counters rise once per chunk, with or without a tap. The target is fixed here, so chunks
  // begun later do not prolong the wait.
  const uint64_t entries = tapEntries_.load(std::memory_order_acquire);
  timespec pause{0, 200'000};
  while (tapExits_.load(std::memory_order_acquire) < entries) {
    timespec left{};
    while (nanosleep(&pause, &left) != 0 && errno == EINTR) pause = left;
    pause = {0, 200'000};
  }
  // The previous record is freed here, after the wait; tap_ itself is a raw pointer and owns
  // nothing.
  ownedTap_ = std::move(next);
}

LiveAudioStats PlayerLiveAudio::stats(uint32_t channel) const {
  if (channel >= kChannels) return {};
  const Ring& ring = rings_[channel];
  // Each counter is loaded on its own, so the values may come from slightly different moments.
  return {ring.framesIn.load(), ring.overruns.load(), ring.underruns.load(), ring.lastTime.load(),
          ring.active.load()};
}

}  // namespace tavrin::player
