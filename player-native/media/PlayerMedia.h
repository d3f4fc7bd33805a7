#pragma once
// The player's audio, MIDI, microphone, live-source and export paths: what the C interface's media entry
// points reach, the audio the running runtime offers, and the MIDI that flows to and from the program.
// The Player owns one and forwards to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "media/PlayerLiveAudio.h"
#include "runtime/PlayerConfig.h"
#include "tavrin_player.h"

namespace facebook::jsi {
class Runtime;
}

namespace tavrin::player {

class JsThread;
class PlayerAudio;  // the audio host the audio binding registers with a runtime
class PlayerExports;
class PlayerLiveSources;
class PlayerPublish;

// What the media side asks of the player that owns it.
struct MediaHost {
  JsThread& thread;
  const PlayerConfig& config;
  // JS thread: Player::deliver (one event line to the view router and the host callback).
  std::function<void(const std::string&)> deliver;
  // JS thread: hands a message text to the program's `post` (Player::callBundle with "post").
  std::function<void(const std::string&)> postToProgram;
  // The live sources own it; the presentation holds the same one.
  std::shared_ptr<PlayerPublish> publish;
  // JS thread: Player::callBundle (a method of the program with one text). The offline pass calls "settle";
  // without it the pass completes without settling.
  std::function<void(const char* method, const std::string& text)> callBundle;
};

struct MediaStats {
  uint64_t midiDelivered = 0;  // sums over the external-host and shell MIDI queues
  uint64_t midiOverflowed = 0;
  uint64_t midiRefused = 0;
  uint64_t samples = 0;  // the running sample count
  uint64_t offlineWaits = 0;
  uint64_t offlineTimeouts = 0;
  uint64_t midiOutLosses = 0;  // overflows plus refusals of the MIDI-out queue
  uint64_t posts = 0;          // messages the player accepted for the program
};

// The audio binding registers its audio with the runtime; empty when the binding is absent or gone.
std::shared_ptr<PlayerAudio> findPlayerAudio(facebook::jsi::Runtime& runtime);

// The MIDI horizon for a host's largest block: how far ahead the program's MIDI out is scheduled.
uint32_t midiHorizonFor(uint32_t maxFrames);

class PlayerMedia {
 public:
  explicit PlayerMedia(MediaHost host);
  // The JS thread must have stopped: its queued tasks refer to this object.
  ~PlayerMedia();

  PlayerMedia(const PlayerMedia&) = delete;
  PlayerMedia& operator=(const PlayerMedia&) = delete;

  // Host threads.
  TavrinPlayerStatus prepareAudio(double sampleRate, uint32_t maxFrames, uint32_t inputs, uint32_t outputs);
  TavrinPlayerStatus audioDevices(TavrinPlayerDeviceCallback callback, void* user);
  TavrinPlayerStatus audioStart(const TavrinPlayerAudioDevice* device);
  TavrinPlayerStatus audioStop();
  TavrinPlayerStatus midiIn(const uint8_t* bytes, size_t length, uint64_t timeNs);
  TavrinPlayerStatus audioRecord(uint32_t frames);
  TavrinPlayerStatus audioRecording(TavrinPlayerBytesCallback callback, void* user);
  TavrinPlayerStatus exportCancel(const char* id);
  TavrinPlayerStatus setOffline(bool offline);
  TavrinPlayerStatus frameIn(TavrinPlayerSourceKind kind, uint32_t slot, const TavrinPlayerFrame* frame);
  TavrinPlayerStatus sourceStop(TavrinPlayerSourceKind kind, uint32_t slot);
  TavrinPlayerStatus textureIn(TavrinPlayerSourceKind kind, uint32_t slot, const TavrinPlayerSharedTexture* texture);
  TavrinPlayerStatus setOutputTap(const TavrinPlayerOutputTap* tap);
  TavrinPlayerStatus microphoneDevices(TavrinPlayerDeviceCallback callback, void* user);
  TavrinPlayerStatus microphoneStart(const TavrinPlayerAudioDevice* device, uint32_t slot);
  TavrinPlayerStatus microphoneStop(uint32_t slot);

  // The external host's audio thread (real time: no allocation, no lock, no system call).
  TavrinPlayerStatus process(const float* const* inputs, float* const* outputs, uint32_t frames,
                             const TavrinPlayerTransport* transport, const TavrinPlayerMidiEvent* events,
                             uint32_t eventCount);
  TavrinPlayerStatus midiOut(TavrinPlayerMidiEvent* out, uint32_t capacity, uint32_t* count);
  TavrinPlayerStatus audioIn(uint32_t slot, uint32_t channels, const float* interleaved, uint32_t frames,
                             uint64_t timeNs);
  // Any thread.
  TavrinPlayerStatus latencySamples(uint32_t* out) const;
  TavrinPlayerStatus midiHorizonSamples(uint32_t* out) const;

  // JS thread.
  void setAudio(std::shared_ptr<PlayerAudio> audio);  // waits until the audio thread has left the old one
  void openDevice();            // after a successful start, when device options are stored
  bool hasDeviceOptions() const;
  void dropDeviceOptions();
  void drainMidi();             // after every task while the runtime runs
  void readMidiOut(std::string_view line);  // every drained line, before routing
  void forgetHostTransport();   // a restart: the tempo and MIDI horizon are sent to the new program again
  void completeOfflinePass();   // after every task: publishes a pending offline pass to the waiting audio thread

  // Any thread: the frame clock's poll; true once after MIDI or a transport jump was queued.
  bool takeMidiPending();
  // Host threads: Player::post queued a message for the program (an offline pass then runs a frame).
  void notePosted();

  const std::shared_ptr<PlayerExports>& exports() const;
  const std::shared_ptr<PlayerLiveSources>& liveSources() const;
  MediaStats stats() const;
  // Any thread: one live-audio ring's figures; zeros without live audio.
  LiveAudioStats liveAudioStats(uint32_t channel) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::player
