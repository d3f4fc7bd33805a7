// Construction and the entry points of devices, microphones, live audio, live sources, exports and the
// recorder. The audio path is in PlayerMediaAudio.cpp, the MIDI path in PlayerMediaMidi.cpp.
#include "media/PlayerMedia.h"

#include <cstring>

#include "media/PlayerMediaState.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerEvents.h"

namespace tavrin::player {
namespace {

// Most calls here check their arguments on the host's thread and then answer at once, from the
// recorder, the exports, the live sources, the live audio or a device list. Starting or stopping
// the audio device instead queues a task, because the stored options, the generation count and the
// audio itself belong to the JS thread; the returned status says only whether that task was
// queued, and the outcome follows as a device event. Microphones stay off the JS thread and are
// guarded by their own mutex.
constexpr const char* kNoAudioToPlay = "the runtime has no audio to play";
constexpr size_t kMaxExportId = 4096;

std::string deviceId(const TavrinPlayerAudioDevice* device) {
  return device && device->id ? std::string(device->id) : std::string();
}

// The value comes through the C interface and may lie outside the enum, so it is checked before
// any cast to LiveSourceKind.
bool validKind(TavrinPlayerSourceKind kind) { return kind < kLiveSourceKinds; }

// Shared by the output and input lists, which differ only in the function passed. The record
// points into the local vector's strings, so a callback must copy what it wants to keep.
TavrinPlayerStatus listDevices(std::vector<PlayerAudioDeviceInfo> (*list)(bool, std::string&), bool nullBackend,
                               TavrinPlayerDeviceCallback callback, void* user) {
  if (!callback) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::string error;
  const auto devices = list(nullBackend, error);
  // The error text, not an empty list, decides failure: a machine with no devices returns OK
  // without a single callback.
  if (!error.empty()) return TAVRIN_PLAYER_FAILED;
  for (const auto& device : devices) {
    const TavrinPlayerAudioDevice record{device.id.c_str(), device.name.c_str(), device.isDefault ? 1u : 0u};
    callback(user, &record);
  }
  return TAVRIN_PLAYER_OK;
}

}  // namespace

// The later initialisers read host, not mediaHost, which has been moved from by then. This relies
// on host being declared first in State.
PlayerMedia::State::State(MediaHost mediaHost)
    : host(std::move(mediaHost)),
      exports(std::make_shared<PlayerExports>(host.config.exportFolder)),
      liveSources(std::make_shared<PlayerLiveSources>(host.publish)),
      liveAudio(host.config.liveAudio ? std::make_unique<PlayerLiveAudio>() : nullptr) {}

void PlayerMedia::State::deliverDevice(std::string_view change, std::string_view id, std::string_view message,
                                       uint64_t threadId, AudioDeviceRate rate) {
  if (host.deliver) host.deliver(audioDeviceJson(change, id, message, threadId, rate));
}

// The device's thread id reads 0 until it is known, so the event is put off through a timer, at
// most 500 times. Each retry checks the generation again; after the last one "started" goes out
// even with id 0.
void PlayerMedia::State::announceDevice(uint64_t generation, uint32_t attempt) {
  PlayerAudioDevice* device = audioOwner ? audioOwner->device() : nullptr;
  if (!device || generation != deviceGeneration) return;  // a later open or stop replaced it
  if (attempt < 500 && device->threadId() == 0) {
    host.thread.addTimer(1, false, [this, generation, attempt](facebook::jsi::Runtime&) {
      announceDevice(generation, attempt + 1);
    });
    return;
  }
  deliverDevice("started", device->id(), "", static_cast<uint64_t>(device->threadId()),
                {device->deviceSampleRate(), device->bufferFrames()});
}

PlayerMedia::PlayerMedia(MediaHost host) : state_(std::make_unique<State>(std::move(host))) {}
// Defaulted here because State is incomplete in the header, where unique_ptr could not delete it.
PlayerMedia::~PlayerMedia() = default;

TavrinPlayerStatus PlayerMedia::audioDevices(TavrinPlayerDeviceCallback callback, void* user) {
  return listDevices(&PlayerAudioDevice::list, state_->host.config.nullAudio, callback, user);
}

TavrinPlayerStatus PlayerMedia::microphoneDevices(TavrinPlayerDeviceCallback callback, void* user) {
  return listDevices(&PlayerAudioDevice::listInputs, state_->host.config.nullAudio, callback, user);
}

TavrinPlayerStatus PlayerMedia::audioStart(const TavrinPlayerAudioDevice* device) {
  State* state = state_.get();
  PlayerAudioDevice::Options options;
  options.nullBackend = state->host.config.nullAudio;
  options.id = deviceId(device);
  options.post = [&thread = state->host.thread](PlayerAudioDevice::Task task) { return thread.post(std::move(task)); };
  options.onEvent = [state](const PlayerAudioDeviceEvent& event) {
    const bool rerouted = event.kind == PlayerAudioDeviceEventKind::defaultChanged;
    state->deliverDevice(rerouted ? "defaultChanged" : "lost", event.id, "");
  };
  options.onCallback = &State::onDeviceCallback;
  options.callbackUser = state;
  options.liveAudio = state->liveAudio.get();
  // The options are stored inside the task, since only the JS thread may touch deviceOptions. They
  // stay there after the open, so the device can be opened again for another runtime's audio.
  const bool posted = state->host.thread.post([this, options = std::move(options)]() mutable {
    state_->deviceOptions = std::move(options);
    openDevice();
  });
  return posted ? TAVRIN_PLAYER_OK : TAVRIN_PLAYER_QUEUE_FULL;
}

TavrinPlayerStatus PlayerMedia::audioStop() {
  State* state = state_.get();
  const bool posted = state->host.thread.post([state] {
    // The stored id is the fallback; an open device's own id replaces it below. With neither,
    // "stopped" is still delivered, with an empty id.
    std::string id = state->deviceOptions ? state->deviceOptions->id : std::string();
    state->deviceOptions.reset();
    // Ends any announcement still retrying, so no "started" can follow this "stopped".
    state->deviceGeneration += 1;
    if (state->audioOwner && state->audioOwner->device()) {
      id = state->audioOwner->device()->id();
      state->audioOwner->closeDevice();
    }
    state->deliverDevice("stopped", id, "");
  });
  return posted ? TAVRIN_PLAYER_OK : TAVRIN_PLAYER_QUEUE_FULL;
}

void PlayerMedia::openDevice() {
  State& state = *state_;
  // Counted before the checks, so even a failed open cancels the announcement of the device before
  // it.
  state.deviceGeneration += 1;
  if (!state.audioOwner || !state.deviceOptions) {
    state.deliverDevice("failed", "", kNoAudioToPlay);
    return;
  }
  const std::string message = state.audioOwner->openDevice(*state.deviceOptions, state.host.config.sampleRate);
  // Either sign counts as failure: no device afterwards, or a message despite one.
  if (!state.audioOwner->device() || !message.empty()) {
    state.deliverDevice("failed", state.deviceOptions->id, message);
    return;
  }
  state.announceDevice(state.deviceGeneration, 0);
}

bool PlayerMedia::hasDeviceOptions() const { return state_->deviceOptions.has_value(); }
// Forgets only the stored choice; a device that is already open keeps running.
void PlayerMedia::dropDeviceOptions() { state_->deviceOptions.reset(); }

TavrinPlayerStatus PlayerMedia::microphoneStart(const TavrinPlayerAudioDevice* device, uint32_t slot) {
  State& state = *state_;
  // Checked as a two-channel block without samples, because a microphone also takes the slot after
  // its own.
  if (PlayerLiveAudio::check(slot, 2, nullptr, 0)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!state.liveAudio) return TAVRIN_PLAYER_UNAVAILABLE;
  PlayerMicrophone::Options options{state.host.config.nullAudio, deviceId(device), slot, state.liveAudio.get()};
  // Held until the new microphone is stored, so two starts on neighbouring slots cannot both find
  // the channels free.
  std::lock_guard lock(state.microphoneMutex);
  // Each ring takes one writer: a microphone on a neighbouring slot shares a channel with this one.
  for (auto it = state.microphones.begin(); it != state.microphones.end();) {
    // For slot 4 this closes microphones on 3, 4 and 5: 3 writes channels 3 and 4, 5 writes 5 and
    // 6, and the new one needs 4 and 5.
    const bool overlaps = it->first + 1 >= slot && it->first <= slot + 1;
    it = overlaps ? state.microphones.erase(it) : std::next(it);
  }
  std::string error;
  auto microphone = PlayerMicrophone::open(state.host.config.sampleRate, std::move(options), error);
  // The overlapping microphones are already closed at this point, so a failed open does not bring
  // them back.
  if (!microphone) return TAVRIN_PLAYER_FAILED;
  state.microphones[slot] = std::move(microphone);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::microphoneStop(uint32_t slot) {
  std::lock_guard lock(state_->microphoneMutex);
  // Matches the exact slot only, unlike the overlap test in microphoneStart. Stopping a slot with
  // no microphone also returns OK.
  state_->microphones.erase(slot);
  return TAVRIN_PLAYER_OK;
}

LiveAudioStats PlayerMedia::liveAudioStats(uint32_t channel) const {
  return state_->liveAudio ? state_->liveAudio->stats(channel) : LiveAudioStats{};
}

TavrinPlayerStatus PlayerMedia::audioIn(uint32_t slot, uint32_t channels, const float* interleaved, uint32_t frames,
                                        uint64_t timeNs) {
  if (PlayerLiveAudio::check(slot, channels, interleaved, frames)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!state_->liveAudio) return TAVRIN_PLAYER_UNAVAILABLE;
  return state_->liveAudio->write(slot, channels, interleaved, frames, timeNs);
}

TavrinPlayerStatus PlayerMedia::setOutputTap(const TavrinPlayerOutputTap* tap) {
  // A null tap passes this check and is handed on; a given one must be large enough to hold the
  // fields read and must carry a callback.
  if (tap && (tap->size < TAVRIN_PLAYER_OUTPUT_TAP_MIN_SIZE || !tap->callback)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!state_->liveAudio) return TAVRIN_PLAYER_UNAVAILABLE;
  state_->liveAudio->setTap(tap);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::audioRecord(uint32_t frames) {
  if (frames < 1 || frames > PlayerAudioRecorder::kMaxFrames) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  return state_->recorder.arm(frames) ? TAVRIN_PLAYER_OK : TAVRIN_PLAYER_UNAVAILABLE;
}

TavrinPlayerStatus PlayerMedia::audioRecording(TavrinPlayerBytesCallback callback, void* user) {
  if (!callback) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::vector<uint8_t> bytes;
  if (!state_->recorder.finished(bytes)) return TAVRIN_PLAYER_UNAVAILABLE;
  // The bytes live in a local vector, so the pointer is valid only during the callback.
  callback(user, bytes.data(), bytes.size());
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::exportCancel(const char* id) {
  if (!id) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // Reads at most one byte past the limit: a result of 4097 means too long, without scanning an
  // unterminated string any further.
  const size_t length = strnlen(id, kMaxExportId + 1);
  if (length == 0 || length > kMaxExportId) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  state_->exports->cancel(std::string_view(id, length));
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::frameIn(TavrinPlayerSourceKind kind, uint32_t slot, const TavrinPlayerFrame* frame) {
  if (!validKind(kind) || !frame || frame->size < TAVRIN_PLAYER_FRAME_MIN_SIZE) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  const LiveFrameView view{frame->width,  frame->height,      frame->bytesPerRow,
                           frame->pixels, frame->sourceWidth, frame->sourceHeight};
  switch (state_->liveSources->frameIn(static_cast<LiveSourceKind>(kind), slot, view)) {
    case PlayerLiveSources::kStored: return TAVRIN_PLAYER_OK;
    case PlayerLiveSources::kNoFreeSource: return TAVRIN_PLAYER_TOO_LARGE;
    default: return TAVRIN_PLAYER_INVALID_ARGUMENT;
  }
}

TavrinPlayerStatus PlayerMedia::sourceStop(TavrinPlayerSourceKind kind, uint32_t slot) {
  if (!validKind(kind) || slot > PlayerLiveSources::kMaxSlot) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  state_->liveSources->stop(static_cast<LiveSourceKind>(kind), slot);
  return TAVRIN_PLAYER_OK;
}

// No shared-texture kind can be imported in this build.
TavrinPlayerStatus PlayerMedia::textureIn(TavrinPlayerSourceKind kind, uint32_t slot,
                                          const TavrinPlayerSharedTexture* texture) {
  if (!validKind(kind) || slot > PlayerLiveSources::kMaxSlot || !texture) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

// Relaxed is enough, as no other data hangs on the count: awaitJavaScript only compares it with
// the last value it saw.
void PlayerMedia::notePosted() { state_->postedCount.fetch_add(1, std::memory_order_relaxed); }

const std::shared_ptr<PlayerExports>& PlayerMedia::exports() const { return state_->exports; }
const std::shared_ptr<PlayerLiveSources>& PlayerMedia::liveSources() const { return state_->liveSources; }

// The counters are read one after another while other threads may advance them, so the figures
// need not belong to the same instant.
MediaStats PlayerMedia::stats() const {
  const State& s = *state_;
  MediaStats out;
  out.midiDelivered = s.hostMidi.delivered() + s.shellMidi.delivered();
  out.midiOverflowed = s.hostMidi.overflows() + s.shellMidi.overflows();
  out.midiRefused = s.hostMidi.refused() + s.shellMidi.refused();
  out.samples = static_cast<uint64_t>(s.hostSamples.load());
  out.posts = s.postedCount.load();
  out.offlineWaits = s.awaits.load();
  out.offlineTimeouts = s.awaitMisses.load();
  out.midiOutLosses = s.midiOut.overflows() + s.midiOut.refused();
  return out;
}

}  // namespace tavrin::player
