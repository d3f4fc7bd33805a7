/*
 * Holds the mixer-independent half of the player's audio: judging whether a transport moves the
 * clock, opening and closing the playback device, and finding the audio again from its runtime. A
 * subclass supplies the engine's sample time, the transport and the device render that these rest
 * on.
 */
#include "media/PlayerAudio.h"

#include <jsi/jsi.h>

#include "media/PlayerLiveAudio.h"
#include "media/PlayerMedia.h"

namespace tavrin::player {
namespace {

// The key under which the audio binding leaves its audio in the runtime's data.
constexpr facebook::jsi::UUID kPlayerAudioKey{0x5a1d7e30, 0x4c2b, 0x11ef, 0x9a6d, 0x2f8c41b7e093};

struct RuntimeHandle {
  std::weak_ptr<PlayerAudio> audio;
};

bool jumps(int64_t next, int64_t position, bool playing) {
  // A negative next means no engine plays, so there is no clock to move; a stopped transport never
  // counts as a jump either.
  if (next < 0 || !playing) return false;
  int64_t distance = 0;
  // A host position too far away to subtract is certainly a jump.
  if (__builtin_sub_overflow(position, next, &distance)) return true;
  // With next at 48000, position 48256 is still continuous and 48257 is a jump; the same margin
  // holds backwards.
  return distance > PlayerAudio::kJumpSamples || distance < -PlayerAudio::kJumpSamples;
}

}  // namespace

PlayerAudio::PlayerAudio() = default;

PlayerAudio::~PlayerAudio() { closeDevice(); }

bool PlayerAudio::setTransport(int64_t position, bool playing, int64_t musicalOrigin) {
  // Read before the transport is applied, so the distance is measured from the clock as it stood
  // until now.
  const int64_t next = nextSampleTime();
  applyTransport(position, playing, musicalOrigin);
  return jumps(next, position, playing);
}

bool PlayerAudio::movesClock(int64_t position, bool playing) { return jumps(nextSampleTime(), position, playing); }

std::string PlayerAudio::openDevice(PlayerAudioDevice::Options options, double sampleRate) {
  // Must precede prepareDevice, which may replace what the old device thread is still rendering
  // through.
  closeDevice();
  prepareDevice(sampleRate);
  PlayerLiveAudio* live = options.liveAudio;
  PlayerAudioDevice::Render render;
  if (live) {
    // Both pointers are captured raw, so the live audio must stay alive until the device is
    // closed.
    render = [this, live, sampleRate](float* buffer, uint32_t frames, int64_t timeNs) {
      live->renderInterleaved(*this, buffer, frames, timeNs, sampleRate);
    };
  } else {
    render = [this](float* buffer, uint32_t frames, int64_t timeNs) { renderDevice(buffer, frames, timeNs); };
  }
  std::string error;
  device_ = PlayerAudioDevice::open(
      std::move(render), [this](uint64_t count) { reportUnderruns(count); }, sampleRate, std::move(options), error);
  return error;
}

void PlayerAudio::closeDevice() { device_.reset(); }

std::shared_ptr<PlayerAudio> findPlayerAudio(facebook::jsi::Runtime& runtime) {
  auto handle = std::static_pointer_cast<RuntimeHandle>(runtime.getRuntimeData(kPlayerAudioKey));
  // Null both when nothing was registered and when the registered audio has since been destroyed.
  return handle ? handle->audio.lock() : nullptr;
}

void registerPlayerAudio(facebook::jsi::Runtime& runtime, const std::shared_ptr<PlayerAudio>& audio) {
  runtime.setRuntimeData(kPlayerAudioKey, std::make_shared<RuntimeHandle>(RuntimeHandle{audio}));
}

}  // namespace tavrin::player
