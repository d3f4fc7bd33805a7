// The external host's audio path: preparing, the block callback, the offline pass, the hand-over of the
// runtime's audio to the audio threads, and the clocks that time MIDI.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media/PlayerMedia.h"
#include "media/PlayerMediaState.h"
#include "runtime/JsThread.h"

namespace tavrin::player {
namespace {

// Renders the external host's blocks and keeps two clocks in step: the host's running sample count
// and the engine's own time, paired in sampleMap. An audio thread reaches the runtime's audio only
// between enterAudio and exitAudio, which lets setAudio on the JS thread wait before it retires
// the old one. Live blocks render first and leave their MIDI for the JS thread to pick up. Offline
// blocks queue the MIDI first, then wait until settle and completeOfflinePass report that the
// program has caught up.
constexpr uint32_t kLatencySamples = 128;
constexpr uint32_t kMaxInputs = 16;
constexpr uint32_t kMaxOutputs = 64;

}  // namespace

void PlayerMedia::State::onDeviceCallback(void* user, uint32_t frames, int64_t timeNs) {
  auto& state = *static_cast<PlayerMedia::State*>(user);
  const int64_t host = state.hostSamples.load(std::memory_order_relaxed);
  PlayerAudio* audio = state.enterAudio();
  // Written before exitAudio, because the pointer may be used only while entered. An engine time
  // of -1 records that there is no audio.
  state.sampleMap.write(host, audio ? audio->nextSampleTime() : -1);
  state.exitAudio();
  state.deviceAnchor.write(host, timeNs);
  // Set after the anchor is written, so a midiIn that sees the flag also sees a real pair instead
  // of the initial zeros.
  state.anchorValid.store(true, std::memory_order_release);
  state.hostSamples.store(host + frames, std::memory_order_release);
}

int64_t PlayerMedia::State::toEngineTime(int64_t hostTime) const {
  const auto [host, engine] = sampleMap.read();
  if (engine < 0) return hostTime;
  // With the pair (1000, 48000), host time 1100 becomes 48100. Without audio the host time is
  // returned unchanged.
  return std::max<int64_t>(0, hostTime + engine - host);
}

TavrinPlayerStatus PlayerMedia::prepareAudio(double sampleRate, uint32_t maxFrames, uint32_t inputs,
                                             uint32_t outputs) {
  State& state = *state_;
  if (maxFrames == 0 || !std::isfinite(sampleRate) || inputs > kMaxInputs || outputs < 1 || outputs > kMaxOutputs) {
    return TAVRIN_PLAYER_INVALID_ARGUMENT;
  }
  // Compared exactly: a host must run at the configured rate, as nothing here resamples.
  if (sampleRate != state.host.config.sampleRate) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  state.inputChannels.exchange(inputs);
  state.outputChannels.exchange(outputs);
  state.midiHorizon.store(midiHorizonFor(maxFrames));
  // The after-task drain tells the program the new horizon.
  state.host.thread.post([] {});
  // Set last with release; process loads it with acquire and can then read the channel counts
  // relaxed.
  state.prepared.store(true, std::memory_order_release);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::latencySamples(uint32_t* out) const {
  if (!out) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  *out = kLatencySamples;
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::setOffline(bool offline) {
  state_->offline.store(offline, std::memory_order_release);
  return TAVRIN_PLAYER_OK;
}

void PlayerMedia::State::queueEvents(const TavrinPlayerMidiEvent* events, uint32_t count, uint32_t frames,
                                     int64_t hostStart, int64_t engineStart) {
  // With zero frames, frames - 1 below would wrap round to the largest uint32_t and stop clamping.
  if (frames == 0 || count == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    // An offset beyond the block lands on its last frame: 600 in a block of 512 becomes 511.
    const int64_t offset = std::min(events[i].frameOffset, frames - 1);
    const bool engineClock = engineStart >= 0;
    // A time past the clock's range is refused like a negative one.
    int64_t time = -1;
    if (__builtin_add_overflow(engineClock ? engineStart : hostStart, offset, &time)) time = -1;
    hostMidi.push(time, events[i].data, events[i].length, engineClock);
  }
}

TavrinPlayerStatus PlayerMedia::process(const float* const* inputs, float* const* outputs, uint32_t frames,
                                        const TavrinPlayerTransport* transport, const TavrinPlayerMidiEvent* events,
                                        uint32_t eventCount) {
  State& state = *state_;
  if (!state.prepared.load(std::memory_order_acquire)) return TAVRIN_PLAYER_AUDIO_NOT_PREPARED;
  if (!outputs || (!events && eventCount != 0)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  const uint32_t inputCount = inputs ? state.inputChannels.load(std::memory_order_relaxed) : 0;
  const uint32_t outputCount = state.outputChannels.load(std::memory_order_relaxed);
  const int64_t hostStart = state.hostSamples.load(std::memory_order_relaxed);
  const bool offline = state.offline.load(std::memory_order_acquire);
  if (transport) state.transport.noteTempo(transport->tempo);
  int64_t engineStart = -1;
  bool jumped = false;

  // The program must see this block's MIDI and any jump before the block is rendered, so both are
  // queued ahead of the wait. movesClock only asks whether the transport would jump; setTransport
  // below applies it.
  if (offline) {
    bool moves = false;
    if (PlayerAudio* audio = state.enterAudio()) {
      engineStart = audio->nextSampleTime();
      if (transport) moves = audio->movesClock(transport->samplePosition, transport->playing != 0);
    }
    // Left before awaitJavaScript: otherwise a setAudio on the JS thread would wait for this
    // thread while this thread waits for the JS thread.
    state.exitAudio();
    if (moves) {
      state.hostMidi.pushJump(transport->samplePosition);
      engineStart = transport->samplePosition;
      jumped = true;
    }
    state.queueEvents(events, eventCount, frames, hostStart, engineStart);
    state.awaitJavaScript();
  }

  PlayerAudio* audio = state.enterAudio();
  engineStart = -1;
  if (audio) {
    engineStart = audio->nextSampleTime();
    if (transport) {
      const bool moved = audio->setTransport(transport->samplePosition, transport->playing != 0,
                                             transport->musicalOrigin);
      // An offline jump was already queued above, and pushing it here would send it twice.
      if (!offline && moved) {
        state.hostMidi.pushJump(transport->samplePosition);
        engineStart = transport->samplePosition;
        jumped = true;
      }
    }
    audio->process(inputs, inputCount, outputs, outputCount, frames);
  }
  state.sampleMap.write(hostStart + frames, audio ? audio->nextSampleTime() : -1);
  // engineStart was taken before rendering, so the events carry times within this block although
  // they are queued after it.
  if (!offline) state.queueEvents(events, eventCount, frames, hostStart, engineStart);
  if (!audio) {
    for (uint32_t c = 0; c < outputCount; ++c) {
      if (outputs[c]) std::fill(outputs[c], outputs[c] + frames, 0.0f);
    }
  }
  state.lastBlockStart.store(hostStart, std::memory_order_relaxed);
  state.lastBlockFrames.store(frames, std::memory_order_relaxed);
  state.exitAudio();
  state.hostSamples.store(hostStart + frames, std::memory_order_release);
  // Raised after the pushes, so whoever takes the flag finds the events already queued.
  if (eventCount != 0 || jumped) state.midiPending.store(true, std::memory_order_release);
  return TAVRIN_PLAYER_OK;
}

// Delivers the queued MIDI, runs a frame if one is due, then leaves the "settle" call to a further
// task. If the queue refuses that task it runs here, as the audio thread would otherwise wait out
// its time limit.
void PlayerMedia::State::settle(uint64_t sequence, bool frameDue) {
  drainMidi();
  if (frameDue) host.thread.runFrameNow(host.thread.now());
  auto finish = [this, sequence] {
    if (host.callBundle) host.callBundle("settle", "");
    settleToPublish = sequence;
  };
  if (!host.thread.post(finish)) finish();
}

void PlayerMedia::State::awaitJavaScript() {
  try {
    const uint64_t posted = postedCount.load(std::memory_order_relaxed);
    // A frame is due only if the player accepted a message for the program since the previous
    // offline block.
    const bool frameDue = posted != lastPostedCount;
    lastPostedCount = posted;
    const uint64_t sequence = settleRequest.fetch_add(1, std::memory_order_acq_rel) + 1;
    const bool queued = host.thread.post([this, sequence, frameDue] { settle(sequence, frameDue); });
    awaits.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(offlineMutex);
    // Comparing sequence numbers keeps a late pass from releasing the wrong block: if block 7
    // timed out and finishes during block 8's wait, 7 >= 8 fails and the wait goes on.
    const bool settled = queued && offlineDone.wait_for(lock, std::chrono::milliseconds(host.config.timeLimitMs),
                                                        [&] { return settleDone >= sequence; });
    if (!settled) awaitMisses.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    awaitMisses.fetch_add(1, std::memory_order_relaxed);
  }
}

void PlayerMedia::completeOfflinePass() {
  State& state = *state_;
  // Sequences start at 1, so 0 means that nothing is pending.
  if (state.settleToPublish == 0) return;
  {
    std::lock_guard lock(state.offlineMutex);
    state.settleDone = std::max(state.settleDone, state.settleToPublish);
  }
  state.offlineDone.notify_all();
  state.settleToPublish = 0;
}

void PlayerMedia::setAudio(std::shared_ptr<PlayerAudio> audio) {
  State& state = *state_;
  if (audio) audio->setTap(&state.recorder);
  state.audio.exchange(audio.get(), std::memory_order_acq_rel);
  // Counted after the new pointer is published. The other way round, a thread could enter between
  // the two steps, take the old pointer and not be waited for.
  const uint64_t entries = state.audioEntries.load(std::memory_order_acquire);
  while (state.audioExits.load(std::memory_order_acquire) < entries) sched_yield();
  // audioOwner keeps the old audio alive during the wait above and gives it up only here.
  std::shared_ptr<PlayerAudio> previous = std::exchange(state.audioOwner, std::move(audio));
  if (previous && previous != state.audioOwner) {
    // The recorder and the device callback belong to this player; a retired audio must not reach them.
    previous->setTap(nullptr);
    previous->closeDevice();
  }
}

bool PlayerMedia::takeMidiPending() { return state_->midiPending.exchange(false, std::memory_order_acq_rel); }

}  // namespace tavrin::player
