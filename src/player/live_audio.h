// Live audio between the player and the shell: the player's output tap relayed to the audio bridge, routed
// audio-bridge sources written into the player's live-audio channels, and the player's microphones.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"
#include "audio_bridge/ring.h"
#include "player/ffi.h"
#include "player/live_audio/batch.h"
#include "player/result.h"
#include "webview/App.h"
#include "webview/Json.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player {

struct PlayerState;
class Native;

namespace live_audio {

inline constexpr size_t kBlockFrames = 480;
inline constexpr size_t kSlotValues = 2 + kBlockFrames * 2;
inline constexpr size_t kRingSlots = 16;
// 1,000,000 / 48,000 µs per frame at the player's default rate.
inline constexpr double kMicrosPerFrame = 20.833333333333332;
inline constexpr const char* kTapNotPlaced = "the player's output tap was not placed: ";
inline constexpr const char* kBatchRefused = "the player refused a batch of live audio: ";
inline constexpr const char* kInputNotIdle = "the player's live input did not go idle: ";

// Takes (time in shell microseconds, channel count, channel-major samples).
using Sink = std::shared_ptr<std::function<void(uint64_t time, uint32_t channels, std::span<const float> samples)>>;
// Takes one routed batch: a 16-byte header, then the samples.
using BatchSink = std::shared_ptr<std::function<void(std::vector<uint8_t> batch)>>;
using ClockFn = std::function<uint64_t()>;

// One installed tap: the audio thread fills `scratch` and pushes blocks into `ring`; the relay thread hands
// them to the sink.
class TapRelay {
 public:
  // Starts the relay thread; the error is the system's text when it cannot start. While `wanted` reads 0
  // the tap takes no blocks, so the audio thread neither copies nor wakes the relay for output nobody
  // reads; without it every block is taken.
  static Result<std::shared_ptr<TapRelay>> make(Sink sink, int64_t offset,
                                                std::shared_ptr<const std::atomic<size_t>> wanted = nullptr);
  TapRelay(const TapRelay&) = delete;
  TapRelay& operator=(const TapRelay&) = delete;
  ~TapRelay();

  // Ends and joins the relay thread; the ring and scratch stay usable (pushes are then never taken).
  // Never from the relay thread.
  void stop();

  int64_t offset() const { return offset_; }
  const std::shared_ptr<audio_bridge::SharedRing>& ring() const { return ring_; }

 private:
  friend void write_tap(void*, const float* const*, size_t, size_t, uint64_t) noexcept;
  TapRelay(int64_t offset, std::shared_ptr<const std::atomic<size_t>> wanted)
      : offset_(offset), wanted_(std::move(wanted)) {}

  std::shared_ptr<audio_bridge::SharedRing> ring_;
  std::shared_ptr<std::atomic<bool>> stopFlag_;
  std::shared_ptr<audio_bridge::Parker> parker_;
  std::mutex scratchMutex_;
  std::array<float, kSlotValues> scratch_{};  // guarded by scratchMutex_ (taken with a try-lock)
  const int64_t offset_;
  const std::shared_ptr<const std::atomic<size_t>> wanted_;
  std::mutex joinMutex_;
  std::thread thread_;  // guarded by joinMutex_
};

// The tap callback, on the player's audio thread: never blocks, never allocates.
void write_tap(void* user, const float* const* planes, size_t channels, size_t frames, uint64_t time_ns) noexcept;

// The relay thread's loop.
void drain(const std::shared_ptr<audio_bridge::SharedRing>& ring, const std::shared_ptr<std::atomic<bool>>& stop,
           const Sink& sink, audio_bridge::Parker& parker, const std::atomic<size_t>* wanted = nullptr);

// Installs a new relay as the player's output tap; the relay it replaces stops. `bridge` may be none.
void install(const std::weak_ptr<audio_bridge::AudioBridge>& bridge, const ffi::EntryPoints& entry,
             const std::shared_ptr<Native>& native);
void install(webview::App* app, PlayerState& state, const std::shared_ptr<Native>& native);

// The relay the running player's tap holds, none once that player is destroyed (tests).
std::shared_ptr<TapRelay> current_relay();

// The player routing of `audio_bridge_open`: {"first": u32} or [first]. Throws webview::ConversionError.
uint32_t read_player_channels(const webview::Json& value, std::string_view pointer = "/player",
                              const webview::RepeatedKeys& repeated = {});

// Writes one routed batch into the running player's channels from `first`.
void player_sink(PlayerState& state, const ClockFn& clock, uint32_t first, std::span<const uint8_t> batch);
BatchSink route(const std::shared_ptr<PlayerState>& state, uint32_t first);
BatchSink route(webview::App& app, uint32_t first);

// A routed source ended: its channels' input goes idle.
void stop_running(PlayerState& state, uint32_t first, uint32_t channels);
void stop_running(webview::App& app, uint32_t first, uint32_t channels);

}  // namespace live_audio

void player_microphone_open(webview::Invoke& call);
void player_microphone_devices(webview::Invoke& call);
void player_microphone_close(webview::Invoke& call);

}  // namespace tavrin::shell::player
