#pragma once
// The player's audio over the runtime's host mixer: the external host's blocks and the playback device render
// through the mixer, and the player's recorder watches every engine block the mixer reads.

#include <atomic>
#include <memory>

#include "audiohost/DeviceRender.h"
#include "audiohost/HostMixer.h"
#include "media/PlayerAudio.h"

namespace tavrin::player {

class MixerPlayerAudio final : public PlayerAudio {
 public:
  // JS thread. Switches the mixer's host input on, and new engines hear the device input.
  explicit MixerPlayerAudio(std::shared_ptr<host::HostMixer> mixer);
  ~MixerPlayerAudio() override;

  void process(const float* const* inputs, uint32_t inputCount, float* const* outputs, uint32_t outputCount,
               uint32_t frames) override;
  int64_t nextSampleTime() override;
  void setPresentationTime(int64_t timeNs) override;
  void renderDevice(float* interleaved, uint32_t frames, int64_t timeNs) override;
  void reportUnderruns(uint64_t count) override;
  void setTap(PlayerAudioRecorder* recorder) override;
  void collect() override;

  const std::shared_ptr<host::HostMixer>& mixer() const noexcept { return mixer_; }

 protected:
  void applyTransport(int64_t position, bool playing, int64_t musicalOrigin) override;
  void prepareDevice(double sampleRate) override;

 private:
  // Hands each engine block the mixer reads to the recorder, as a left and a right plane.
  class RecorderProbe final : public host::HostProbe {
   public:
    void afterRead(host::EngineHost& engine, const double* const* channels, std::uint64_t frames) override;
    std::atomic<PlayerAudioRecorder*> recorder{nullptr};
  };

  std::shared_ptr<host::HostMixer> mixer_;
  std::unique_ptr<host::DeviceRender> device_;
  RecorderProbe probe_;
};

}  // namespace tavrin::player
