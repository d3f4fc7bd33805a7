/*
 * Carries audio both ways between the player and the shell. For output, write_tap cuts the
 * player's planes into stamped blocks on the audio thread and pushes them into a ring; drain pops
 * them on the relay's own thread and calls the sink, which install points at the audio bridge.
 * install also measures the offset between the two clocks, places the tap and only then retires
 * the earlier relay. For input, a routed batch is decoded and written into the running player,
 * stamped with the player's clock. The microphone commands pass their requests to the running
 * player and reply with its error text on failure.
 */
#include "player/live_audio.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "midi/clock.h"
#include "player/native.h"
#include "player/player.h"
#include "player/record.h"
#include "player/text.h"
#include "webview/Args.h"
#include "webview/Panic.h"

namespace tavrin::shell::player::live_audio {

namespace {

// Every stored block and the stop wake the relay: the nap only bounds a wake that was somehow missed. While
// no tap is open the tap stores nothing, and the relay naps longer.
constexpr auto kRelayNap = std::chrono::milliseconds(50);
constexpr auto kIdleRelayNap = std::chrono::seconds(1);

// The running player's relay, not held: the player holds it, so its thread ends with the player.
struct RelaySlot {
  std::mutex mutex;
  std::weak_ptr<TapRelay> relay;  // guarded by mutex
};

// Never destroyed: a relay thread must not be joined by the exit's static destructors.
RelaySlot& relaySlot() {
  static RelaySlot* slot = new RelaySlot();
  return *slot;
}

// An overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// crossed.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// The time stamp travels through the float ring as two 32-bit halves. Both helpers keep the bits
// as they are; a numeric conversion would round large values and lose the time.
float bitsAsFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t floatBits(float value) { return std::bit_cast<uint32_t>(value); }

}  // namespace

Result<std::shared_ptr<TapRelay>> TapRelay::make(Sink sink, int64_t offset,
                                                 std::shared_ptr<const std::atomic<size_t>> wanted) {
  std::shared_ptr<TapRelay> relay(new TapRelay(offset, std::move(wanted)));
  relay->ring_ = std::make_shared<audio_bridge::SharedRing>(kRingSlots, kSlotValues);
  relay->stopFlag_ = std::make_shared<std::atomic<bool>>(false);
  relay->parker_ = std::make_shared<audio_bridge::Parker>();
  try {
    // The thread captures the shared parts and not the relay itself. Holding the relay would keep
    // it alive from its own thread, and the destructor that ends the thread would not run.
    relay->thread_ = std::thread([ring = relay->ring_, stop = relay->stopFlag_, parker = relay->parker_,
                                  wanted = relay->wanted_, sink = std::move(sink)] {
      webview::nameThisThread("tavrin-tap");
      drain(ring, stop, sink, *parker, wanted.get());
    });
  } catch (const std::system_error& e) {
    return Error{text::os_error(e.code().value())};
  }
  // Set before the relay is handed out, so no tap can push a block while the wake is still
  // missing.
  relay->ring_->wake(relay->parker_);
  return relay;
}

TapRelay::~TapRelay() { stop(); }

// The flag must be set before the unpark: a thread woken first could still read false and nap
// again. A second call, such as the destructor's after an explicit stop, finds nothing to join.
void TapRelay::stop() {
  std::lock_guard guard(joinMutex_);
  stopFlag_->store(true, std::memory_order_release);
  parker_->unpark();
  if (thread_.joinable()) thread_.join();
}

void write_tap(void* user, const float* const* planes, size_t channels, size_t frames, uint64_t time_ns) noexcept {
  if (user == nullptr || planes == nullptr) return;
  auto* relay = static_cast<TapRelay*>(user);
  if (relay->wanted_ && relay->wanted_->load(std::memory_order_relaxed) == 0) return;
  const auto channelCount = static_cast<uint32_t>(channels);
  uint32_t frameCount = static_cast<uint32_t>(frames);
  // A ring slot has room for the two stamp values and two channels of 480 frames, 962 floats in
  // all, so channels past the second are left out.
  const uint32_t used = std::min<uint32_t>(channelCount, 2);
  if (used == 0) frameCount = 0;
  for (uint32_t j = 0; j < used; j++) {
    if (planes[j] == nullptr && frameCount != 0) return;
  }
  // The audio thread must not wait. If another call holds the scratch buffer, this call's output
  // is dropped.
  std::unique_lock guard(relay->scratchMutex_, std::try_to_lock);
  if (!guard.owns_lock()) return;

  float* scratch = relay->scratch_.data();
  // Nanoseconds of the player's clock become microseconds of the shell's clock by adding the
  // offset measured in install.
  const int64_t base = saturatingAdd(static_cast<int64_t>(time_ns / 1000), relay->offset_);
  // Example: 1000 frames go out as blocks of 480, 480 and 40 frames.
  for (uint32_t g = 0; g < frameCount; g += kBlockFrames) {
    // Computed from the frame index and not summed block by block, so rounding does not build up:
    // frame 480 lies 10000 µs after the first.
    const double step = std::trunc(static_cast<double>(g) * kMicrosPerFrame);
    int64_t time = saturatingAdd(base, static_cast<int64_t>(step));
    // The stamp is unsigned, so a time before the shell clock's zero is sent as 0 instead of
    // wrapping to a huge value.
    const uint64_t stamp = time <= 0 ? 0 : static_cast<uint64_t>(time);
    scratch[0] = bitsAsFloat(static_cast<uint32_t>(stamp));
    scratch[1] = bitsAsFloat(static_cast<uint32_t>(stamp >> 32));
    const uint32_t count = std::min<uint32_t>(frameCount - g, kBlockFrames);
    for (uint32_t j = 0; j < used; j++) {
      // Channels are packed by the block's own length, not by 480: in a 40-frame block the second
      // channel starts at value 2 + 40. The reader can then find the channels from the block size
      // and the channel count.
      std::memcpy(scratch + 2 + static_cast<size_t>(j) * count, planes[j] + g, count * sizeof(float));
    }
    (void)relay->ring_->push(used, std::span<const float>(scratch, 2 + static_cast<size_t>(count) * used));
  }
}

void drain(const std::shared_ptr<audio_bridge::SharedRing>& ring, const std::shared_ptr<std::atomic<bool>>& stop,
           const Sink& sink, audio_bridge::Parker& parker, const std::atomic<size_t>* wanted) {
  std::vector<float> buffer;
  buffer.reserve(kSlotValues);
  while (!stop->load(std::memory_order_acquire)) {
    // Empties the ring before looking at the stop flag again, so blocks already popped or waiting
    // in this pass still reach the sink.
    while (auto tag = ring->pop_into(buffer)) {
      // A block needs both stamp values and at least one channel; the tag is the channel count
      // given to push.
      if (buffer.size() <= 1 || *tag == 0) continue;
      const uint64_t time = static_cast<uint64_t>(floatBits(buffer[0])) |
                            (static_cast<uint64_t>(floatBits(buffer[1])) << 32);
      (*sink)(time, static_cast<uint32_t>(*tag), std::span<const float>(buffer).subspan(2));
    }
    // The ring is checked again because a block may have arrived since the last pop; then the
    // short nap applies even if the last reader has just left.
    const bool idle = wanted && wanted->load(std::memory_order_relaxed) == 0 && !ring->has_data();
    parker.park_for(idle ? std::chrono::nanoseconds(kIdleRelayNap) : std::chrono::nanoseconds(kRelayNap));
  }
}

void install(const std::weak_ptr<audio_bridge::AudioBridge>& bridge, const ffi::EntryPoints& entry,
             const std::shared_ptr<Native>& native) {
  auto sink = std::make_shared<std::function<void(uint64_t, uint32_t, std::span<const float>)>>(
      [bridge](uint64_t time, uint32_t channels, std::span<const float> samples) {
        // The weak reference lets the bridge end while the tap is still in place; later blocks are
        // dropped.
        if (auto target = bridge.lock()) target->push_output(time, channels, samples);
      });
  // The two clocks are read one after the other to get their difference. With the shell at
  // 5,000,000 µs and the player at 2,000,000,000 ns (2,000,000 µs), the offset is 3,000,000 µs. A
  // failed player reading counts as 0.
  const uint64_t shellNow = ::tavrin::shell::midi::clock_micros();
  const int64_t shellReading =
      shellNow > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(shellNow);
  const int64_t playerReading = static_cast<int64_t>(clock_ns(entry).value_or(0) / 1000);
  std::shared_ptr<const std::atomic<size_t>> wanted;
  if (auto target = bridge.lock()) wanted = target->open_taps();
  auto made = TapRelay::make(std::move(sink), shellReading - playerReading, std::move(wanted));
  if (!made) {
    std::fprintf(stderr, "%s%s\n", kTapNotPlaced, made.error().c_str());
    return;
  }
  std::shared_ptr<TapRelay> relay = std::move(*made);
  TavrinPlayerOutputTap tap;
  std::memset(&tap, 0, sizeof tap);
  tap.size = sizeof tap;
  tap.user = relay.get();
  tap.callback = &write_tap;
  if (auto placed = native->set_output_tap(&tap); !placed) {
    std::fprintf(stderr, "%s%s\n", kTapNotPlaced, placed.error().c_str());
    // Returning releases the new relay, whose destructor ends its thread. The slot is untouched,
    // so the earlier relay goes on.
    return;
  }
  // The player keeps the relay its tap points at until it is destroyed: a render or a release in flight
  // may still call the tap after a later start replaced the relay here.
  native->keep_until_destroyed(relay);
  std::shared_ptr<TapRelay> previous;
  {
    auto& slot = relaySlot();
    std::lock_guard guard(slot.mutex);
    previous = std::exchange(slot.relay, relay).lock();
  }
  // Stopped after the slot's lock is released, so callers of current_relay do not wait for the
  // join. The strong reference taken above keeps the old relay alive until then.
  if (previous) previous->stop();
}

void install(webview::App* app, PlayerState& state, const std::shared_ptr<Native>& native) {
  std::weak_ptr<audio_bridge::AudioBridge> bridge;
  if (app != nullptr) bridge = app->state<audio_bridge::AudioBridge>();
  install(bridge, *state.entry, native);
}

std::shared_ptr<TapRelay> current_relay() {
  auto& slot = relaySlot();
  std::lock_guard guard(slot.mutex);
  return slot.relay.lock();
}

uint32_t read_player_channels(const webview::Json& value, std::string_view pointer,
                              const webview::RepeatedKeys& repeated) {
  static constexpr record::Field kFields[] = {{"first", true}};
  if (!value.is_object() && !value.is_array()) {
    throw webview::ConversionError("expected struct PlayerChannels, got " + webview::args::describe(value));
  }
  auto fields = record::read(value, kFields, 1, pointer, repeated);
  return record::u32(*fields[0], "first");
}

// A malformed batch, or one that arrives while no player runs, is dropped without a message; only
// a refusal by the player is logged. The time is read at the moment of writing, not taken from the
// batch.
void player_sink(PlayerState& state, const ClockFn& clock, uint32_t first, std::span<const uint8_t> batch) {
  auto decoded = decode_batch(batch);
  if (!decoded) return;
  auto native = state.running();
  if (!native) return;
  auto written = (*native)->audio_in(first, decoded->channels, decoded->interleaved, clock());
  if (!written) std::fprintf(stderr, "%s%s\n", kBatchRefused, written.error().c_str());
}

BatchSink route(const std::shared_ptr<PlayerState>& state, uint32_t first) {
  std::weak_ptr<PlayerState> weak = state;
  // Holds the state weakly, so a source that is still routed does not keep the player's state
  // alive.
  return std::make_shared<std::function<void(std::vector<uint8_t>)>>([weak, first](std::vector<uint8_t> batch) {
    auto shared = weak.lock();
    if (!shared) return;
    const ffi::EntryPoints* entry = shared->entry;
    player_sink(*shared, [entry] { return clock_ns(*entry).value_or(0); }, first, batch);
  });
}

BatchSink route(webview::App& app, uint32_t first) { return route(app.state<PlayerState>(), first); }

void stop_running(PlayerState& state, uint32_t first, uint32_t channels) {
  auto native = state.running();
  if (!native) return;
  if (auto idle = (*native)->audio_idle(first, channels); !idle) {
    std::fprintf(stderr, "%s%s\n", kInputNotIdle, idle.error().c_str());
  }
}

void stop_running(webview::App& app, uint32_t first, uint32_t channels) {
  if (auto state = app.state<PlayerState>()) stop_running(*state, first, channels);
}

}  // namespace tavrin::shell::player::live_audio

namespace tavrin::shell::player {

void player_microphone_open(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto id = call.arg<std::optional<std::string>>("id");
  auto first = call.arg<uint32_t>("first");
  auto native = state->running();
  if (!native) return void(call.reply.error(native.error()));
  auto started = (*native)->microphone_start(id, first);
  if (!started) return void(call.reply.error(started.error()));
  call.reply.ok();
}

void player_microphone_devices(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  // Comes before the player check, so the watch is requested even when the command then replies
  // with an error.
  state->watch_devices();
  auto native = state->running();
  if (!native) return void(call.reply.error(native.error()));
  auto devices = (*native)->microphone_devices();
  if (!devices) return void(call.reply.error(devices.error()));
  webview::Json list = webview::Json::array();
  for (const auto& device : *devices) list.push_back(device.to_json());
  call.reply.ok(std::move(list));
}

void player_microphone_close(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto first = call.arg<uint32_t>("first");
  auto native = state->running();
  if (!native) return void(call.reply.error(native.error()));
  auto stopped = (*native)->microphone_stop(first);
  if (!stopped) return void(call.reply.error(stopped.error()));
  call.reply.ok();
}

}  // namespace tavrin::shell::player
