#pragma once
// Sixteen single-channel rings that the shell and the microphones fill while the playback device runs, the
// device period render that feeds them to the runtime's audio in chunks, and the shell's output tap.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tavrin_player.h"

namespace tavrin::player {

class PlayerAudio;

struct LiveAudioStats {
  uint64_t framesIn = 0;
  uint64_t overruns = 0;
  uint64_t underruns = 0;
  uint64_t lastTime = 0;
  bool active = false;
};

class alignas(64) PlayerLiveAudio {
 public:
  static constexpr uint32_t kChannels = 16;
  static constexpr uint32_t kRingFrames = 8192;
  static constexpr uint32_t kChunkFrames = 1024;

  PlayerLiveAudio();
  ~PlayerLiveAudio();
  PlayerLiveAudio(const PlayerLiveAudio&) = delete;
  PlayerLiveAudio& operator=(const PlayerLiveAudio&) = delete;

  // True when the arguments are unusable for a write.
  static bool check(uint32_t slot, uint32_t channels, const float* data, uint32_t frames);

  // The one producer of each addressed ring: 1 when check fails. Without data, marks the rings inactive.
  TavrinPlayerStatus write(uint32_t slot, uint32_t channels, const float* interleaved, uint32_t frames,
                           uint64_t timeNs);

  // Device thread: renders frames of interleaved stereo through the audio, feeding the active rings in.
  void renderInterleaved(PlayerAudio& audio, float* interleaved, uint32_t frames, int64_t deviceTimeNs,
                         double sampleRate);

  // Any thread but the device thread: returns once the device thread can no longer call the old tap.
  void setTap(const TavrinPlayerOutputTap* tap);

  // Any thread: zeros for a channel over 15.
  LiveAudioStats stats(uint32_t channel) const;

 private:
  struct alignas(64) Ring {
    // Relaxed atomics: a writer may lap the reader (it then loses the oldest frames) while they are read.
    std::unique_ptr<std::atomic<float>[]> samples;
    alignas(64) uint64_t written = 0;  // producer
    std::atomic<uint64_t> writtenShared{0};
    std::atomic<uint64_t> framesIn{0};
    std::atomic<uint64_t> lastTime{0};
    std::atomic<bool> active{false};
    alignas(64) std::atomic<uint64_t> read{0};  // consumer
    std::atomic<uint64_t> overruns{0};
    std::atomic<uint64_t> underruns{0};
  };
  struct Tap {
    void* user = nullptr;
    TavrinPlayerOutputTapCallback callback = nullptr;
  };

  void pull(uint32_t channel, uint32_t frames);

  std::array<Ring, kChannels> rings_;
  std::unique_ptr<float[]> inputScratch_;  // kChannels planes of kChunkFrames
  std::array<const float*, kChannels> inputs_{};
  std::unique_ptr<float[]> outputScratch_;  // 2 planes of kChunkFrames
  std::array<float*, 2> outputs_{};

  std::mutex tapMutex_;  // serialises setTap
  std::unique_ptr<Tap> ownedTap_;
  std::atomic<Tap*> tap_{nullptr};
  std::atomic<uint64_t> tapEntries_{0};
  std::atomic<uint64_t> tapExits_{0};
};

}  // namespace tavrin::player
