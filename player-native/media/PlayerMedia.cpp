// Interim: every call answers "not built" until the media paths land.
#include "media/PlayerMedia.h"

namespace tavrin::player {

struct PlayerMedia::State {
  MediaHost host;
  std::shared_ptr<PlayerExports> exports;
  std::shared_ptr<PlayerLiveSources> liveSources;
};

std::shared_ptr<PlayerAudio> findPlayerAudio(facebook::jsi::Runtime&) { return {}; }

PlayerMedia::PlayerMedia(MediaHost host) : state_(std::make_unique<State>(State{std::move(host), {}, {}})) {}
PlayerMedia::~PlayerMedia() = default;

TavrinPlayerStatus PlayerMedia::prepareAudio(double, uint32_t, uint32_t, uint32_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::audioDevices(TavrinPlayerDeviceCallback, void*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::audioStart(const TavrinPlayerAudioDevice*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::audioStop() { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::midiIn(const uint8_t*, size_t, uint64_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::audioRecord(uint32_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::audioRecording(TavrinPlayerBytesCallback, void*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::exportCancel(const char*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::setOffline(bool) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::frameIn(TavrinPlayerSourceKind, uint32_t, const TavrinPlayerFrame*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::sourceStop(TavrinPlayerSourceKind, uint32_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::textureIn(TavrinPlayerSourceKind, uint32_t, const TavrinPlayerSharedTexture*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::setOutputTap(const TavrinPlayerOutputTap*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::microphoneDevices(TavrinPlayerDeviceCallback, void*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::microphoneStart(const TavrinPlayerAudioDevice*, uint32_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::microphoneStop(uint32_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::process(const float* const*, float* const*, uint32_t, const TavrinPlayerTransport*,
                                        const TavrinPlayerMidiEvent*, uint32_t) { return TAVRIN_PLAYER_AUDIO_NOT_PREPARED; }
TavrinPlayerStatus PlayerMedia::midiOut(TavrinPlayerMidiEvent*, uint32_t, uint32_t*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::audioIn(uint32_t, uint32_t, const float*, uint32_t, uint64_t) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::latencySamples(uint32_t*) const { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerMedia::midiHorizonSamples(uint32_t*) const { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
void PlayerMedia::setAudio(std::shared_ptr<PlayerAudio>) {}
void PlayerMedia::openDevice() {}
bool PlayerMedia::hasDeviceOptions() const { return false; }
void PlayerMedia::dropDeviceOptions() {}
void PlayerMedia::drainMidi() {}
void PlayerMedia::readMidiOut(std::string_view) {}
void PlayerMedia::forgetHostTransport() {}
void PlayerMedia::completeOfflinePass() {}
bool PlayerMedia::takeMidiPending() { return false; }
const std::shared_ptr<PlayerExports>& PlayerMedia::exports() const { return state_->exports; }
const std::shared_ptr<PlayerLiveSources>& PlayerMedia::liveSources() const { return state_->liveSources; }
MediaStats PlayerMedia::stats() const { return {}; }

}  // namespace tavrin::player
