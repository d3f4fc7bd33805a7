#pragma once
// What PlayerMedia keeps, shared by the files that implement its audio, MIDI and device paths.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/PlayerAudio.h"
#include "media/PlayerAudioDevice.h"
#include "media/PlayerAudioRecorder.h"
#include "media/PlayerExports.h"
#include "media/PlayerLiveAudio.h"
#include "media/PlayerLiveSources.h"
#include "media/PlayerMedia.h"
#include "media/PlayerMidiQueue.h"
#include "media/PlayerTransport.h"
#include "media/SequencedPair.h"

namespace tavrin::player {

struct PlayerMedia::State {
  static constexpr size_t kMidiCapacity = 1024;

  explicit State(MediaHost mediaHost);

  MediaHost host;
  std::shared_ptr<PlayerExports> exports;
  std::shared_ptr<PlayerLiveSources> liveSources;
  std::unique_ptr<PlayerLiveAudio> liveAudio;  // only when the configuration asks for live audio

  // Host threads, under microphoneMutex. Declared after liveAudio: microphones write into it until closed.
  std::mutex microphoneMutex;
  std::map<uint32_t, std::unique_ptr<PlayerMicrophone>> microphones;

  // Producers: the external host's audio thread / midiIn callers (serialised by shellMutex) / the JS thread.
  PlayerMidiQueue hostMidi{kMidiCapacity};
  PlayerMidiQueue shellMidi{kMidiCapacity};
  PlayerMidiQueue midiOut{kMidiCapacity};
  std::mutex shellMutex;

  PlayerTransport transport;
  PlayerAudioRecorder recorder;

  // JS thread: owns the audio; audio threads read the published pointer between an entry and an exit.
  std::shared_ptr<PlayerAudio> audioOwner;
  std::atomic<PlayerAudio*> audio{nullptr};
  std::atomic<uint64_t> audioEntries{0};
  std::atomic<uint64_t> audioExits{0};

  // JS thread: the latest audioStart's options, and a count that tells a reopened device from the old one.
  std::optional<PlayerAudioDevice::Options> deviceOptions;
  uint64_t deviceGeneration = 0;

  // Written by prepareAudio (host thread), read by the audio thread; prepared is set last.
  std::atomic<bool> prepared{false};
  std::atomic<uint32_t> inputChannels{0};
  std::atomic<uint32_t> outputChannels{0};
  std::atomic<uint32_t> midiHorizon{0};  // 0 until prepared
  std::atomic<bool> offline{false};
  std::atomic<bool> midiPending{false};

  // Written by the audio thread (external host or device), read anywhere.
  std::atomic<int64_t> hostSamples{0};
  SequencedPair sampleMap{0, -1};     // (host samples, engine time or -1)
  SequencedPair deviceAnchor{0, 0};   // (host samples, monotonic ns) at the latest device period
  std::atomic<bool> anchorValid{false};
  std::atomic<int64_t> lastBlockStart{0};
  std::atomic<uint32_t> lastBlockFrames{0};

  // JS thread: what the previous "hostTransport" message said.
  std::optional<uint32_t> postedHorizon;
  std::optional<double> postedTempo;
  std::vector<PlayerMidiMessage> drained;  // reused by every drain
  std::vector<PlayerMidiMessage> batch;

  // The offline pass: the audio thread waits until the JS thread has settled its pass.
  std::atomic<uint64_t> postedCount{0};   // host threads count, the audio thread reads
  uint64_t lastPostedCount = 0;           // audio thread
  std::atomic<uint64_t> settleRequest{0};
  uint64_t settleToPublish = 0;           // JS thread
  std::mutex offlineMutex;
  std::condition_variable offlineDone;
  uint64_t settleDone = 0;                // under offlineMutex
  std::atomic<uint64_t> awaits{0};
  std::atomic<uint64_t> awaitMisses{0};

  // Audio threads.
  PlayerAudio* enterAudio() {
    audioEntries.fetch_add(1, std::memory_order_acq_rel);
    return audio.load(std::memory_order_acquire);
  }
  void exitAudio() { audioExits.fetch_add(1, std::memory_order_acq_rel); }

  // Any thread.
  int64_t toEngineTime(int64_t hostTime) const;
  uint32_t horizonOrDefault() const;

  // JS thread.
  void deliverDevice(std::string_view change, std::string_view id, std::string_view message, uint64_t threadId = 0,
                     AudioDeviceRate rate = {});
  void announceDevice(uint64_t generation, uint32_t attempt);
  void postHostTransport(std::optional<int64_t> jump);
  void drainMidi();
  void flushMidi();
  void settle(uint64_t sequence, bool frameDue);

  // External host's audio thread.
  void queueEvents(const TavrinPlayerMidiEvent* events, uint32_t count, uint32_t frames, int64_t hostStart,
                   int64_t engineStart);
  void awaitJavaScript();

  // Device thread, at the start of every period; user is the State.
  static void onDeviceCallback(void* user, uint32_t frames, int64_t timeNs);
};

}  // namespace tavrin::player
