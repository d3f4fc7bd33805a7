#pragma once
// The audio of one running runtime as the player sees it: the audio binding wraps its mixer in a subclass
// and registers it with the runtime; the player installs it for its audio threads and opens the playback
// device on it. The rules that do not depend on the mixer (clock jumps, the device) live here.

#include <cstdint>
#include <memory>
#include <string>

#include "media/PlayerAudioDevice.h"

namespace facebook::jsi {
class Runtime;
}

namespace tavrin::player {

class PlayerAudioRecorder;

class PlayerAudio {
 public:
  // A transport position further than this from the engine's next sample moves the clock.
  static constexpr int64_t kJumpSamples = 256;

  PlayerAudio();
  // A subclass calls closeDevice() first in its own destructor: the device thread renders through it.
  virtual ~PlayerAudio();

  PlayerAudio(const PlayerAudio&) = delete;
  PlayerAudio& operator=(const PlayerAudio&) = delete;

  // Audio thread (the device thread or the external host's thread, one at a time).
  virtual void process(const float* const* inputs, uint32_t inputCount, float* const* outputs,
                       uint32_t outputCount, uint32_t frames) = 0;
  // Audio thread: the engine sample time of the next frame heard; -1 when no engine plays.
  virtual int64_t nextSampleTime() = 0;
  // Audio thread: applies to the next process only.
  virtual void setPresentationTime(int64_t timeNs) = 0;
  // Device thread, without live-audio rings: the mixer's own interleaved device render.
  virtual void renderDevice(float* interleaved, uint32_t frames, int64_t timeNs) = 0;
  // Device thread: periods that came too late for the device's buffer.
  virtual void reportUnderruns(uint64_t count) { (void)count; }
  // JS thread: the recorder observes every engine block read (null removes it).
  virtual void setTap(PlayerAudioRecorder* recorder) = 0;
  // JS thread.
  virtual void collect() {}

  // Audio thread: hands the transport to the mixer; true when it moves the engines' clock.
  bool setTransport(int64_t position, bool playing, int64_t musicalOrigin);
  // Audio thread: the same answer without telling the mixer.
  bool movesClock(int64_t position, bool playing);

  // JS thread: closes any open device, then opens one; an empty text on success, else the reason.
  std::string openDevice(PlayerAudioDevice::Options options, double sampleRate);
  void closeDevice();
  PlayerAudioDevice* device() const { return device_.get(); }

 protected:
  // Audio thread.
  virtual void applyTransport(int64_t position, bool playing, int64_t musicalOrigin) = 0;
  // JS thread, with no device open: the next device renders at this rate.
  virtual void prepareDevice(double sampleRate) { (void)sampleRate; }

 private:
  std::unique_ptr<PlayerAudioDevice> device_;
};

// JS thread: the audio binding's registration, found again by findPlayerAudio; the runtime keeps only a
// weak reference.
void registerPlayerAudio(facebook::jsi::Runtime& runtime, const std::shared_ptr<PlayerAudio>& audio);

}  // namespace tavrin::player
