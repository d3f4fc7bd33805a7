/*
 * Passes the player's audio calls on to a shared host mixer. Blocks from an external host go
 * straight to the mixer, while the playback device renders through a DeviceRender adapter built
 * over that same mixer for one sample rate. A recorder is attached through a probe owned by this
 * object, which the mixer calls with each engine block read.
 */
#include "media/MixerPlayerAudio.h"

#include <algorithm>

#include "media/PlayerAudioRecorder.h"

namespace tavrin::player {

namespace {
constexpr double kDeviceRate = 48000;  // until a device says otherwise
constexpr std::uint64_t kDeviceChannels = 2;
}  // namespace

MixerPlayerAudio::MixerPlayerAudio(std::shared_ptr<host::HostMixer> mixer)
    : mixer_(std::move(mixer)), device_(std::make_unique<host::DeviceRender>(mixer_, kDeviceChannels, kDeviceRate)) {
  mixer_->setHostInputEnabled(true);
  mixer_->setEngineInputDefault(true);
}

// The base destructor also closes the device, but by then device_, probe_ and the overrides are
// gone, so it has to happen here first.
MixerPlayerAudio::~MixerPlayerAudio() {
  // The device thread renders through this object and its probe.
  closeDevice();
  // The mixer is shared and may outlive this object, so it must not keep a pointer to the probe_
  // member.
  mixer_->setProbe(nullptr);
}

void MixerPlayerAudio::process(const float* const* inputs, uint32_t inputCount, float* const* outputs,
                               uint32_t outputCount, uint32_t frames) {
  mixer_->render(inputs, inputCount, outputs, outputCount, frames);
}

int64_t MixerPlayerAudio::nextSampleTime() { return mixer_->nextSampleTime(); }

void MixerPlayerAudio::setPresentationTime(int64_t timeNs) { mixer_->setPresentationTime(timeNs); }

void MixerPlayerAudio::renderDevice(float* interleaved, uint32_t frames, int64_t timeNs) {
  device_->renderInterleaved(interleaved, frames, timeNs);
}

void MixerPlayerAudio::reportUnderruns(uint64_t count) { device_->reportUnderruns(count); }

void MixerPlayerAudio::prepareDevice(double sampleRate) {
  // The device is closed here, so nothing renders through the old adapter.
  device_ = std::make_unique<host::DeviceRender>(mixer_, kDeviceChannels, sampleRate);
}

void MixerPlayerAudio::setTap(PlayerAudioRecorder* recorder) {
  // Stored before the probe is installed, so its first call already finds the recorder. On removal
  // the null goes in first, and a call still arriving returns early in afterRead.
  probe_.recorder.store(recorder, std::memory_order_release);
  mixer_->setProbe(recorder ? &probe_ : nullptr);
}

void MixerPlayerAudio::collect() { mixer_->collect(); }

void MixerPlayerAudio::applyTransport(int64_t position, bool playing, int64_t musicalOrigin) {
  mixer_->setTransport(host::HostTransport{position, playing, true, musicalOrigin});
}

void MixerPlayerAudio::RecorderProbe::afterRead(host::EngineHost& engine, const double* const* channels,
                                                std::uint64_t frames) {
  PlayerAudioRecorder* target = recorder.load(std::memory_order_acquire);
  if (!target || !channels) return;
  // A mono engine has no right plane.
  const double* planes[2] = {channels[0], engine.outputCount() > 1 ? channels[1] : nullptr};
  // The count is clamped, not just cast: 4294967296 frames would otherwise wrap to 0.
  target->afterRead(&engine, planes, static_cast<uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX)));
}

}  // namespace tavrin::player
