// The MIDI path: shell MIDI in, the drain that hands MIDI and the host transport to the program, the
// program's MIDI out scheduled ahead by the horizon, and the external host's MIDI out per block.
#include <algorithm>
#include <cmath>

#include "media/PlayerMedia.h"
#include "media/PlayerMediaState.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerEvents.h"

namespace tavrin::player {
namespace {

// Carries MIDI both ways between the hosts and the program. Incoming messages wait in two queues
// until drainMidi, on the JS thread, puts them on the engine clock, sorts them and posts them in
// slices, with tempo, horizon and jumps sent as separate messages. Outgoing events take the
// reverse path: readMidiOut moves them to the host clock plus the horizon, and midiOut hands over
// those due in the block that process rendered last.
constexpr uint32_t kDefaultHorizon = 480;
constexpr uint32_t kHorizonBlock = 128;
constexpr uint32_t kSmallBlock = 256;
constexpr size_t kMidiSlice = 1024;

}  // namespace

uint32_t midiHorizonFor(uint32_t maxFrames) {
  if (maxFrames <= kSmallBlock) return kDefaultHorizon;
  // Rounds up to whole blocks of 128 and adds one more: 257 gives 384 + 128 = 512, and 1024 gives
  // 1152. The 64-bit sum keeps a huge maxFrames from wrapping before it is capped.
  const uint64_t rounded = (uint64_t{maxFrames} + kHorizonBlock - 1) / kHorizonBlock * kHorizonBlock;
  return static_cast<uint32_t>(std::min<uint64_t>(rounded + kHorizonBlock, UINT32_MAX));
}

uint32_t PlayerMedia::State::horizonOrDefault() const {
  const uint32_t horizon = midiHorizon.load(std::memory_order_relaxed);
  return horizon ? horizon : kDefaultHorizon;
}

TavrinPlayerStatus PlayerMedia::midiHorizonSamples(uint32_t* out) const {
  if (!out) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  *out = state_->horizonOrDefault();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerMedia::midiIn(const uint8_t* bytes, size_t length, uint64_t timeNs) {
  State& state = *state_;
  if (!bytes || length < 1 || length > 3) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // Until a device period has set an anchor, the message simply gets the current sample count.
  int64_t sampleTime = state.hostSamples.load(std::memory_order_acquire);
  if (state.anchorValid.load(std::memory_order_acquire)) {
    const auto [anchorSamples, anchorNs] = state.deviceAnchor.read();
    const double elapsed = static_cast<double>(timeNs) - static_cast<double>(anchorNs);
    // Counts on from the latest device period: 10 ms after it at 48 kHz adds 480 samples. A
    // timestamp before the anchor subtracts, but never below 0.
    sampleTime = std::max<int64_t>(0, anchorSamples + std::llround(elapsed * state.host.config.sampleRate / 1e9));
  }
  {
    // The ring takes one producer; host threads may call at once.
    std::lock_guard lock(state.shellMutex);
    if (!state.shellMidi.push(sampleTime, bytes, length, false)) return TAVRIN_PLAYER_QUEUE_FULL;
  }
  // An empty task is enough, because the drain that runs after it collects the message.
  state.host.thread.post([] {});
  return TAVRIN_PLAYER_OK;
}

void PlayerMedia::State::postHostTransport(std::optional<int64_t> jump) {
  const uint32_t horizon = midiHorizon.load(std::memory_order_relaxed);
  double tempo = 0;
  const bool tempoChanged = transport.takeTempo(tempo);
  // An unprepared horizon of 0 becomes empty, so it matches the initial postedHorizon and causes
  // no message.
  const std::optional<uint32_t> nextHorizon = horizon ? std::optional(horizon) : std::nullopt;
  const std::optional<double> nextTempo = tempo > 0 ? std::optional(tempo) : std::nullopt;
  bool changed = nextHorizon != postedHorizon;
  if (!changed && tempoChanged) changed = nextTempo != postedTempo;
  // A jump is always sent; otherwise only a horizon or tempo that differs from the last message
  // is.
  if (!jump && !changed) return;
  postedHorizon = nextHorizon;
  if (tempoChanged) postedTempo = nextTempo;
  if (host.postToProgram) host.postToProgram(hostTransportJson(jump, postedHorizon, postedTempo));
}

void PlayerMedia::State::flushMidi() {
  for (auto& message : batch) {
    if (!message.clock) message.time = toEngineTime(message.time);
  }
  // Stable, so messages with equal times keep their arrival order, such as a note-off queued
  // before a note-on.
  std::stable_sort(batch.begin(), batch.end(),
                   [](const PlayerMidiMessage& a, const PlayerMidiMessage& b) { return a.time < b.time; });
  for (size_t start = 0; start < batch.size(); start += kMidiSlice) {
    const size_t count = std::min(kMidiSlice, batch.size() - start);
    if (host.postToProgram) host.postToProgram(midiMessageJson(batch.data() + start, count));
  }
  batch.clear();
}

void PlayerMedia::State::drainMidi() {
  // Sent first, so the program knows the tempo and horizon before it receives the MIDI.
  postHostTransport(std::nullopt);
  drained.clear();
  auto keep = [this](const PlayerMidiMessage& message) { drained.push_back(message); };
  hostMidi.drain(keep);
  shellMidi.drain(keep);
  for (const auto& message : drained) {
    if (!message.jump) {
      batch.push_back(message);
      continue;
    }
    // What came before the jump is sent before it. Sorting across it would mix times from the old
    // position with times from the new one.
    flushMidi();
    postHostTransport(message.time);
  }
  flushMidi();
}

void PlayerMedia::drainMidi() { state_->drainMidi(); }

void PlayerMedia::readMidiOut(std::string_view line) {
  State& state = *state_;
  const auto events = readMidiOutEvent(line);
  if (!events) return;
  const auto [host, engine] = state.sampleMap.read();
  const int64_t horizon = state.horizonOrDefault();
  for (const auto& event : *events) {
    // A time scheduled too far ahead plays now; so does one so far ahead that the sum overflows.
    int64_t time = 0;
    // With host 48000, engine 10000 and horizon 480, an event at 10100 becomes 10100 + 480 + 38000
    // = 48580. The limit is 48000 + 1440 = 49440.
    const bool overflows = __builtin_add_overflow(event.time, horizon + (engine >= 0 ? host - engine : 0), &time);
    if (overflows || time > host + 3 * horizon) time = host;
    state.midiOut.push(std::max<int64_t>(time, 0), event.data, event.length, false);
  }
}

TavrinPlayerStatus PlayerMedia::midiOut(TavrinPlayerMidiEvent* out, uint32_t capacity, uint32_t* count) {
  State& state = *state_;
  if (!count || (!out && capacity != 0)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  const int64_t start = state.lastBlockStart.load(std::memory_order_relaxed);
  const int64_t end = start + state.lastBlockFrames.load(std::memory_order_relaxed);
  uint32_t written = 0;
  PlayerMidiMessage message;
  // Peeks before popping, so an event for a later block, or one beyond the capacity, stays queued.
  // For a block from 9600 to 10080, time 9700 gets offset 100 and 10080 waits; a late event gets
  // offset 0.
  while (written < capacity && state.midiOut.peek(message) && message.time < end) {
    TavrinPlayerMidiEvent& event = out[written++];
    event = {};
    event.frameOffset = static_cast<uint32_t>(std::max<int64_t>(0, message.time - start));
    event.length = message.length;
    std::copy_n(message.data, message.length, event.data);
    state.midiOut.pop();
  }
  *count = written;
  return TAVRIN_PLAYER_OK;
}

void PlayerMedia::forgetHostTransport() {
  state_->postedHorizon.reset();
  state_->postedTempo.reset();
  state_->transport.forget();
}

}  // namespace tavrin::player
